// Forward tunnels: one attempt's local listener, pings and streams against a scripted tunnel
// connection, and whole tunnels run by the manager against a loopback tunnel endpoint that
// upgrades, runs the multiplexer's server side and echoes every stream the agent opens.

#include "agent/tunnels/forward.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <map>

#include "agent/tunnels/manager_testing.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/yamux/session.h"
#include "tunnel/client/testing_internal.h"

namespace brinmor::agent::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the test neighbours
using brinmor::testing::RunCoroutine;
using tunnel::model::State;
namespace pnet = platform::net;
namespace yamux = platform::yamux;

// The log records with the message, as text fields.
std::vector<std::map<std::string, std::string>> RecordsOf(const platform::log::testing::CaptureWriter& logs,
                                                          std::string_view message) {
  std::vector<std::map<std::string, std::string>> out;
  for (auto& r : logs.TextRecords())
    if (r.count("message") && r.at("message") == message) out.push_back(r);
  return out;
}

// A loopback address nothing listens on (it was free a moment ago).
std::string FreeAddress(asio::any_io_executor ex) {
  auto ln = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  if (!ln.has_value()) return "127.0.0.1:1";
  std::string address = (*ln)->Address().Address;
  (*ln)->Close();
  return address;
}

// Reads until the end of the stream or the limit.
asio::awaitable<std::string> ReadToEnd(pnet::ConnPtr conn) {
  std::string got;
  uint8_t buf[4096];
  while (got.size() < (1u << 20)) {
    auto n = co_await conn->Read(buf);
    if (!n.has_value() || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

// Echoes what it reads and closes its write side once the peer has closed its own: an answer
// comes back only when the local client's half-close crossed the tunnel.
asio::awaitable<void> EchoToEnd(pnet::ConnPtr conn) {
  std::string got = co_await ReadToEnd(conn);
  Status wrote = co_await conn->Write(pnet::AsBytes(got));
  if (wrote.has_value()) wrote = co_await conn->CloseWrite();
  conn->Close();
}

// One local client: connects, writes `payload`, half-closes and reads the answer to its end.
// Null when the connection could not be made.
asio::awaitable<std::optional<std::string>> Exchange(std::string address, std::string payload) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  auto conn = co_await pnet::Dial(ctx, "tcp", address);
  cancel();
  if (!conn.has_value()) co_return std::nullopt;
  (*conn)->SetReadDeadline(Clock::now() + 5 * std::chrono::seconds(1));
  Status wrote = co_await (*conn)->Write(pnet::AsBytes(payload));
  if (wrote.has_value()) wrote = co_await (*conn)->CloseWrite();
  std::string got = co_await ReadToEnd(*conn);
  (*conn)->Close();
  co_return got;
}

asio::awaitable<bool> Listening(std::string address) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  auto conn = co_await pnet::Dial(ctx, "tcp", address);
  cancel();
  if (!conn.has_value()) co_return false;
  (*conn)->Close();
  co_return true;
}

// A scripted tunnel connection: pings and stream openings succeed or fail as told; an opened
// stream is an in-memory pipe whose far end echoes.
class FakeConn final : public tunnel::model::Resource, public ForwardTunnelConn {
 public:
  explicit FakeConn(asio::any_io_executor ex) : ex_(ex), streams_(std::make_unique<TaskGroup>(ex)) {
    std::tie(done_, end_) = WithCancel(Background());
  }
  ~FakeConn() override { end_(); }

  bool ping_fails = false;
  bool open_fails = false;
  mutable std::atomic<int> pings{0};
  mutable std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  // Rung at every ping.
  mutable common::pubsub::Chan<int> pinged = common::pubsub::Chan<int>::Make(64);

  Context Done() const override { return done_; }
  Status Close() override {
    ++closes;
    end_();
    return Ok();
  }
  platform::log::Logger Logger() const override { return platform::log::Logger(); }
  asio::awaitable<Result<Duration>> Ping(Context) const override {
    int n = ++pings;
    (void)pinged.TrySend(n);
    if (ping_fails) co_return Error("ping failed: session shut down");
    co_return Millisecond;
  }
  asio::awaitable<Result<pnet::ConnPtr>> Open(Context) const override {
    ++opens;
    if (open_fails) co_return Error("failed to open stream: session shut down");
    auto [near, far] = pnet::Pipe(ex_);
    streams_->Spawn(EchoToEnd(far));
    co_return near;
  }
  void End() { end_(); }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<TaskGroup> streams_;
  Context done_;
  CancelFunc end_;
};

struct Attempt {
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs = std::make_shared<platform::log::testing::CaptureWriter>();
  std::shared_ptr<FakeConn> Conn;
  std::string Address;
  ForwardRoutePtr Route;
  Context Ctx;
  CancelFunc Stop;
  Status Ended;
  Event Done;

  size_t Logged(std::string_view message) const { return RecordsOf(*Logs, message).size(); }
};

asio::awaitable<void> RunAttempt(Attempt* a, Duration interval) {
  a->Ended = co_await RunForwardTunnel(a->Ctx, a->Conn, "t-1", a->Route, interval);
  a->Done.Set();
}

// Opens the attempt's route on a free address and starts the attempt; false when the route
// could not be opened.
asio::awaitable<bool> StartAttempt(Attempt* a, std::optional<common::acl::NetworkACLConfig> acl, Duration interval,
                                   TaskGroup& tasks) {
  auto ex = co_await asio::this_coro::executor;
  if (!a->Conn) a->Conn = std::make_shared<FakeConn>(ex);
  a->Address = FreeAddress(ex);
  std::tie(a->Ctx, a->Stop) = WithCancel(platform::log::WithLogger(Background(), platform::log::Logger(a->Logs)));
  auto route = OpenForwardRoute(ex, a->Ctx, a->Conn, a->Address, std::move(acl));
  EXPECT_TRUE(route.has_value()) << route.error().Message();
  if (!route.has_value()) co_return false;
  a->Route = *route;
  tasks.Spawn(RunAttempt(a, interval));
  co_return true;
}

asio::awaitable<bool> Ended(Attempt* a) {
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  Status waited = co_await a->Done.Wait(ctx);
  cancel();
  co_return waited.has_value();
}

// Stops the attempt and waits for it and for the test's tasks.
asio::awaitable<void> StopAttempt(Attempt* a, TaskGroup* tasks) {
  a->Stop();
  bool ended = co_await Ended(a);
  EXPECT_TRUE(ended);
  bool stopped = co_await tasks->Stop(5 * Second);
  EXPECT_TRUE(stopped);
}

// Every way a connected attempt ends: each ends the attempt without an error (the next one
// reconnects at once), and the local address is free again afterwards.
BRINMOR_CO_TEST_LIMIT(ForwardAttemptTest, EveryEndOfAnAttempt, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  struct Case {
    const char* Name;
    bool PingFails;
    bool OpenFails;
    // 0: nothing more; 1: the connection ends; 2: the tunnel is stopped.
    int Then;
    bool ByTheQueue;  // "forward route ended by its connection"
  };
  const std::vector<Case> cases = {
      {"a failed ping", true, false, 0, true},
      {"a stream that cannot be opened", false, true, 0, true},
      {"the connection's end", false, false, 1, false},
      {"the tunnel stopped", false, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TaskGroup tasks(ex);
    Attempt a;
    a.Conn = std::make_shared<FakeConn>(ex);
    a.Conn->ping_fails = c.PingFails;
    a.Conn->open_fails = c.OpenFails;
    bool started = co_await StartAttempt(&a, std::nullopt, Hour, tasks);
    BRINMOR_CO_ASSERT(started);
    if (c.OpenFails) {
      // The local connection is closed at once, and with it the whole tunnel connection.
      std::optional<std::string> got = co_await Exchange(a.Address, "hello");
      EXPECT_EQ(got, std::optional<std::string>(""));
      EXPECT_EQ(a.Conn->closes.load(), 1);
    } else if (!c.PingFails) {
      std::optional<std::string> got = co_await Exchange(a.Address, "hello");
      EXPECT_EQ(got, std::optional<std::string>("hello"));
    }
    if (c.Then == 1) a.Conn->End();
    if (c.Then == 2) a.Stop();
    bool ended = co_await Ended(&a);
    BRINMOR_CO_ASSERT(ended);
    EXPECT_TRUE(a.Ended.has_value()) << a.Ended.error().Message();
    EXPECT_EQ(a.Logged("forward route ended by its connection"), c.ByTheQueue ? 1u : 0u);
    bool listening = co_await Listening(a.Address);
    EXPECT_FALSE(listening);
    a.Stop();
    bool stopped = co_await tasks.Stop(5 * Second);
    EXPECT_TRUE(stopped);
  }
}

// Many local connections at once, each on a stream of its own, each answered in full after its
// half-close; and the connection is pinged at once and then once per interval.
BRINMOR_CO_TEST_LIMIT(ForwardAttemptTest, CarriesConnectionsAndPings, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  Attempt a;
  bool started = co_await StartAttempt(&a, std::nullopt, Millisecond, tasks);
  BRINMOR_CO_ASSERT(started);
  for (int i = 0; i < 3; ++i) {
    std::optional<int> n = co_await Next(a.Conn->pinged, 5 * Second);
    BRINMOR_CO_ASSERT(n.has_value());
  }
  std::string big(300 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    std::string payload = Sprintf("client %d ", i) + big;
    std::optional<std::string> got = co_await Exchange(a.Address, payload);
    EXPECT_EQ(got, std::optional<std::string>(payload)) << "client " << i;
  }
  EXPECT_EQ(a.Conn->opens.load(), 4);
  EXPECT_EQ(a.Conn->closes.load(), 0);
  co_await StopAttempt(&a, &tasks);
}

struct ACLCase {
  const char* Name;
  std::optional<common::acl::NetworkACLConfig> Acl;
  bool Admitted;
};

// Outside the coroutine: g++ 12 miscompiles braced lists of strings inside one.
std::vector<ACLCase> ACLCases() {
  common::acl::NetworkACLConfig empty;
  common::acl::NetworkACLConfig loopback;
  loopback.AllowedNets = {"127.0.0.0/8"};
  common::acl::NetworkACLConfig other;
  other.AllowedNets = {"192.0.2.0/24"};
  common::acl::NetworkACLConfig denied;
  denied.DeniedNets = {"127.0.0.1/32"};
  denied.AllowByDefault = true;
  return {
      {"no ACL", std::nullopt, true},
      {"a present empty ACL", empty, false},
      {"loopback allowed", loopback, true},
      {"only another network allowed", other, false},
      {"loopback denied, the rest allowed", denied, false},
  };
}

// The tunnel's network ACL gates the local clients: a refused one never gets a stream.
BRINMOR_CO_TEST_LIMIT(ForwardAttemptTest, TheNetworkACLGatesLocalClients, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  const std::vector<ACLCase> cases = ACLCases();
  for (const ACLCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TaskGroup tasks(ex);
    Attempt a;
    bool started = co_await StartAttempt(&a, c.Acl, Hour, tasks);
    BRINMOR_CO_ASSERT(started);
    std::optional<std::string> got = co_await Exchange(a.Address, "hello");
    EXPECT_EQ(got, std::optional<std::string>(c.Admitted ? "hello" : ""));
    EXPECT_EQ(a.Conn->opens.load(), c.Admitted ? 1 : 0);
    EXPECT_EQ(a.Conn->closes.load(), 0);  // a refused client does not end the attempt
    co_await StopAttempt(&a, &tasks);
  }
}

// An address that cannot be bound is the route's error, with the reason the state events carry.
BRINMOR_CO_TEST(ForwardAttemptTest, AnAddressInUseIsAListenError) {
  auto ex = co_await asio::this_coro::executor;
  auto taken = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT(taken.has_value());
  const std::string address = (*taken)->Address().Address;
  auto conn = std::make_shared<FakeConn>(ex);
  auto route = OpenForwardRoute(ex, Background(), conn, address, std::nullopt);
  BRINMOR_CO_ASSERT(!route.has_value());
  const ListenError* listen = route.error().As<ListenError>();
  BRINMOR_CO_ASSERT(listen != nullptr);
  EXPECT_EQ(listen->Address, address);
  EXPECT_TRUE(route.error().Message().starts_with("local listener on " + address + " failed: "))
      << route.error().Message();
  EXPECT_EQ(ErrorReason(Errorf("failed to create forward tunnel: %w", route.error())), "listen_failed");
  EXPECT_EQ(ConnectResult(route.error()), "error");
  (*taken)->Close();
}

// A listener that stops serving: its first accept fails for good.
class BrokenListener final : public pnet::Listener {
 public:
  asio::awaitable<Result<pnet::ConnPtr>> Accept() override { co_return Error("accept tcp: too many open files"); }
  void Close() override {}
  pnet::Addr Address() const override { return pnet::Addr{"tcp", "127.0.0.1:1"}; }
};

// A local listener that fails while the attempt is connected ends it with that error (the state
// events carry its reason): the tunnel is not left connected while nothing listens.
BRINMOR_CO_TEST(ForwardAttemptTest, AListenerThatFailsEndsTheAttempt) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  Attempt a;
  a.Conn = std::make_shared<FakeConn>(ex);
  a.Address = "127.0.0.1:1";
  std::tie(a.Ctx, a.Stop) = WithCancel(platform::log::WithLogger(Background(), platform::log::Logger(a.Logs)));
  ForwardListenFunc broken = [](std::string_view) -> Result<pnet::ListenerPtr> {
    return pnet::ListenerPtr(std::make_shared<BrokenListener>());
  };
  auto route = OpenForwardRoute(ex, a.Ctx, a.Conn, a.Address, std::nullopt, broken);
  BRINMOR_CO_ASSERT(route.has_value());
  a.Route = *route;
  tasks.Spawn(RunAttempt(&a, Hour));
  bool ended = co_await Ended(&a);
  BRINMOR_CO_ASSERT(ended);
  BRINMOR_CO_ASSERT(!a.Ended.has_value());
  EXPECT_TRUE(a.Ended.error().As<ListenError>() != nullptr) << a.Ended.error().Message();
  EXPECT_EQ(a.Ended.error().Message(), "local listener on 127.0.0.1:1 failed: accept tcp: too many open files");
  EXPECT_EQ(ErrorReason(a.Ended.error()), "listen_failed");
  EXPECT_EQ(a.Logged("proxyRun"), 1u);
  EXPECT_EQ(a.Conn->closes.load(), 0);  // the connection is the lifecycle's to close
  co_await StopAttempt(&a, &tasks);
}

// A resource of the wrong kind is refused with the messages the lifecycle reports.
class PlainResource final : public tunnel::model::Resource {
 public:
  Status Close() override { return Ok(); }
  Context Done() const override { return Background(); }
  platform::log::Logger Logger() const override { return platform::log::Logger(); }
};

BRINMOR_CO_TEST(ForwardAttemptTest, AResourceOfTheWrongKindIsRefused) {
  auto config = std::make_shared<agent::types::ForwardConfig>();
  tunnel::model::Lifecycle lc = CreateForwardTunnel(nullptr, config, nullptr);
  auto plain = std::make_shared<PlainResource>();
  Status updated = lc.UpdateMaps("t-1", plain);
  BRINMOR_CO_ASSERT(!updated.has_value());
  EXPECT_EQ(updated.error().Message(), "forward tunnel resource does not implement required Stats() and Close() methods");
  Status ran = co_await lc.RunTunnel(Background(), "t-1", plain);
  BRINMOR_CO_ASSERT(!ran.has_value());
  EXPECT_EQ(ran.error().Message(), "resource is not a forward tunnel connection");
  EXPECT_EQ(lc.ErrorMessage, "failed to create forward tunnel");
}

// One report is kept; later ones are dropped without waiting.
BRINMOR_CO_TEST(ForwardAttemptTest, TheErrorQueueKeepsTheFirstReport) {
  ErrorQueue q;
  EXPECT_TRUE(q.Report(Error("first")));
  EXPECT_FALSE(q.Report(Error("second")));
  EXPECT_FALSE(q.Report(Error("third")));
  Error taken = co_await q.Take(Background());
  EXPECT_EQ(taken.Message(), "first");
  ErrorQueue empty;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error none = co_await empty.Take(ctx);
  EXPECT_FALSE(none);
}

// ---- whole tunnels ----

// The tunnel server's side: answers every upgrade with 101, runs the multiplexer's server side
// and echoes each stream the agent opens. Kill ends the current sessions, as a server going away.
class ForwardEndpoint {
 public:
  static Result<std::shared_ptr<ForwardEndpoint>> Start(asio::any_io_executor ex) {
    auto ln = pnet::Listen(ex, "tcp", "127.0.0.1:0");
    if (!ln.has_value()) return ln.error();
    auto e = std::make_shared<ForwardEndpoint>();
    e->ln_ = *ln;
    e->tasks_ = std::make_unique<TaskGroup>(ex);
    e->tasks_->Spawn(Serve(e.get()));
    return e;
  }
  std::string URL() const { return "http://" + ln_->Address().Address + "/brinmor/tcp"; }
  int Upgrades() const { return upgrades_.load(); }
  void Kill() {
    std::lock_guard lock(mu_);
    for (auto& s : sessions_) s->Close();
  }
  asio::awaitable<void> Stop() {
    ln_->Close();
    Kill();
    bool stopped = co_await tasks_->Stop(5 * Second);
    EXPECT_TRUE(stopped);
    std::lock_guard lock(mu_);
    sessions_.clear();
  }

 private:
  static asio::awaitable<void> Serve(ForwardEndpoint* self) {
    for (;;) {
      auto conn = co_await self->ln_->Accept();
      if (!conn.has_value()) co_return;
      self->tasks_->Spawn(Upgrade(self, *conn));
    }
  }
  static asio::awaitable<void> Upgrade(ForwardEndpoint* self, pnet::ConnPtr conn) {
    std::string request = co_await tunnel::client::fixture::ReadRequest(conn);
    EXPECT_NE(request.find("\"type\""), std::string::npos) << request;
    std::string answer = Sprintf("HTTP/1.1 101 Switching Protocols\r\nX-Tunnel-Connection-Id: conn-%d\r\n\r\n",
                                 self->upgrades_.load() + 1);
    Status wrote = co_await conn->Write(pnet::AsBytes(answer));
    if (!wrote.has_value()) co_return;
    auto made = yamux::Server(conn, tunnel::client::SessionOptions());
    EXPECT_TRUE(made.has_value());
    if (!made.has_value()) co_return;
    std::shared_ptr<yamux::Session> session = std::move(*made);
    {
      std::lock_guard lock(self->mu_);
      self->sessions_.push_back(session);
    }
    ++self->upgrades_;
    for (;;) {
      auto stream = co_await session->Accept();
      if (!stream.has_value()) break;
      self->tasks_->Spawn(EchoToEnd(*stream));
    }
    session->Close();
    Error ended = co_await session->Wait();
    (void)ended;
  }

  pnet::ListenerPtr ln_;
  std::atomic<int> upgrades_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<yamux::Session>> sessions_;
  std::unique_ptr<TaskGroup> tasks_;
};

// The retry loop's clock: each wait is offered on Waits() and lasts until the test lets it end
// (or its context ends).
class GateClock final : public tunnel::model::RetryClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    (void)waits_.TrySend(d);
    common::pubsub::Chan<bool> gate = gate_;
    Result<bool> opened = co_await gate.Receive(ctx);
    if (!opened.has_value()) co_return opened.error();
    co_return Ok();
  }
  const common::pubsub::Chan<Duration>& Waits() const { return waits_; }
  void Open() { (void)gate_.TrySend(true); }

 private:
  common::pubsub::Chan<Duration> waits_ = common::pubsub::Chan<Duration>::Make(64);
  common::pubsub::Chan<bool> gate_ = common::pubsub::Chan<bool>::Make(64);
};

