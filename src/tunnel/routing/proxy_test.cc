/*
 * Drives a Proxy over loopback TCP connections and judges it from outside: by the answer a client
 * reads, by what a target recorded, and by the reasons and log lines the proxy gives. A test adds
 * its routes under one listen address, calls Start, learns the bound port from the proxy and then
 * dials it. Recorder targets answer with their own name, so the text a client gets back tells
 * which route was chosen, and an empty answer means that no target served it. The stop tests
 * replace the listener, the dial and the pre-dialogues with versions that signal an event, so that
 * Stop lands at a known stage. The split HTTP request and the Conn wrapper are tested without a
 * proxy.
 */
#include "tunnel/routing/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <mutex>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/net/pipe.h"
#include "platform/net/testing/wrapper_check.h"
#include "platform/net/testing_internal.h"
#include "tunnel/routing/client_hello.h"
#include "tunnel/routing/dial_proxy.h"
#include "tunnel/routing/http_host.h"
#include "tunnel/routing/testing_internal.h"

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace pnet = platform::net;
using platform::net::testing::ReadAll;
using testing::ClientHelloRecord;
using testing::Text;

// Reads what the client sends until its end, remembers it, answers with its own name.
class Recorder final : public Target {
 public:
  // A loop given here is reported by Loop(), which asks the proxy to move the connection there
  // before HandleConn. Without one, on_loop_ stays false whatever happens.
  explicit Recorder(std::string name, std::optional<asio::any_io_executor> loop = std::nullopt)
      : name_(std::move(name)), loop_(std::move(loop)) {}

  // Answers only after the client's end of input, so a client that keeps its writing side open
  // gets no name back. The results are stored before the answer is written: a test that has read
  // the answer can look at them without further waiting.
  asio::awaitable<void> HandleConn(Context, pnet::ConnPtr conn) override {
    auto got = co_await ReadAll(conn);
    {
      // The handler may run on a loop other than the test's, hence the lock. Its block ends before
      // the write below, so the mutex is not held while the coroutine is suspended.
      std::lock_guard lock(mu_);
      received_ = got ? *got : "";
      // Reads the name that routing stored in its wrapper. When the outermost layer is not a Conn,
      // host_name_ keeps its earlier value.
      if (auto* c = pnet::TopLayer<Conn>(conn)) host_name_ = c->HostName();
      // Checks both that the connection belongs to the loop and that this code is running in it at
      // this moment. The test of loop_ comes first because the later parts dereference it. The
      // loop must hold a pnet::LoopExecutor, since target() gives null for another executor type.
      on_loop_ = loop_ && conn->Executor() == *loop_ && pnet::Loops::RunningIn(*loop_->target<pnet::LoopExecutor>());
      ++count_;
    }
    (void)co_await conn->Write(pnet::AsBytes(name_));
    (void)co_await conn->CloseWrite();
    conn->Close();
  }
  std::optional<asio::any_io_executor> Loop() const override { return loop_; }

  // Counts connections that were read to their end, not those that were handed over: one still
  // being read is not in the number yet.
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  const std::string& Name() const { return name_; }
  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::string HostName() const {
    std::lock_guard lock(mu_);
    return host_name_;
  }
  bool OnLoop() const {
    std::lock_guard lock(mu_);
    return on_loop_;
  }

 private:
  const std::string name_;
  const std::optional<asio::any_io_executor> loop_;
  mutable std::mutex mu_;
  int count_ = 0;
  std::string received_, host_name_;
  bool on_loop_ = false;
};

// Collects the reasons passed to OnReject. It is handed to the proxy as a plain pointer, so it has
// to outlive the proxy; the tests declare it first, and locals are destroyed in reverse order.
struct Rejects {
  std::mutex Mu;
  std::vector<std::string> Reasons;
  Event Any;
  void Add(std::string_view reason) {
    {
      std::lock_guard lock(Mu);
      Reasons.emplace_back(reason);
    }
    // Set after the reason is in the list and the lock is released, so a waiter that wakes up
    // finds the reason and can call Get without blocking on this call.
    Any.Set();
  }
  // Returns a copy, so the caller compares a fixed list while further reasons may still be added.
  std::vector<std::string> Get() {
    std::lock_guard lock(Mu);
    return Reasons;
  }
};

// Port 0 lets the system pick a free port. The same text is the key under which routes are added,
// removed and replaced, even after Start has bound a real port.
constexpr std::string_view kAddr = "127.0.0.1:0";

// The empty lambda matters: an absent Logger would send the proxy's lines to standard error,
// whereas this one drops them.
Proxy::Options OptionsWith(Rejects* rejects) {
  Proxy::Options o;
  o.OnReject = [rejects](std::string_view, RejectReason r) { rejects->Add(r); };
  o.Logger = [](std::string_view) {};
  return o;
}

// Valid only after a successful Start, because the port is resolved by then; with no listener,
// at(0) throws. The tests listen on one address, so index 0 is the one they mean.
std::string ProxyAddress(const Proxy& p) { return p.Addresses().at(0).Address; }

// Sends data (closing the writing side when asked), then reads the answer to its end.
asio::awaitable<std::string> Exchange(std::string address, std::string data, bool close_write = true) {
  // The address and data are parameters by value, so the coroutine's frame owns them for as long
  // as the dial and the write are suspended.
  auto conn = co_await pnet::Dial(Background(), "tcp", address);
  // A distinct text, so that a failed dial is not taken for the empty answer of a connection that
  // the proxy dropped.
  if (!conn) co_return "dial failed";
  // The result is ignored because the proxy may drop the connection while the client still writes.
  // What the caller judges is the answer read below.
  if (!data.empty()) (void)co_await (*conn)->Write(pnet::AsBytes(data));
  if (close_write) (void)co_await (*conn)->CloseWrite();
  auto got = co_await ReadAll(*conn);
  (*conn)->Close();
  // A failed read also gives an empty string, so callers that expect a drop need not care whether
  // the connection ended cleanly or with an error.
  co_return got ? *got : "";
}

