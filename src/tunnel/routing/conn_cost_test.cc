// What one routed connection costs the loop of the proxy that accepts it: system calls and
// heap allocations, counted on that loop's own thread while clients and a backend on the
// test's thread use it one connection after another.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/net/testing/alloc_counts.h"
#include "platform/net/testing/syscall_counts.h"
#include "platform/net/testing_internal.h"
#include "tunnel/routing/dial_proxy.h"
#include "tunnel/routing/proxy.h"
#include "tunnel/routing/testing_internal.h"

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace pnet = platform::net;
using platform::net::testing::ReadAll;

constexpr int kWarmUp = 2;    // fills the loop's caches (descriptor states, splice pipes)
constexpr int kCounted = 8;   // connections per round
constexpr int kRounds = 3;

struct LoopCounts {
  platform::net::testing::SyscallCounts Syscalls;
  int64_t Allocations = 0;
};

// What the loop's thread has spent so far, read there. The asking thread waits for the answer
// instead of being sent it, so that the ask costs the loop nothing it would count.
LoopCounts CountsOn(pnet::LoopExecutor loop) {
  std::promise<LoopCounts> answer;
  asio::post(loop, [&answer] {
    answer.set_value(LoopCounts{platform::net::testing::ThreadSyscalls(), platform::net::testing::ThreadAllocations()});
  });
  return answer.get_future().get();
}

// Reads each connection to its end, then closes it.
asio::awaitable<void> Sink(pnet::ListenerPtr listener, int conns) {
  for (int i = 0; i < conns; ++i) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    auto got = co_await ReadAll(*conn);
    EXPECT_TRUE(got.has_value());
    (*conn)->Close();
  }
}

// Holds a loop (its thread waits in a task of its own) until opened, at the latest when it goes.
class Gate {
 public:
  explicit Gate(pnet::LoopExecutor loop) {
    asio::post(loop, [opened = opened_.get_future().share()] { opened.wait(); });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }
  void Open() {
    if (!open_) opened_.set_value();
    open_ = true;
  }

 private:
  std::promise<void> opened_;
  bool open_ = false;
};

// A ClientHello, the end of the client's sending, and the proxy's close in answer. The proxy's
// loop is held until the client has sent all of it, so that every connection takes the same
// path there (a ClientHello that comes after the accept has its read wait, and a timer).
asio::awaitable<void> OneConnection(pnet::LoopExecutor proxy_loop, std::string address, std::string hello) {
  Gate gate(proxy_loop);
  auto conn = co_await pnet::Dial(Background(), "tcp", address);
  BRINMOR_CO_ASSERT_OK(conn);
  auto st = co_await platform::net::testing::WriteText(*conn, hello);
  BRINMOR_CO_ASSERT_OK(st);
  st = co_await (*conn)->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
  gate.Open();
  auto got = co_await ReadAll(*conn);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "");
  (*conn)->Close();
}

struct PerConn {
  double EpollCtl = 0, setsockopt = 0, getsockopt = 0, getsockname = 0, allocations = 0;
  std::string Trace;  // the counts of all the connections
};

asio::awaitable<void> Measure(pnet::Loops* loops, PerConn* out) {
  auto ex = co_await asio::this_coro::executor;
  auto backend = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(backend);
  asio::co_spawn(ex, Sink(*backend, kWarmUp + kRounds * kCounted), asio::detached);

  Proxy::Options options;
  options.Loops = loops;
  options.Logger = [](std::string_view) {};
  Proxy proxy(loops->Get(0), options);
  proxy.AddSNIRoute("127.0.0.1:0", "bench.example.test", To((*backend)->Address().Address));
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  const std::string address = proxy.Addresses().at(0).Address;
  const std::string hello = testing::Text(testing::ClientHelloRecord({.ServerName = "bench.example.test"}));

  for (int i = 0; i < kWarmUp; ++i) co_await OneConnection(loops->Get(0), address, hello);
  // The least of a few rounds: what the loop cannot control (whether the backend's end is there
  // before the proxy waits for it) only ever adds.
  for (int round = 0; round < kRounds; ++round) {
    LoopCounts before = CountsOn(loops->Get(0));
    for (int i = 0; i < kCounted; ++i) co_await OneConnection(loops->Get(0), address, hello);
    LoopCounts after = CountsOn(loops->Get(0));
    platform::net::testing::SyscallCounts spent = after.Syscalls - before.Syscalls;
    double allocations = double(after.Allocations - before.Allocations) / kCounted;
    if (round == 0 || allocations < out->allocations) {
      out->Trace = (::testing::Message() << spent).GetString();
      out->EpollCtl = double(spent.EpollCtl) / kCounted;
      out->setsockopt = double(spent.Setsockopt) / kCounted;
      out->getsockopt = double(spent.Getsockopt) / kCounted;
      out->getsockname = double(spent.Getsockname) / kCounted;
      out->allocations = allocations;
    }
  }
  (void)proxy.Close();
}

TEST(RoutedConnCostTest, WhatTheAcceptingLoopSpendsPerConnection) {
  pnet::Loops loops(1);
  loops.Start();
  PerConn c;
  brinmor::testing::RunCoroutine(Measure(&loops, &c));
  loops.Stop();
  loops.Join();
  SCOPED_TRACE(c.Trace);
  // Both sockets' registration with epoll, and nothing more: the listener's wait for the next
  // connection, once its queue is empty, does not re-arm it.
  EXPECT_EQ(c.EpollCtl, 2);
  // Delay off on the dialled socket, and its keep-alive (on, idle time, interval); the
  // accepted socket has all of it from the listener.
  EXPECT_EQ(c.setsockopt, 4);
  // A loopback dial learns its outcome from its second connect, not from SO_ERROR.
  EXPECT_EQ(c.getsockopt, 0);
  // The dialled socket's local address, once (it is kept for readers after the close).
  EXPECT_EQ(c.getsockname, 1);
  // The two connection objects, the peeked bytes and their wrapper, the server name, the
  // coroutine frames of routing, dialling and both copies (about 22): no address text, no
  // error made up front, no name lookup's state, one shared record for the two copies, no
  // list of the matching targets. Then what lets the proxy's stop end and wait for the
  // connection: its task's entry in the proxy's task group with the cancellation handlers Asio
  // binds to it, and the group's count rising from zero, as it does here between connections
  // (10); the bridge's registration with the stop's context (2); the wait of the watchdog of
  // quiet connections, armed again when the first direction ends (1).
  EXPECT_LE(c.allocations, 48);
}

}  // namespace
}  // namespace brinmor::tunnel::routing