struct Whole {
  std::shared_ptr<ForwardEndpoint> Endpoint;
  std::shared_ptr<GateClock> Clock = std::make_shared<GateClock>();
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs = std::make_shared<platform::log::testing::CaptureWriter>();
  ManagerServicePtr M;
  std::unique_ptr<EventRecorder> Events;
  std::shared_ptr<agent::types::ForwardConfig> Tunnel;
};

asio::awaitable<bool> MakeWhole(Whole* w, std::string endpoint_url) {
  auto ex = co_await asio::this_coro::executor;
  if (endpoint_url.empty()) {
    auto endpoint = ForwardEndpoint::Start(ex);
    if (!endpoint.has_value()) co_return false;
    w->Endpoint = *endpoint;
    endpoint_url = w->Endpoint->URL();
  }
  w->M = NewTunnelManagerService(ex, {WithServiceLogger(platform::log::Logger(w->Logs)), WithRetryClock(w->Clock),
                                      WithClientRetryClock(std::make_shared<InstantClock>()), WithProxy(nullptr)});
  w->Events = std::make_unique<EventRecorder>(*w->M, ex);
  w->Tunnel = std::make_shared<agent::types::ForwardConfig>();
  w->Tunnel->TunnelName = "out";
  w->Tunnel->TunnelType = "tcp";
  w->Tunnel->TunnelEndpoint = endpoint_url;
  w->Tunnel->ListenAddress = FreeAddress(ex);
  w->M->Add({w->Tunnel});
  co_return true;
}