BRINMOR_CO_TEST(ProxyTest, RoutesByServerNameWithoutRegardToCase) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  Proxy proxy(ex, OptionsWith(&rejects));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  proxy.AddSNIRoute(kAddr, "app.example.test", a);
  proxy.AddSNIRoute(kAddr, "other.example.test", b);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  std::string hello = Text(ClientHelloRecord({.ServerName = "App.Example.Test"}));
  std::string addr1 = ProxyAddress(proxy);
  std::string data1 = hello + "more";
  std::string got1 = co_await Exchange(addr1, data1);
  EXPECT_EQ(got1, "a");
  // The peeked bytes reach the target first, once, followed by the later ones.
  EXPECT_EQ(a->Received(), hello + "more");
  // The name reaches the target as the client spelled it. Only the comparison with the route
  // ignores case.
  EXPECT_EQ(a->HostName(), "App.Example.Test");
  std::string other = Text(ClientHelloRecord({.ServerName = "other.example.test"}));
  std::string got_other = co_await Exchange(ProxyAddress(proxy), other);
  EXPECT_EQ(got_other, "b");
  // Exactly one connection for b also shows that the first one, meant for a, was not handed to b.
  EXPECT_EQ(b->Count(), 1);
  EXPECT_TRUE(rejects.Get().empty());
  (void)proxy.Close();
}

struct RejectCase {
  const char* Name;
  std::string Send;
  // False leaves the address without routes, which must end in no_route even for a proper
  // ClientHello.
  bool AddRoute = true;
  Duration HelloTimeout = 10 * Second;
  // False keeps the client's writing side open: the proxy then sees silence instead of an end of
  // input, and the wait of HelloTimeout has to run out.
  bool CloseWrite = true;
  std::string Want;
};

// Sends one input to a fresh proxy and expects three things: an empty answer, exactly one reason
// equal to Want, and a target that was not called.
asio::awaitable<void> RunReject(RejectCase c) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  auto options = OptionsWith(&rejects);
  options.ClientHelloTimeout = c.HelloTimeout;
  Proxy proxy(ex, options);
  auto a = std::make_shared<Recorder>("a");
  if (c.AddRoute) proxy.AddSNIRoute(kAddr, "app.example.test", a);
  else proxy.EnableProxyProtocol(kAddr, false);  // the address exists, without routes
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  std::string addr2 = ProxyAddress(proxy);
  std::string data2 = c.Send;
  std::string got2 = co_await Exchange(addr2, data2, c.CloseWrite);
  EXPECT_EQ(got2, "");
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  // The client's end of input does not prove that OnReject has run, so the test waits for the
  // event. The five seconds turn a missing reason into a failure instead of a hang.
  Status waited = co_await rejects.Any.Wait(ctx);
  BRINMOR_CO_ASSERT_OK(waited);
  cancel();
  // Comparing the whole list also catches a connection that is reported twice.
  EXPECT_EQ(rejects.Get(), std::vector<std::string>{c.Want});
  EXPECT_EQ(a->Count(), 0);
  (void)proxy.Close();
}

TEST(ProxyTest, RejectReasons) {
  // The reason depends on how much could be peeked. An end of input before the first byte gives
  // no_data, and silence until the deadline gives handshake_timeout. Once a byte is there it
  // decides: 'G' gives not_tls, while 0x16 marks a TLS handshake, so a missing, unfinished or
  // oversized hello gives no_sni. A name that was read but is not taken by a route gives no_route.
  RejectCase cases[] = {
      {"no server name", Text(ClientHelloRecord({})), true, 10 * Second, true, "no_sni"},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n", true, 10 * Second, true, "not_tls"},
      {"closed without data", "", true, 10 * Second, true, "no_data"},
      {"hello one byte too large",
       Text(ClientHelloRecord({.ServerName = "app.example.test", .TotalSize = kPeekSize + 1})), true, 10 * Second,
       true, "no_sni"},
      {"another name", Text(ClientHelloRecord({.ServerName = "nobody.example.test"})), true, 10 * Second, true,
       "no_route"},
      {"no routes at all", Text(ClientHelloRecord({.ServerName = "app.example.test"})), false, 10 * Second, true,
       "no_route"},
      {"idle past the hello wait", "", true, 100 * Millisecond, false, "handshake_timeout"},
      // Its first byte is there to read: a handshake without a usable name.
      {"part of a hello, then idle", "\x16\x03\x01", true, 100 * Millisecond, false, "no_sni"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(RunReject(c));
  }
}

// Any stranger can make a connection that no route takes: its line is written once an
// interval, the next one with the count of those held back.
struct UnroutedCase {
  const char* Name;
  // True adds a default target, which then serves the connection; the proxy logs that choice in a
  // line of another form, limited in the same way.
  bool DefaultTarget;
  std::string Line;  // how the line begins
};

// Uses a clock that the test moves by hand. Four connections at time 0 give one line and hold back
// three; the fifth, at 10 seconds, gives the second line, which ends with the count 3.
asio::awaitable<void> UnroutedLinesAreLimited(UnroutedCase c) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  auto options = OptionsWith(&rejects);
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  // The lines and their mutex are owned jointly by the logger and the test, and each access goes
  // through the mutex.
  options.Logger = [lines, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  };
  // The clock's value in nanoseconds. It is atomic because the proxy reads it through LogClock
  // while the test sets it.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  options.LogClock = [now] { return TimePoint(std::chrono::nanoseconds(now->load())); };
  Proxy proxy(ex, options);
  proxy.AddSNIRoute(kAddr, "app.example.test", std::make_shared<Recorder>("a"));
  if (c.DefaultTarget) proxy.SetDefaultTarget(kAddr, std::make_shared<Recorder>("default"));
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  const std::string hello = Text(ClientHelloRecord({.ServerName = "other.example.test"}));
  auto taken = [&] {
    std::lock_guard lock(*mu);
    return *lines;
  };
  for (int i = 0; i < 4; ++i) (void)co_await Exchange(ProxyAddress(proxy), hello);
  auto first = taken();
  BRINMOR_CO_ASSERT(first.size() == 1u);
  EXPECT_TRUE(first[0].starts_with(c.Line)) << first[0];
  // Nothing had been held back before the first line, so it must not carry a count.
  EXPECT_EQ(first[0].find("suppressed"), std::string::npos) << first[0];
  // The jump has to cover log::kRepeatInterval; with a smaller one the fifth line would be held
  // back as well.
  now->store((10 * Second).Nanoseconds());
  (void)co_await Exchange(ProxyAddress(proxy), hello);
  // Taken without waiting, so the test counts on the line being written before the client sees its
  // connection end.
  auto second = taken();
  BRINMOR_CO_ASSERT(second.size() == 2u);
  EXPECT_TRUE(second[1].starts_with(c.Line)) << second[1];
  EXPECT_TRUE(second[1].ends_with(" (3 similar lines suppressed)")) << second[1];
  (void)proxy.Close();
}

