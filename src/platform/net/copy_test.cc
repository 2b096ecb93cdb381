#include "platform/net/copy.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;
using testing::ReadAll;
using testing::TcpPair;

struct Copied {
  Result<uint64_t> count = uint64_t{0};
  std::string received;
};

asio::awaitable<void> Feed(ConnPtr conn, std::string data) {
  Status st = co_await conn->Write(AsBytes(data));
  BRINMOR_CO_ASSERT_OK(st);
  st = co_await conn->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
}

asio::awaitable<void> CopyInto(ConnPtr dst, ConnPtr src, Copied* out) { out->count = co_await Copy(dst, src); }

asio::awaitable<void> Drain(ConnPtr conn, Copied* out) {
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  out->received = *got;
}

// feeder -> [source ... copy ... sink] -> reader, over sockets or pipes on either side.
asio::awaitable<void> CopyCase(bool source_is_socket, bool sink_is_socket, std::string data, Copied* out) {
  auto ex = co_await asio::this_coro::executor;
  ConnPtr feeder, source, sink, reader;
  if (source_is_socket) {
    auto p = co_await TcpPair();
    BRINMOR_CO_ASSERT_OK(p);
    std::tie(feeder, source) = *p;
  } else {
    std::tie(feeder, source) = Pipe(ex);
  }
  if (sink_is_socket) {
    auto p = co_await TcpPair();
    BRINMOR_CO_ASSERT_OK(p);
    std::tie(sink, reader) = *p;
  } else {
    std::tie(sink, reader) = Pipe(ex);
  }
  co_await (Feed(feeder, data) && CopyInto(sink, source, out) && Drain(reader, out));
  for (auto& c : {feeder, source, sink, reader}) c->Close();
}

TEST(CopyTest, CopiesToTheEndAndHalfCloses) {
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 / 7);
  struct Case {
    std::string name;
    bool source_socket, sink_socket;
  };
  for (const Case& c : {Case{"socket to socket, in the kernel", true, true}, Case{"pipe to socket", false, true},
                        Case{"socket to pipe", true, false}}) {
    SCOPED_TRACE(c.name);
    Copied out;
    RunCoroutine(CopyCase(c.source_socket, c.sink_socket, data, &out));
    ASSERT_TRUE(out.count.has_value()) << out.count.error().Message();
    EXPECT_EQ(*out.count, data.size());
    ASSERT_EQ(out.received.size(), data.size());
    EXPECT_TRUE(out.received == data) << "the copy changed the bytes";
  }
}

// A sink that was closed fails the copy instead of counting bytes that went nowhere.
asio::awaitable<void> CopyToClosed(Error* out) {
  auto a = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(a);
  auto b = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(b);
  b->first->Close();
  Status st = co_await a->first->Write(AsBytes("x"));
  BRINMOR_CO_ASSERT_OK(st);
  auto copied = co_await Copy(b->first, a->second);
  BRINMOR_CO_ASSERT(!copied.has_value());
  *out = copied.error();
  a->first->Close();
  a->second->Close();
  b->second->Close();
}

TEST(CopyTest, ClosedSinkFailsTheCopy) {
  Error err;
  RunCoroutine(CopyToClosed(&err));
  EXPECT_TRUE(err.Is(ErrClosed)) << err.Message();
}

}  // namespace
}  // namespace brinmor::platform::net