asio::awaitable<void> FinishWhole(Whole* w) {
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  Status stopped = co_await w->M->StopAll(ctx);
  cancel();
  EXPECT_TRUE(stopped.has_value());
  w->Events.reset();
  if (w->Endpoint) co_await w->Endpoint->Stop();
}

// A connected forward tunnel carries local clients to the tunnel server; when the server's side
// goes, the local address is given up until the next attempt has connected, and then it is
// listening again.
BRINMOR_CO_TEST_LIMIT(ForwardTunnelTest, ATunnelListensOnlyWhileConnected, 60 * Second) {
  Whole w;
  bool made = co_await MakeWhole(&w, "");
  BRINMOR_CO_ASSERT(made);
  const std::string id = w.Tunnel->ID();
  const std::string address = w.Tunnel->ListenAddress;
  w.M->StartAll(Background());
  bool connected = co_await w.Events->WaitFor(id, State::kConnected, 1);
  BRINMOR_CO_ASSERT(connected);
  std::optional<std::string> got = co_await Exchange(address, "through the tunnel");
  EXPECT_EQ(got, std::optional<std::string>("through the tunnel"));
  EXPECT_TRUE(w.M->TunnelStats(id) != nullptr);
  EXPECT_EQ(w.Tunnel->ConnectionID(), "conn-1");

  w.Endpoint->Kill();
  bool closed = co_await w.Events->WaitFor(id, State::kClosed, 1);
  BRINMOR_CO_ASSERT(closed);
  // The next attempt is held: nothing listens in between.
  std::optional<Duration> wait = co_await Next(w.Clock->Waits(), 10 * Second);
  BRINMOR_CO_ASSERT(wait.has_value());
  bool listening = co_await Listening(address);
  EXPECT_FALSE(listening);
  w.Clock->Open();
  bool again = co_await w.Events->WaitFor(id, State::kConnected, 2);
  BRINMOR_CO_ASSERT(again);
  got = co_await Exchange(address, "and again");
  EXPECT_EQ(got, std::optional<std::string>("and again"));
  EXPECT_EQ(w.Endpoint->Upgrades(), 2);
  EXPECT_EQ(w.Events->Described(id), Seq("registered,connecting,connected,closing,closed,connecting,connected"));
  co_await FinishWhole(&w);
  // Stopped: the address is free.
  listening = co_await Listening(address);
  EXPECT_FALSE(listening);
}