TEST(ProxyTest, LinesOfUnroutedConnectionsAreWrittenOnceAnInterval) {
  const UnroutedCase cases[] = {
      {"no route matched", false, "tcpproxy: no route matched 'other.example.test', conn "},
      {"the default target", true, "tcpproxy: no matching routes found for other.example.test. using default target "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(UnroutedLinesAreLimited(c));
  }
}

BRINMOR_CO_TEST(ProxyTest, HelloOfTheWholeReadAheadIsRouted) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  Proxy proxy(ex, OptionsWith(&rejects));
  auto a = std::make_shared<Recorder>("a");
  proxy.AddSNIRoute(kAddr, "app.example.test", a);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  // The largest hello that fits: kPeekSize bytes exactly. With the case of kPeekSize + 1 in
  // RejectReasons, which ends in no_sni, this pins the limit from both sides.
  auto hello = Text(ClientHelloRecord({.ServerName = "app.example.test", .TotalSize = kPeekSize}));
  std::string addr3 = ProxyAddress(proxy);
  std::string data3 = hello;
  std::string got3 = co_await Exchange(addr3, data3);
  EXPECT_EQ(got3, "a");
  EXPECT_EQ(a->Received(), hello);
  (void)proxy.Close();
}

BRINMOR_CO_TEST(ProxyTest, TwoRoutesForOneNameBothGetConnections) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  Proxy proxy(ex, OptionsWith(&rejects));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  proxy.AddSNIRoute(kAddr, "app.example.test", a);
  proxy.AddSNIRoute(kAddr, "app.example.test", b);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  auto hello = Text(ClientHelloRecord({.ServerName = "app.example.test"}));
  std::string address = ProxyAddress(proxy);
  // No ratio is expected. Each target must get at least one of the 64 connections, and the sum of
  // 64 shows that none was lost or served twice.
  for (int i = 0; i < 64; ++i) (void)co_await Exchange(address, hello);
  EXPECT_GT(a->Count(), 0);
  EXPECT_GT(b->Count(), 0);
  EXPECT_EQ(a->Count() + b->Count(), 64);
  (void)proxy.Close();
}

BRINMOR_CO_TEST(ProxyTest, RemovedRouteGivesWayToTheDefaultTarget) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  Proxy proxy(ex, OptionsWith(&rejects));
  auto a = std::make_shared<Recorder>("a"), fallback = std::make_shared<Recorder>("default");
  RouteId id = proxy.AddSNIRoute(kAddr, "app.example.test", a);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  auto hello = Text(ClientHelloRecord({.ServerName = "app.example.test"}));
  proxy.RemoveRouteById(kAddr, RouteId::New());  // no route carries it
  proxy.RemoveRouteById("127.0.0.1:1", id);      // no such table
  std::string addr4 = ProxyAddress(proxy);
  std::string data4 = hello;
  std::string got4 = co_await Exchange(addr4, data4);
  // The route still works, so neither of the two removals above, one with an unknown id and one
  // with an unknown address, touched it.
  EXPECT_EQ(got4, "a");
  // Made while the proxy is running: the change of routes and the new default target must apply to
  // the next connection without a restart.
  proxy.RemoveRouteById(kAddr, id);
  proxy.SetDefaultTarget(kAddr, fallback);
  std::string addr5 = ProxyAddress(proxy);
  std::string data5 = hello;
  std::string got5 = co_await Exchange(addr5, data5);
  EXPECT_EQ(got5, "default");
  EXPECT_EQ(a->Count(), 1);
  EXPECT_TRUE(rejects.Get().empty());
  (void)proxy.Close();
}

BRINMOR_CO_TEST(ProxyTest, StartsOnceAndCloseEndsWait) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  Proxy proxy(ex, OptionsWith(&rejects));
  proxy.AddRoute(kAddr, std::make_shared<Recorder>("a"));
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  Status again = proxy.Start();
  // The error is read only after the test for failure, since a successful Status has none.
  EXPECT_TRUE(!again && again.error().Is(ErrAlreadyStarted));
  (void)proxy.Close();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  // Close came before this wait, so the listener's error has to be kept until somebody asks for
  // it. A proxy that only woke present waiters would run into the timeout.
  Status waited = co_await proxy.Wait(ctx);
  cancel();
  EXPECT_TRUE(!waited && waited.error().Is(pnet::ErrClosed)) << (waited ? "ok" : waited.error().Message());
}

