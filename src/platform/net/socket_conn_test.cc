#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/testing/run.h"
#include "platform/net/socket_internal.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using Ends = std::pair<ConnPtr, ConnPtr>;

asio::awaitable<void> MakePair(std::optional<Ends>* out) {
  auto pair = co_await testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  *out = *pair;
}

asio::awaitable<void> WriteSmall(ConnPtr conn, int times, bool* done) {
  const std::string one = "0123456789abcdef";
  const std::string a = "gathered ", b = "write ";
  for (int i = 0; i < times; ++i) {
    Status st = co_await conn->Write(AsBytes(one));
    BRINMOR_CO_ASSERT_OK(st);
    std::vector<Bytes> parts{AsBytes(a), AsBytes(b)};
    st = co_await conn->WriteBuffers(parts);
    BRINMOR_CO_ASSERT_OK(st);
  }
  *done = true;
}

asio::awaitable<void> ReadExactly(ConnPtr conn, size_t n, std::string* out) {
  std::vector<uint8_t> buf(64 * 1024);
  while (out->size() < n) {
    auto r = co_await conn->Read(MutableBytes(buf.data(), std::min(buf.size(), n - out->size())));
    BRINMOR_CO_ASSERT_OK(r);
    out->append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// A write that the socket takes whole completes without a turn of the loop: the writes of a
// connection with room in its socket run no handler of their own (each one would cost the loop
// a posted completion and a poll of the reactor).
TEST(SocketConnTest, WritesTheSocketTakesRunNoHandler) {
  asio::io_context ioc;
  std::optional<Ends> ends;
  asio::co_spawn(ioc, MakePair(&ends), asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(ends.has_value());
  constexpr int kTimes = 100;
  bool done = false;
  ioc.restart();
  asio::co_spawn(ioc, WriteSmall(ends->first, kTimes, &done), asio::detached);
  size_t handlers = ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  // The spawn itself runs a few; 2 * kTimes writes that each waited would run at least as many.
  EXPECT_LT(handlers, 8u) << "handlers run for " << 2 * kTimes << " writes";

  std::string got;
  ioc.restart();
  asio::co_spawn(ioc, ReadExactly(ends->second, kTimes * 31, &got), asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  std::string want;
  for (int i = 0; i < kTimes; ++i) want += "0123456789abcdefgathered write ";
  EXPECT_EQ(got, want);
  ends->first->Close();
  ends->second->Close();
}

// A gathered write larger than the socket takes at once goes on from the byte where the first
// try stopped, across buffers of odd sizes.
asio::awaitable<void> WriteLarge(ConnPtr conn, const std::vector<std::string>* parts, bool* done) {
  std::vector<Bytes> views;
  for (const std::string& p : *parts) views.push_back(AsBytes(p));
  Status st = co_await conn->WriteBuffers(views);
  BRINMOR_CO_ASSERT_OK(st);
  *done = true;
}

asio::awaitable<void> LargeWriteCase(const std::vector<std::string>* parts, size_t total, std::string* got,
                                     bool* done) {
  auto pair = co_await testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [writer, reader] = *pair;
  int small = 16 * 1024;
  int fd = dynamic_cast<internal::SocketHandle&>(*writer).Descriptor();
  BRINMOR_CO_ASSERT(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0);
  co_await (WriteLarge(writer, parts, done) && ReadExactly(reader, total, got));
  writer->Close();
  reader->Close();
}

TEST(SocketConnTest, AWriteThatWaitsGoesOnWhereTheSocketStopped) {
  std::vector<std::string> parts;
  size_t total = 0;
  for (size_t i = 0; i < 40; ++i) {
    std::string p(7919 * (i % 5) + 13 * i + 1, '\0');
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    total += p.size();
    parts.push_back(std::move(p));
  }
  std::string want;
  for (const std::string& p : parts) want += p;
  std::string got;
  bool done = false;
  brinmor::testing::RunCoroutine(LargeWriteCase(&parts, total, &got, &done));
  EXPECT_TRUE(done);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes after the first try were not the ones that followed";
}

}  // namespace
}  // namespace brinmor::platform::net