// A listen address that cannot be bound fails the attempt before it is reported connected; it is
// retried with the reason, and the tunnel connection it made is closed.
BRINMOR_CO_TEST_LIMIT(ForwardTunnelTest, AnAddressInUseFailsTheAttempt, 60 * Second) {
  Whole w;
  bool made = co_await MakeWhole(&w, "");
  BRINMOR_CO_ASSERT(made);
  auto ex = co_await asio::this_coro::executor;
  auto taken = pnet::Listen(ex, "tcp", w.Tunnel->ListenAddress);
  BRINMOR_CO_ASSERT(taken.has_value());
  const std::string id = w.Tunnel->ID();
  w.M->StartAll(Background());
  std::vector<std::string> got = co_await w.Events->Of(id, 7);
  EXPECT_EQ(got, Seq("registered,connecting,failed,closing,closed,closed retry,closed reason=listen_failed"));
  EXPECT_EQ(w.M->TunnelReason(id), "listen_failed");
  EXPECT_EQ(w.Endpoint->Upgrades(), 1);
  auto failed = RecordsOf(*w.Logs, "failed to create tcp tunnel");
  BRINMOR_CO_ASSERT(failed.size() == 1u);
  EXPECT_NE(failed[0]["error"].find("local listener on " + w.Tunnel->ListenAddress + " failed"),
            std::string::npos)
      << failed[0]["error"];
  // Once the address is free, the next attempt connects and clears the reason.
  (*taken)->Close();
  w.Clock->Open();
  bool connected = co_await w.Events->WaitFor(id, State::kConnected, 1);
  BRINMOR_CO_ASSERT(connected);
  EXPECT_EQ(w.M->TunnelReason(id), "");
  std::optional<std::string> echoed = co_await Exchange(w.Tunnel->ListenAddress, "now");
  EXPECT_EQ(echoed, std::optional<std::string>("now"));
  co_await FinishWhole(&w);
}

// A refused tunnel request is retried, and the listen address is never bound meanwhile.
BRINMOR_CO_TEST_LIMIT(ForwardTunnelTest, ARefusedTunnelNeverListens, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto refusing = RefusingEndpoint::Start(ex, Refusal(503, "", "Retry-After: 1\r\n"));
  BRINMOR_CO_ASSERT(refusing.has_value());
  Whole w;
  bool made = co_await MakeWhole(&w, (*refusing)->URL());
  BRINMOR_CO_ASSERT(made);
  const std::string id = w.Tunnel->ID();
  w.M->StartAll(Background());
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<Duration> wait = co_await Next(w.Clock->Waits(), 10 * Second);
    BRINMOR_CO_ASSERT(wait.has_value());
    bool listening = co_await Listening(w.Tunnel->ListenAddress);
    EXPECT_FALSE(listening);
    w.Clock->Open();
  }
  std::vector<std::string> got = co_await w.Events->Of(id, 6);
  EXPECT_EQ(got, Seq("registered,connecting,failed,closing,closed,closed retry"));
  EXPECT_TRUE(w.M->IsTunnelRunning(id));
  co_await FinishWhole(&w);
  (*refusing)->Close();
}

}  // namespace
}  // namespace brinmor::agent::tunnels