// Holds its connection until released.
class Holder final : public Target {
 public:
  // Reads nothing and ends only by release, so the test decides how long the connection occupies
  // its slot.
  asio::awaitable<void> HandleConn(Context, pnet::ConnPtr conn) override {
    ++served;
    held.Set();
    (void)co_await release.Wait(Background());
    conn->Close();
  }
  int served = 0;
  // The test sets release once, and it has to stay set: the second connection waits on the same
  // event and must pass at once.
  Event held, release;
};

BRINMOR_CO_TEST(ProxyTest, ConnectionLimit) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  auto options = OptionsWith(&rejects);
  options.MaxConnections = 1;
  Proxy proxy(ex, options);
  auto holder = std::make_shared<Holder>();
  proxy.AddRoute(kAddr, holder);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  std::string first_address = ProxyAddress(proxy);
  auto first = co_await pnet::Dial(Background(), "tcp", first_address);
  BRINMOR_CO_ASSERT_OK(first);
  // The slot is surely taken once the holder has the first connection. Dialling the second before
  // that could let it be the one that is served.
  Status held = co_await holder->held.Wait(Background());
  BRINMOR_CO_ASSERT_OK(held);
  std::string addr6 = ProxyAddress(proxy);
  std::string data6 = "x";
  std::string got6 = co_await Exchange(addr6, data6);
  EXPECT_EQ(got6, "");
  EXPECT_EQ(rejects.Get(), std::vector<std::string>{"over_capacity"});
  holder->release.Set();
  // Returns when the holder has closed its side, which comes slightly before the task ends and
  // frees the slot.
  auto read_first = co_await ReadAll(*first);
  (*first)->Close();
  // The slot comes back once the first connection's task has ended: the next is served.
  for (int i = 0; i < 100 && holder->served < 2; ++i) {
    // A try made before the slot is free is refused and simply repeated, up to 100 times. The loop
    // ends as soon as the second connection has been served, and refused tries do not count in
    // served.
    std::string address = ProxyAddress(proxy);
    auto c = co_await pnet::Dial(Background(), "tcp", address);
    if (c) {
      (void)co_await ReadAll(*c);
      (*c)->Close();
    }
  }
  EXPECT_EQ(holder->served, 2);
  (void)proxy.Close();
}

asio::awaitable<void> MovesToTargetLoop(pnet::Loops* loops) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  Proxy proxy(ex, OptionsWith(&rejects));
  // The target names a loop that is not the executor the proxy accepts on, so the connection
  // really has to move between peeking and HandleConn.
  auto a = std::make_shared<Recorder>("a", asio::any_io_executor(loops->Get(0)));
  proxy.AddSNIRoute(kAddr, "app.example.test", a);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  auto hello = Text(ClientHelloRecord({.ServerName = "app.example.test"}));
  std::string addr7 = ProxyAddress(proxy);
  std::string data7 = hello + "after";
  std::string got7 = co_await Exchange(addr7, data7);
  EXPECT_EQ(got7, "a");
  // The hello was read on the accepting side and "after" may arrive later on the new loop. Both
  // must come out once and in order, which requires the peeked bytes to travel with the moved
  // connection.
  EXPECT_EQ(a->Received(), hello + "after");
  EXPECT_TRUE(a->OnLoop());
  (void)proxy.Close();
}

// The loop has to run before the proxy hands it a connection, and is stopped and joined only after
// the coroutine, and with it the proxy, is gone.
TEST(ProxyTest, RoutedConnectionRunsOnItsTargetsLoop) {
  pnet::Loops loops(1);
  loops.Start();
  brinmor::testing::RunCoroutine(MovesToTargetLoop(&loops));
  loops.Stop();
  loops.Join();
}

// When a connection's handler began and when it ended, set from its own loop.
struct Marks {
  Event started, ended;
  // StopReturned is set by the test right after Stop, and EndedAfterStop by a handler that finds
  // it set already. Both are atomic because handler and test can be on different loops.
  std::atomic<bool> StopReturned{false};
  std::atomic<bool> EndedAfterStop{false};
  // The verdict is stored before ended is set, so whoever waited for ended reads a final
  // EndedAfterStop.
  void End() {
    if (StopReturned.load()) EndedAfterStop.store(true);
    ended.Set();
  }
};

// A clean-up that takes a few turns of its loop, as one that awaits something does: a stop
// that does not wait for the handler returns before it is over.
asio::awaitable<void> CleanUp(std::shared_ptr<Marks> marks) {
  auto ex = co_await asio::this_coro::executor;
  // A post queues the continuation instead of resuming at once, so other work on the loop gets its
  // turn ten times. A Stop that returned too early would have the chance to set StopReturned
  // before End looks at it.
  for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
  marks->End();
}

// Carries each connection through a bridge, under the proxy's context or under one of its own
// (as the server's tunnel target does), and marks the handler's end.
class Watched final : public Target {
 public:
  Watched(std::shared_ptr<DialProxy> bridge, bool own_context, std::shared_ptr<Marks> marks)
      : bridge_(std::move(bridge)), own_context_(own_context), marks_(std::move(marks)) {}
  asio::awaitable<void> HandleConn(Context ctx, pnet::ConnPtr conn) override {
    marks_->started.Set();
    if (own_context_) {
      // Background() is not ended by the proxy's stop, so here the cancelled task alone has to end
      // the bridge. The raw pointer stays valid because bridge_ holds the DialProxy as long as
      // this target lives.
      co_await Bridge(Background(), bridge_.get(), std::move(conn));
    } else {
      co_await bridge_->HandleConn(std::move(ctx), std::move(conn));
    }
    // Placed after the bridge, so that ended means that both the bridge and the clean-up are over.
    co_await CleanUp(marks_);
  }
  // Passes on the bridge's choice; the default of Target would leave the connection on the loop
  // that accepted it.
  std::optional<asio::any_io_executor> Loop() const override { return bridge_->Loop(); }

