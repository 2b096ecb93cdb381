#include "platform/net/wrapped_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using testing::ReadAll;

// Changes only its remote address.
class Renaming final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  Addr RemoteAddr() const override { return {"tcp", "192.0.2.1:4711"}; }
};

// Changes only its write: counts the bytes of the single writes.
class Counting final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  asio::awaitable<Status> Write(Bytes data) override {
    written += data.size();
    return Wrapped()->Write(data);
  }
  size_t written = 0;
};

// Changes nothing; only its type tells it apart.
class Marker final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
};

// A wrapper type that no chain here holds.
class Absent final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
};

// Counting over Renaming over Marker over one end of a pipe.
struct Chain {
  ConnPtr bottom, peer;
  std::shared_ptr<class Marker> Marker;
  std::shared_ptr<class Renaming> Renaming;
  std::shared_ptr<Counting> Top;
};

Chain MakeChain(asio::any_io_executor ex) {
  Chain c;
  std::tie(c.bottom, c.peer) = Pipe(ex);
  c.Marker = std::make_shared<Marker>(c.bottom);
  c.Renaming = std::make_shared<Renaming>(c.Marker);
  c.Top = std::make_shared<Counting>(c.Renaming);
  return c;
}

TEST(FindLayerTest, FindsTheFirstLayerOfTheTypeDownTheChain) {
  asio::io_context ioc;
  Chain chain = MakeChain(ioc.get_executor());
  const ConnPtr top = chain.Top;
  const ConnPtr middle = chain.Renaming;
  struct Case {
    const char* Name;
    const Conn* Got;
    const Conn* Want;
  } cases[] = {
      {"the top layer itself", FindLayer<Counting>(top), chain.Top.get()},
      {"one layer down", FindLayer<Renaming>(top), chain.Renaming.get()},
      {"two layers down", FindLayer<Marker>(top), chain.Marker.get()},
      {"the first wrapper is the top", FindLayer<WrappedConn>(top), chain.Top.get()},
      {"a base type matches the first layer", FindLayer<Conn>(middle), chain.Renaming.get()},
      {"from the middle, down", FindLayer<Marker>(middle), chain.Marker.get()},
      {"from the middle, never up", FindLayer<Counting>(middle), nullptr},
      {"a type not in the chain", FindLayer<Absent>(top), nullptr},
      {"under the bottom there is nothing", FindLayer<WrappedConn>(chain.bottom), nullptr},
      {"no connection", FindLayer<Marker>(ConnPtr()), nullptr},
      {"the pointer form", FindLayer<Marker>(chain.Top.get()), chain.Marker.get()},
      {"only the top, when it is one", TopLayer<Counting>(top), chain.Top.get()},
      {"only the top, never under it", TopLayer<Marker>(top), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Got, c.Want);
  }
}

TEST(FindLayerTest, ShareLayerOwnsWhatItFinds) {
  asio::io_context ioc;
  std::shared_ptr<Marker> found;
  std::weak_ptr<Counting> top;
  {
    Chain chain = MakeChain(ioc.get_executor());
    found = ShareLayer<Marker>(chain.Top);
    EXPECT_EQ(found.get(), chain.Marker.get());
    EXPECT_EQ(ShareLayer<Absent>(chain.Top), nullptr);
    EXPECT_EQ(ShareLayer<Counting>(chain.Top), chain.Top);
    top = chain.Top;
  }
  // The layers above are gone; the one found, and what it wraps, are kept.
  EXPECT_TRUE(top.expired());
  EXPECT_NE(found->Wrapped(), nullptr);
  EXPECT_EQ(found->LocalAddr().Network, "pipe");
}

asio::awaitable<void> ThroughTheChain() {
  Chain chain = MakeChain(co_await asio::this_coro::executor);
  const ConnPtr top = chain.Top;
  EXPECT_EQ(chain.Top->Wrapped(), chain.Renaming);
  EXPECT_EQ(chain.Marker->Wrapped(), chain.bottom);

  // The addresses, the executor: what no layer overrides is the pipe's; the renamed address is
  // the middle layer's, seen through the top.
  EXPECT_EQ(top->LocalAddr(), chain.bottom->LocalAddr());
  EXPECT_EQ(top->RemoteAddr(), (Addr{"tcp", "192.0.2.1:4711"}));
  EXPECT_NE(chain.bottom->RemoteAddr(), top->RemoteAddr());
  EXPECT_TRUE(top->Executor() == chain.bottom->Executor());

  // Writes: the single one is counted at the top, the gathered one goes down untouched.
  BRINMOR_CO_ASSERT_OK(co_await top->Write(AsBytes("one ")));
  std::vector<Bytes> pieces = {AsBytes("two "), AsBytes("three")};
  BRINMOR_CO_ASSERT_OK(co_await top->WriteBuffers(pieces));
  EXPECT_EQ(chain.Top->written, 4u);
  // The half-close reaches the pipe: the peer reads to its end.
  BRINMOR_CO_ASSERT_OK(co_await top->CloseWrite());
  auto got = co_await ReadAll(chain.peer);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "one two three");

  // Reads, plain and ready, come from the pipe.
  BRINMOR_CO_ASSERT_OK(co_await chain.peer->Write(AsBytes("ab")));
  uint8_t buf[8];
  auto n = co_await top->Read(MutableBytes(buf, 1));
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(AsText(Bytes(buf, *n)), "a");
  n = co_await top->ReadWhenReady(buf);
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(AsText(Bytes(buf, *n)), "b");

  // A read deadline set on the top is the pipe's.
  top->SetReadDeadline(Clock::now() - (1 * Second).Chrono());
  n = co_await chain.bottom->Read(buf);
  BRINMOR_CO_ASSERT(!n.has_value());
  EXPECT_TRUE(n.error().Is(ErrIOTimeout)) << n.error().Message();
  top->SetReadDeadline(std::nullopt);

  // A wrapper that does not say how it moves does not move: a moved pipe would lose its layers.
  auto moved = top->MoveTo(chain.bottom->Executor());
  BRINMOR_CO_ASSERT(!moved.has_value());
  EXPECT_TRUE(moved.error().Is(ErrNotMovable)) << moved.error().Message();
  // A layer that says nothing of copies is read and written through by them.
  EXPECT_FALSE(chain.Top->PassesBytesOn());
  EXPECT_FALSE(chain.Top->HoldsInput());

  // Close goes all the way down.
  top->Close();
  auto after = co_await chain.bottom->Write(AsBytes("x"));
  BRINMOR_CO_ASSERT(!after.has_value());
  EXPECT_TRUE(after.error().Is(ErrClosed)) << after.error().Message();
}

TEST(WrappedConnTest, WhatAWrapperDoesNotChangeReachesTheWrappedConnection) { RunCoroutine(ThroughTheChain()); }

}  // namespace
}  // namespace brinmor::platform::net