 private:
  std::shared_ptr<DialProxy> bridge_;
  bool own_context_;
  std::shared_ptr<Marks> marks_;
};

// A pre-dialogue that only listens, until the client or the proxy ends the connection.
asio::awaitable<Result<std::vector<uint8_t>>> ListenUntilTheEnd(std::shared_ptr<Marks> marks, pnet::ConnPtr conn) {
  marks->started.Set();
  auto heard = co_await ReadAll(conn);
  conn->Close();
  co_await CleanUp(marks);
  // Both outcomes are errors, so the connection does not go on to routing. The connection was
  // closed above, as a failing pre-dialogue must do.
  co_return Error(heard ? "the client left" : "the read failed");
}

// A backend that takes one connection and keeps it open, reading, until its far end closes it.
struct HeldBackend {
  // reading says that the first bytes have come through the bridge, ended that the backend's side
  // is over.
  Event reading, ended;
};

asio::awaitable<void> HoldOne(pnet::ListenerPtr listener, std::shared_ptr<HeldBackend> backend) {
  auto conn = co_await listener->Accept();
  if (conn) {
    std::array<uint8_t, 256> buf;
    auto got = co_await (*conn)->Read(pnet::MutableBytes(buf));
    if (got) backend->reading.Set();
    while (got) got = co_await (*conn)->Read(pnet::MutableBytes(buf));
    (*conn)->Close();
  }
  // Reached after a failed accept or a failed first read too, so a test waiting for ended does not
  // hang on either.
  backend->ended.Set();
}

// Connections that say when they are first read from: routing has begun.
class ReadSignalling final : public pnet::WrappedConn {
 public:
  ReadSignalling(pnet::ConnPtr conn, std::shared_ptr<Event> reading)
      : WrappedConn(std::move(conn)), reading_(std::move(reading)) {}
  // Not a coroutine itself: the event is set as soon as Read is called, before any byte has
  // arrived, and the inner read's awaitable is handed back as it is.
  asio::awaitable<Result<size_t>> Read(pnet::MutableBytes buf) override {
    reading_->Set();
    return Wrapped()->Read(buf);
  }

 private:
  std::shared_ptr<Event> reading_;
};

class ReadSignallingListener final : public pnet::Listener {
 public:
  ReadSignallingListener(pnet::ListenerPtr inner, std::shared_ptr<Event> reading)
      : inner_(std::move(inner)), reading_(std::move(reading)) {}
  // Wraps each accepted connection with the same event, so the first read on any of them sets it.
  // An accept error passes through unchanged, which is how the proxy learns that the listener was
  // closed.
  asio::awaitable<Result<pnet::ConnPtr>> Accept() override {
    auto conn = co_await inner_->Accept();
    if (!conn) co_return conn.error();
    co_return pnet::ConnPtr(std::make_shared<ReadSignalling>(std::move(*conn), reading_));
  }
  void Close() override { inner_->Close(); }
  pnet::Addr Address() const override { return inner_->Address(); }

 private:
  pnet::ListenerPtr inner_;
  std::shared_ptr<Event> reading_;
};

// A dial that only waits for the end of its context.
asio::awaitable<Result<pnet::ConnPtr>> DialUntilStopped(std::shared_ptr<Event> dialling, Context ctx, std::string,
                                                        std::string) {
  dialling->Set();
  // The 60 seconds are far beyond the 5 seconds the test gives Stop, so a stop that does not end
  // this context or cancel the task shows up as Stop returning false.
  Status slept = co_await Sleep(ctx, 60 * Second);
  co_return slept ? Error("slept through") : slept.error();
}

// A pre-dialogue with the backend that waits for the backend to speak first, which it never does.
asio::awaitable<Status> AwaitTheBackend(std::shared_ptr<Event> negotiating, pnet::ConnPtr, pnet::ConnPtr backend) {
  // Signals that the pre-dialogue has begun, then blocks: HoldOne reads but does not write, so
  // this read can end only by a close or a cancellation.
  negotiating->Set();
  std::array<uint8_t, 16> buf;
  auto got = co_await backend->Read(pnet::MutableBytes(buf));
  co_return got ? Error("the backend spoke") : got.error();
}

// With every flag false the connection is being copied on the accepting loop, under the proxy's
// context. Each case in the table sets at most one flag, to move the stop to another stage or
// setting.
struct StopCase {
  const char* Name;
  bool OnTargetLoop = false;   // the bridge runs on another loop than the accepting one
  bool OwnContext = false;      // the bridge's context is not the proxy's: only its task is cancelled
  bool InPreDialogue = false;  // the connection has not been routed yet
  bool Dialling = false;         // the bridge is still dialling its backend
  bool Routing = false;          // the proxy still waits for the rest of the ClientHello
  bool Negotiating = false;      // the bridge is in its pre-dialogue with the backend
};

// A stop while a connection is being served, its client and backend both still open: Stop
// returns only once the connection's handler has ended, having closed both sides, and says
// nothing about it as a failure.
asio::awaitable<void> StopWhileServing(StopCase c, pnet::Loops* loops) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  auto options = OptionsWith(&rejects);
  auto lines = std::make_shared<std::vector<std::string>>();
  // The bridge gets the same logger below, so a line from either the proxy or the bridge fails the
  // final check.
  options.Logger = [lines](std::string_view line) { lines->emplace_back(line); };
  auto routing = std::make_shared<Event>();
  // Opens the usual TCP listener but wraps it, which is how the test learns that the proxy has
  // begun to read from a connection.
  options.ListenFunc = [ex, routing](std::string_view, std::string_view address) -> Result<pnet::ListenerPtr> {
    BRINMOR_TRY_ASSIGN(pnet::ListenerPtr listener, pnet::Listen(ex, "tcp", address));
    return pnet::ListenerPtr(std::make_shared<ReadSignallingListener>(std::move(listener), routing));
  };
  // Held by pointer so that the test can destroy the proxy after Stop and still examine the
  // client, the backend and the marks.
  auto proxy = std::make_unique<Proxy>(ex, options);
  auto marks = std::make_shared<Marks>();
  auto backend = std::make_shared<HeldBackend>();
  auto backend_listener = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(backend_listener);
  asio::co_spawn(ex, HoldOne(*backend_listener, backend), asio::detached);
  auto bridge = To((*backend_listener)->Address().Address);
  bridge->Logger = options.Logger;
  if (c.OnTargetLoop) bridge->Executor = asio::any_io_executor(loops->Get(0));
  auto dialling = std::make_shared<Event>();
  if (c.Dialling) bridge->DialContext = std::bind_front(&DialUntilStopped, dialling);
  auto negotiating = std::make_shared<Event>();
  if (c.Negotiating) bridge->NegotiateBackendFunc = std::bind_front(&AwaitTheBackend, negotiating);
  auto target = std::make_shared<Watched>(bridge, c.OwnContext, marks);
  if (c.InPreDialogue) {
    // Binding marks fills the first parameter and leaves the connection, which is the signature of
    // NegotiateFunc. The pre-dialogue sets the marks itself, because no target is reached in this
    // case.
    proxy->AddSNIStartTLSFunc(kAddr, std::bind_front(&ListenUntilTheEnd, marks),
                              [target](Context, std::string_view) -> TargetPtr { return target; });
  } else {
    proxy->AddSNIRoute(kAddr, "app.example.test", target);
  }
  // Had routing ended for want of a ClientHello, this would take the connection.
  if (c.Routing) proxy->SetDefaultTarget(kAddr, target);
  BRINMOR_CO_ASSERT_OK(proxy->Start());
  auto client = co_await pnet::Dial(Background(), "tcp", ProxyAddress(*proxy));
  BRINMOR_CO_ASSERT_OK(client);
  if (c.Routing) {
    std::string hello = Text(ClientHelloRecord({.ServerName = "app.example.test"}));
    // Three bytes are less than the five of a TLS record header, so the proxy cannot know the
    // hello's length yet and has to wait for more.
    BRINMOR_CO_ASSERT_OK(co_await platform::net::testing::WriteText(*client, hello.substr(0, 3)));
    BRINMOR_CO_ASSERT_OK(co_await routing->Wait(Background()));
  } else if (!c.InPreDialogue) {
    std::string hello = Text(ClientHelloRecord({.ServerName = "app.example.test"}));
    BRINMOR_CO_ASSERT_OK(co_await platform::net::testing::WriteText(*client, hello + "more"));
    // Each case waits for the stage it is named after. Without that, Stop could come earlier and
    // test an earlier stage instead.
    if (c.Dialling) BRINMOR_CO_ASSERT_OK(co_await dialling->Wait(Background()));
    else if (c.Negotiating) BRINMOR_CO_ASSERT_OK(co_await negotiating->Wait(Background()));
    else BRINMOR_CO_ASSERT_OK(co_await backend->reading.Wait(Background()));
  }
  if (!c.Routing) BRINMOR_CO_ASSERT_OK(co_await marks->started.Wait(Background()));
  // The handler must still be at work here; had it ended by itself, the checks after Stop would
  // prove nothing.
  EXPECT_FALSE(marks->ended.IsSet());

  bool stopped = co_await proxy->Stop(5 * Second);
  // Follows Stop with no suspension in between, so a handler that ends later finds it set and
  // records that in EndedAfterStop.
  marks->StopReturned.store(true);
  EXPECT_TRUE(stopped);
  // Routing stopped is not routing failed: no target is handed the connection.
  if (c.Routing) EXPECT_FALSE(marks->started.IsSet());
  else EXPECT_TRUE(marks->ended.IsSet()) << "Stop returned while the connection's handler still ran";
  proxy.reset();
  // Both sides were closed by the stop, not by their peers.
  auto rest = co_await ReadAll(*client);
  // The client must see an orderly end of input, not a failed read. The message is built only when
  // the check fails, so error() is not called on a good result.
  EXPECT_TRUE(rest.has_value()) << rest.error().Message();
  (*client)->Close();
  // The three excluded cases stop before the backend gets a connection, so HoldOne is still
  // accepting and ends only when the listener is closed below. In the Negotiating case the backend
  // is already connected and its side must end.
  if (!c.InPreDialogue && !c.Dialling && !c.Routing) BRINMOR_CO_ASSERT_OK(co_await backend->ended.Wait(Background()));
  (*backend_listener)->Close();
  EXPECT_FALSE(marks->EndedAfterStop.load());
  // A stop counts neither as a rejection nor as something to log, even though it broke off a
  // connection in use.
  EXPECT_TRUE(rejects.Get().empty());
  EXPECT_TRUE(lines->empty()) << lines->front();
}

TEST(ProxyTest, StopEndsAndWaitsForTheConnectionsBeingServed) {
  // Shared by the cases, though just the one with OnTargetLoop puts its bridge there. It is joined
  // after the last case, when no connection is left on it.
  pnet::Loops loops(1);
  loops.Start();
  const StopCase cases[] = {
      {.Name = "copying, on the accepting loop"},
      {.Name = "copying, on the target's loop", .OnTargetLoop = true},
      {.Name = "copying, under a context of the target's own", .OwnContext = true},
      {.Name = "in its pre-dialogue", .InPreDialogue = true},
      {.Name = "dialling its backend", .Dialling = true},
      {.Name = "in its pre-dialogue with the backend", .Negotiating = true},
      {.Name = "routing its ClientHello", .Routing = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(StopWhileServing(c, &loops));
  }
  loops.Stop();
  loops.Join();
}

struct HostCase {
  const char* Name;
  std::string Send;
  std::string Answer;  // the target's name, or empty for none
  bool Whole = true;   // the target received everything that was sent
};

asio::awaitable<void> RunHostCases(std::vector<HostCase> cases) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  Proxy proxy(ex, OptionsWith(&rejects));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b"), none = std::make_shared<Recorder>("none");
  proxy.AddHTTPHostRoute(kAddr, "a.example.test", a);
  proxy.AddHTTPHostRoute(kAddr, "b.example.test:8080", b);
  // Takes requests for which no host was found, so the two outcomes can be told apart: "none"
  // means that no host was read, an empty answer that a host was read but has no route.
  // "b.example.test" without its port is of the second kind.
  proxy.AddHTTPHostMatchRoute(kAddr, [](Context, std::string_view host) { return host.empty(); }, none);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string address = ProxyAddress(proxy);
    std::string send = c.Send;
    std::string got = co_await Exchange(address, send);
    EXPECT_EQ(got, c.Answer);
    for (const auto& target : {a, b, none}) {
      // Only the target that answered is compared, since the others still hold what an earlier
      // case sent them.
      if (got == target->Name()) {
        EXPECT_EQ(target->Received(), c.Send);
      }
    }
  }
  (void)proxy.Close();
}

TEST(ProxyTest, RoutesHTTPByTheHostOfItsRequest) {
  // The request cut short lacks the empty line that closes a head, but its Host line is complete;
  // when the client ends its input, routing decides on what it has and still finds a.example.test.
  std::vector<HostCase> cases = {
      {"Host header", "GET / HTTP/1.1\r\nHost: a.example.test\r\n\r\nbody", "a"},
      {"Host compared without regard to case", "GET / HTTP/1.1\r\nHost: A.Example.TEST\r\n\r\n", "a"},
      {"absolute target chosen over Host", "GET http://b.example.test:8080/x HTTP/1.1\r\nHost: a.example.test\r\n\r\n",
       "b"},
      {"port is part of the host", "GET / HTTP/1.1\r\nHost: b.example.test\r\n\r\n", ""},
      {"two Host headers give no host", "GET / HTTP/1.1\r\nHost: a.example.test\r\nHost: a.example.test\r\n\r\n",
       "none"},
      {"lower-case first byte is no request", "get / HTTP/1.1\r\nHost: a.example.test\r\n\r\n", "none"},
      {"a digit first is no request", "1 / HTTP/1.1\r\nHost: a.example.test\r\n\r\n", "none"},
      {"a head cut short by the client's end", "GET / HTTP/1.1\r\nHost: a.example.test\r\n", "a"},
      {"TLS is not HTTP", Text(ClientHelloRecord({.ServerName = "a.example.test"})), "none"},
  };
  brinmor::testing::RunCoroutine(RunHostCases(cases));
}

// Writes each piece on its own, letting the reader run between them.
asio::awaitable<void> WritePieces(pnet::ConnPtr conn, std::vector<std::string> pieces) {
  for (const auto& piece : pieces) {
    Status st = co_await conn->Write(pnet::AsBytes(piece));
    EXPECT_TRUE(st.has_value());
    auto ex = co_await asio::this_coro::executor;
    // Gives the route a turn after each piece, so that it meets an unfinished head instead of all
    // pieces at once.
    co_await asio::post(ex, asio::use_awaitable);
  }
}

asio::awaitable<void> HostOfASplitRequest(std::vector<std::string> pieces) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = pnet::Pipe(ex);
  asio::co_spawn(ex, WritePieces(client, pieces), asio::detached);
  std::string seen;
  // Accepts whatever host it is given and notes it, so the test sees the exact text that the route
  // extracted. The reference to seen holds because the route is used only within this coroutine.
  auto route = NewHTTPHostRoute([&seen](Context, std::string_view host) {
    seen = host;
    return true;
  }, std::make_shared<Recorder>("a"));
  PeekReader reader(server);
  Route::Match m = co_await route->Matches(reader);
  EXPECT_EQ(m.HostName, "a.example.test");
  EXPECT_EQ(seen, "a.example.test");
  EXPECT_NE(m.Target, nullptr);
  // Nothing was consumed: the whole head is still there for the target.
  std::string all = pieces[0] + pieces[1] + pieces[2] + pieces[3];
  // The comparison joins pieces 0 to 3, so a caller has to pass at least four.
  EXPECT_EQ(Text(std::vector<uint8_t>(reader.Buffered().begin(), reader.Buffered().end())), all);
  client->Close();
  server->Close();
}

TEST(ProxyTest, AnHTTPRequestSplitOverSeveralReadsIsRoutedOnceItsHeadIsWhole) {
  // The cuts fall inside the header's name ("Ho", "st") and inside its value ("a.exam",
  // "ple.test"), and the empty line that ends the head comes with the last piece.
  brinmor::testing::RunCoroutine(
      HostOfASplitRequest({"GET / HTTP/1.1\r\nHo", "st: a.exam", "ple.test\r\nAccept: */*\r\n", "\r\n"}));
}

// The target of the one mail name, remembering the names it was asked for.
struct MailTargets {
  std::shared_ptr<Recorder> Target = std::make_shared<Recorder>("mail");
  std::shared_ptr<std::vector<std::string>> Asked = std::make_shared<std::vector<std::string>>();
  // The lambda copies both shared pointers, so the function may outlive this struct while the test
  // still sees the names it was asked for. A null result for another name leads to no_route.
  SNITargetFunc Func() const {
    return [target = Target, asked = Asked](Context, std::string_view name) -> TargetPtr {
      asked->emplace_back(name);
      return name == "mail.example.test" ? target : nullptr;
    };
  }
};

struct DialogueCase {
  const char* Name;
  bool Imap;
  std::string Send;
  std::string Want;        // all the client receives
  std::string Reject;      // the reason given, or empty when routed
  bool CloseWrite = true;
  // Becomes ClientHelloTimeout, which covers the pre-dialogue too: at 200 milliseconds a client
  // that stays silent after the greeting ends in handshake_timeout.
  Duration Bound = 10 * Second;
};

asio::awaitable<void> RunDialogue(DialogueCase c) {
  auto ex = co_await asio::this_coro::executor;
  Rejects rejects;
  auto options = OptionsWith(&rejects);
  options.ClientHelloTimeout = c.Bound;
  Proxy proxy(ex, options);
  MailTargets mail;
  if (c.Imap) proxy.AddIMAPSNIRouteFunc(kAddr, mail.Func());
  else proxy.AddSMTPSNIRouteFunc(kAddr, "mx.example.test", mail.Func());
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  std::string address = ProxyAddress(proxy);
  std::string send = c.Send;
  // The client sends its whole side in one go, without waiting for replies. The ClientHello can
  // therefore be read together with the STARTTLS line, and the pre-dialogue must give those extra
  // bytes back to routing.
  std::string got = co_await Exchange(address, send, c.CloseWrite);
  EXPECT_EQ(got, c.Want);
  if (c.Reject.empty()) {
    // The target sees the connection from the ClientHello on: the plain-text part stays with
    // the proxy.
    std::string hello = Text(ClientHelloRecord({.ServerName = "mail.example.test"}));
    EXPECT_EQ(mail.Target->Received(), hello + "after");
    EXPECT_EQ(mail.Asked->size(), 1u);
    // The emptiness test is needed because a failed EXPECT above does not stop the test, and
    // front() on an empty vector is undefined.
    EXPECT_EQ(mail.Asked->empty() ? "" : mail.Asked->front(), "mail.example.test");
    EXPECT_TRUE(rejects.Get().empty());
  } else {
    auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
    Status waited = co_await rejects.Any.Wait(ctx);
    BRINMOR_CO_ASSERT_OK(waited);
    cancel();
    EXPECT_EQ(rejects.Get(), std::vector<std::string>{c.Reject});
    EXPECT_EQ(mail.Target->Count(), 0);
  }
  (void)proxy.Close();
}

TEST(ProxyTest, MailClientsAreRoutedAfterTheirSTARTTLS) {
  const std::string hello = Text(ClientHelloRecord({.ServerName = "mail.example.test"}));
  const std::string other = Text(ClientHelloRecord({.ServerName = "other.example.test"}));
  // Greeting and EHLO reply together. Cases that fail before the EHLO is answered, such as the
  // overlong line, expect the greeting alone.
  const std::string smtp = "220 mx.example.test Service ready\r\n250-mx.example.test G'day!\r\n250 STARTTLS\r\n";
  const std::string imap = "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] IMAP4rev1 Service Ready\r\n";
  // A routed case ends with "mail", the Recorder's answer, right after the go-ahead reply. A
  // client that speaks on without a valid STARTTLS, or logs out, gives no_starttls; one that
  // leaves after EHLO or sends an IMAP line without a tag gives negotiation_failed.
  const DialogueCase cases[] = {
      {"SMTP", false, "EHLO client.test\r\nSTARTTLS\r\n" + hello + "after", smtp + "220 Go ahead\r\nmail", ""},
      {"IMAP", true, "a1 CAPABILITY\r\na2 NOOP\r\na3 STARTTLS\r\n" + hello + "after",
       imap + "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\na1 OK CAPABILITY completed\r\n" +
           "a2 OK NOOP completed\r\na3 OK Begin TLS negotiation now\r\nmail",
       ""},
      {"SMTP STARTTLS in lower case", false, "EHLO client.test\r\nstarttls\r\n", smtp, "no_starttls"},
      {"SMTP line over the limit", false, "EHLO " + std::string(kPeekSize, 'x') + "\r\n", "220 mx.example.test Service ready\r\n",
       "no_starttls"},
      {"IMAP line without a tag", true, "STARTTLS\r\n", imap, "negotiation_failed"},
      {"IMAP client that logs out", true, "a LOGOUT\r\n", imap + "* BYE Logging out\r\na OK LOGOUT completed\r\n",
       "no_starttls"},
      {"client silent past the bound", false, "", "220 mx.example.test Service ready\r\n", "handshake_timeout", false,
       200 * Millisecond},
      {"client gone after EHLO", false, "EHLO client.test\r\n", smtp, "negotiation_failed"},
      {"a name no route has", false, "EHLO client.test\r\nSTARTTLS\r\n" + other, smtp + "220 Go ahead\r\n", "no_route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(RunDialogue(c));
  }
}

TEST(ConnTest, PassesOnGatheredWritesReadyReadsAndMoves) {
  platform::net::testing::ExpectEachPassesOn({
      {.Name = "peeked bytes",
       .Wrap = [](pnet::ConnPtr c) -> pnet::ConnPtr {
         // Stands for bytes that routing has peeked at. Held below repeats the same text, so that
         // the check knows what must come out ahead of the connection's own data.
         std::string hello = "hello ";
         return std::make_shared<Conn>(c, "example.test", std::vector<uint8_t>(hello.begin(), hello.end()));
       },
       .Held = "hello "},
  });
}

}  // namespace
}  // namespace brinmor::tunnel::routing
