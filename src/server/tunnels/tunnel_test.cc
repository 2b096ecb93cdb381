// The server-side tunnel over an in-memory connection, with a yamux session of our own as the
// agent's end.

#include "server/tunnels/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/pipe.h"
#include "platform/yamux/session.h"
#include "platform/yamux/testing/flood.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
namespace pnet = platform::net;
namespace yamux = platform::yamux;
using brinmor::testing::RunCoroutine;
using tunnel::model::State;
using SysTime = std::chrono::system_clock::time_point;

// A wall clock the test moves.
struct MovedClock {
  std::atomic<int64_t> OffsetNs{0};
  SysTime Base = std::chrono::system_clock::now();
  SysTime Now() const { return Base + std::chrono::nanoseconds(OffsetNs.load()); }
  void Set(Duration d) { OffsetNs.store(d.Nanoseconds()); }
};

// Counts the "ping" records and sets `reached` at the n-th one.
class PingCounter : public log::Writer {
 public:
  explicit PingCounter(int n) : n_(n) {}
  Status Write(std::string_view record) override {
    if (record.find("\"message\":\"ping\"") != std::string_view::npos && ++count_ == n_) reached.Set();
    return Ok();
  }
  Event reached;

 private:
  const int n_;
  std::atomic<int> count_{0};
};

std::shared_ptr<ReverseTunnelInfo> ReverseInfo() {
  auto info = std::make_shared<ReverseTunnelInfo>();
  info->RequestID = "req-1";
  info->Type = "tcp";
  info->Principal = "alice";
  info->ConnectionID = "conn-1";
  info->ServiceType = tunnel::model::kServiceTypeTLS;
  info->DirectionType = tunnel::model::kDirectionReverse;
  info->Tags = {"web", "db"};
  info->VisibilityType = tunnel::model::kVisibilityPublic;
  info->EndpointDomains = {"app.example.test", "www.example.test"};
  return info;
}

std::shared_ptr<ForwardTunnelInfo> ForwardInfo() {
  auto info = std::make_shared<ForwardTunnelInfo>();
  info->Principal = "bob";
  info->Type = "forward";
  info->DirectionType = tunnel::model::kDirectionForward;
  info->ServiceType = tunnel::model::kServiceTypeSOCKS5;
  return info;
}

// A reverse tunnel on one end of a pipe and the agent's session (the server role) on the other.
struct Pair {
  ReverseTunnelPtr Tunnel;
  std::unique_ptr<yamux::Session> Agent;
};

asio::awaitable<Result<Pair>> NewPair(log::Logger logger, TunnelOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto [server_end, agent_end] = pnet::Pipe(ex);
  auto agent = yamux::Server(agent_end);
  if (!agent) co_return agent.error();
  auto tunnel = NewReverseTunnelWithLogger(server_end, ReverseInfo(), std::move(logger), std::move(options));
  if (!tunnel) co_return tunnel.error();
  co_return Pair{*tunnel, std::move(*agent)};
}

bool AnyErrorRecord(const platform::log::testing::CaptureWriter& records) {
  bool any = false;
  for (const auto& r : records.TextRecords()) {
    auto level = r.find("level");
    if (level != r.end() && level->second == "error") {
      ADD_FAILURE() << "error record: " << r.at("message");
      any = true;
    }
  }
  return any;
}

BRINMOR_CO_TEST(BaseTunnelTest, StartAndStop) {
  auto records = std::make_shared<platform::log::testing::CaptureWriter>();
  auto pair = co_await NewPair(log::Logger(records), {});
  BRINMOR_CO_ASSERT_OK(pair);
  ReverseTunnelPtr t = pair->Tunnel;

  // Fresh: registered, nothing measured, not healthy; the fixed accessors.
  EXPECT_EQ(t->CurrentState(), State::kRegistered);
  EXPECT_FALSE(t->Status().Established);
  EXPECT_TRUE(t->Status().LastPingTime.IsZero());
  EXPECT_FALSE(t->IsHealthy());
  EXPECT_EQ(t->Name(), "alice");
  EXPECT_EQ(t->Type(), "tcp");
  EXPECT_EQ(t->Metadata(), tunnel::model::TunnelMetadata{});
  EXPECT_EQ(t->TrafficProtocol(), "");
  EXPECT_EQ(t->ID(), t->TunnelID().String());
  EXPECT_EQ(t->Endpoints(), (std::vector<std::string>{"app.example.test", "www.example.test"}));
  EXPECT_EQ(t->Tags(), (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(t->Info().ConnectionID, "conn-1");
  auto identity = t->Identity();
  EXPECT_EQ(identity.ID, t->ID());
  EXPECT_EQ(identity.Name, "alice");
  EXPECT_EQ(identity.Endpoints, t->Endpoints());
  EXPECT_EQ(identity.DirectionType, tunnel::model::kDirectionReverse);
  EXPECT_NE(t->Metrics(), nullptr);
  EXPECT_EQ(t->RemoteAddr().Address, "pipe");

  // Started: connected, one ping made, healthy; a second start refused.
  brinmor::Status started = co_await t->Start(Background());
  BRINMOR_CO_ASSERT_OK(started);
  EXPECT_EQ(t->CurrentState(), State::kConnected);
  auto status = t->Status();
  EXPECT_TRUE(status.Established);
  EXPECT_FALSE(status.LastPingTime.IsZero());
  EXPECT_GT(status.Ping, Duration{});
  // The ping and its answer went through the counting connection.
  EXPECT_GE(status.BytesWritten, 12u);
  EXPECT_GE(status.BytesRead, 12u);
  EXPECT_FALSE(status.StartTime.IsZero());
  EXPECT_TRUE(status.UpdateTime.IsZero());
  EXPECT_TRUE(t->IsHealthy());
  brinmor::Status again = co_await t->Start(Background());
  EXPECT_TRUE(!again && again.error().Is(ErrTunnelAlreadyStarted));

  // Stopped: closed, the done signal fired, the agent's session ended; a second stop refused.
  BRINMOR_CO_ASSERT_OK(t->Stop(Background()));
  EXPECT_EQ(t->CurrentState(), State::kClosed);
  EXPECT_TRUE(t->Done().Done());
  EXPECT_FALSE(t->Status().Established);
  EXPECT_FALSE(t->IsHealthy());
  Error agent_end = co_await pair->Agent->Wait();
  EXPECT_TRUE(agent_end.Is(yamux::ErrSessionShutdown));
  brinmor::Status second = t->Stop(Background());
  EXPECT_TRUE(!second && second.error().Is(ErrTunnelAlreadyStopped));
  brinmor::Status closed = t->Close();
  EXPECT_TRUE(!closed && closed.error().Is(ErrTunnelAlreadyStopped));
  brinmor::Status restart = co_await t->Start(Background());
  EXPECT_FALSE(restart.has_value());
  if (!restart) {
    EXPECT_EQ(restart.error().Message(), "cannot start tunnel in state closed");
  }
  EXPECT_FALSE(AnyErrorRecord(*records));
}

BRINMOR_CO_TEST(BaseTunnelTest, StopFromRegisteredGoesStraightToClosed) {
  auto pair = co_await NewPair(log::Logger(), {});
  BRINMOR_CO_ASSERT_OK(pair);
  ReverseTunnelPtr t = pair->Tunnel;
  BRINMOR_CO_ASSERT_OK(t->Close());
  EXPECT_EQ(t->CurrentState(), State::kClosed);
  EXPECT_TRUE(t->Done().Done());
  EXPECT_TRUE(t->Status().LastPingTime.IsZero());
  Error agent_end = co_await pair->Agent->Wait();
  EXPECT_TRUE(agent_end.Is(yamux::ErrSessionShutdown));
  brinmor::Status second = t->Stop(Background());
  EXPECT_TRUE(!second && second.error().Is(ErrTunnelAlreadyStopped));
}

BRINMOR_CO_TEST(BaseTunnelTest, AgentDisconnectEndsTheTunnelAndStopStillSucceeds) {
  auto records = std::make_shared<platform::log::testing::CaptureWriter>();
  auto pair = co_await NewPair(log::Logger(records), {});
  BRINMOR_CO_ASSERT_OK(pair);
  ReverseTunnelPtr t = pair->Tunnel;
  brinmor::Status started = co_await t->Start(Background());
  BRINMOR_CO_ASSERT_OK(started);
  pair->Agent->Close();
  Error done = co_await WaitDone(t->Done());
  EXPECT_TRUE(done.Is(ErrCanceled));
  // The state machine is only moved by Stop: the tunnel host's clean-up sees it connected.
  EXPECT_EQ(t->CurrentState(), State::kConnected);
  // A ping on the ended session gives zero and logs nothing.
  Duration rtt = co_await t->Ping();
  EXPECT_EQ(rtt, Duration{});
  BRINMOR_CO_ASSERT_OK(t->Stop(Background()));
  EXPECT_EQ(t->CurrentState(), State::kClosed);
  EXPECT_FALSE(AnyErrorRecord(*records));
  for (const auto& r : records->TextRecords()) EXPECT_NE(r.at("message"), "failed to ping");
}

BRINMOR_CO_TEST(BaseTunnelTest, HealthyOnlyWithinTwoPingPeriodsOfTheLastPing) {
  struct Case {
    const char* Name;
    Duration Period;
    Duration SincePing;
    bool Healthy;
  } cases[] = {
      {"just pinged", kPingPeriod, Duration{}, true},
      {"59 s after the ping", kPingPeriod, 59 * Second, true},
      {"60 s after the ping", kPingPeriod, 60 * Second, false},
      {"61 s after the ping", kPingPeriod, 61 * Second, false},
      {"a 10 s period: 19 s", 10 * Second, 19 * Second, true},
      {"a 10 s period: 21 s", 10 * Second, 21 * Second, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto clock = std::make_shared<MovedClock>();
    TunnelOptions options;
    options.PingPeriod = c.Period;
    options.Now = [clock] { return clock->Now(); };
    auto pair = co_await NewPair(log::Logger(), options);
    BRINMOR_CO_ASSERT_OK(pair);
    ReverseTunnelPtr t = pair->Tunnel;
    brinmor::Status started = co_await t->Start(Background());
    BRINMOR_CO_ASSERT_OK(started);
    auto before = t->Status();
    clock->Set(c.SincePing);
    EXPECT_EQ(t->IsHealthy(), c.Healthy);
    // Status keeps reporting the last answered ping whatever the time.
    auto after = t->Status();
    EXPECT_EQ(after.Ping, before.Ping);
    EXPECT_EQ(after.LastPingTime, before.LastPingTime);
    EXPECT_EQ(after.LastPingTime.Point(), clock->Base);
    (void)t->Close();
  }
}

BRINMOR_CO_TEST(BaseTunnelTest, PingLoopPingsEveryPeriod) {
  auto counter = std::make_shared<PingCounter>(3);
  TunnelOptions options;
  options.PingPeriod = 20 * Millisecond;
  auto pair = co_await NewPair(log::Logger(counter), options);
  BRINMOR_CO_ASSERT_OK(pair);
  ReverseTunnelPtr t = pair->Tunnel;
  brinmor::Status started = co_await t->Start(Background());
  BRINMOR_CO_ASSERT_OK(started);
  // The first ping is Start's; the loop makes the next two.
  auto [bound, cancel] = WithTimeout(Background(), 10 * Second);
  brinmor::Status reached = co_await counter->reached.Wait(bound);
  cancel();
  EXPECT_TRUE(reached.has_value()) << "fewer than three pings";
  BRINMOR_CO_ASSERT_OK(t->Stop(Background()));
}

BRINMOR_CO_TEST(BaseTunnelTest, TwoConcurrentStopsOneSucceeds) {
  for (int round = 0; round < 20; ++round) {
    auto pair = co_await NewPair(log::Logger(), {});
    BRINMOR_CO_ASSERT_OK(pair);
    ReverseTunnelPtr t = pair->Tunnel;
    if (round % 2 == 0) {
      brinmor::Status started = co_await t->Start(Background());
      BRINMOR_CO_ASSERT_OK(started);
    }
    brinmor::Status a, b;
    std::thread one([&] { a = t->Stop(Background()); });
    std::thread two([&] { b = t->Stop(Background()); });
    one.join();
    two.join();
    EXPECT_NE(a.has_value(), b.has_value()) << "round " << round;
    const brinmor::Status& refused = a.has_value() ? b : a;
    if (!refused) {
      EXPECT_TRUE(refused.error().Is(ErrTunnelAlreadyStopped) || refused.error().Is(ErrTunnelNotRunning))
          << refused.error().Message();
    }
    EXPECT_EQ(t->CurrentState(), State::kClosed);
  }
}

asio::awaitable<void> ReadAll(pnet::ConnPtr conn, std::string* out) {
  uint8_t buf[64];
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return;
    out->append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A reverse tunnel opens the streams and the agent accepts them; a forward tunnel accepts the
// streams the agent opens. Either way the bytes are counted on the tunnel's connection.
BRINMOR_CO_TEST(BaseTunnelTest, ReverseOpensAndForwardAcceptsStreams) {
  auto ex = co_await asio::this_coro::executor;
  for (bool reverse : {true, false}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    auto [server_end, agent_end] = pnet::Pipe(ex);
    std::shared_ptr<Tunnel> tunnel;
    std::unique_ptr<yamux::Session> agent;
    if (reverse) {
      auto made = NewReverseTunnelWithLogger(server_end, ReverseInfo(), log::Logger());
      BRINMOR_CO_ASSERT_OK(made);
      tunnel = *made;
      auto s = yamux::Server(agent_end);
      BRINMOR_CO_ASSERT_OK(s);
      agent = std::move(*s);
    } else {
      auto made = NewForwardTunnelWithLogger(server_end, ForwardInfo(), log::Logger());
      BRINMOR_CO_ASSERT_OK(made);
      tunnel = *made;
      EXPECT_TRUE(tunnel->Endpoints().empty());
      EXPECT_EQ(tunnel->Name(), "bob");
      auto s = yamux::Client(agent_end);
      BRINMOR_CO_ASSERT_OK(s);
      agent = std::move(*s);
    }
    yamux::Session& opener = reverse ? *tunnel->Session() : *agent;
    yamux::Session& acceptor = reverse ? *agent : *tunnel->Session();
    auto opened = co_await opener.Open(Background());
    BRINMOR_CO_ASSERT_OK(opened);
    const std::string payload(1000, 'x');
    brinmor::Status wrote = co_await (*opened)->Write(pnet::AsBytes(payload));
    BRINMOR_CO_ASSERT_OK(wrote);
    brinmor::Status ended = co_await (*opened)->CloseWrite();
    BRINMOR_CO_ASSERT_OK(ended);
    auto accepted = co_await acceptor.Accept();
    BRINMOR_CO_ASSERT_OK(accepted);
    std::string got;
    co_await ReadAll(*accepted, &got);
    EXPECT_EQ(got, payload);
    auto status = tunnel->Status();
    if (reverse) {
      EXPECT_GE(status.BytesWritten, payload.size());
    } else {
      EXPECT_GE(status.BytesRead, payload.size());
    }
    (*opened)->Close();
    (*accepted)->Close();
    BRINMOR_CO_ASSERT_OK(tunnel->Close());
  }
}

// An agent that opens streams as fast as it can and never reads them: a reverse tunnel has no
// use for them and resets every one at once, holding none of their bytes; a forward tunnel
// accepts them, up to the session's stream cap. Either way the rest are reset and the tunnel
// goes on.
struct Flooded {
  const char* Name;
  bool Reverse;
  uint32_t Streams;  // opened by the agent
  size_t Held;       // the server's session holds these
};

asio::awaitable<void> FloodedBy(Flooded c) {
  auto ex = co_await asio::this_coro::executor;
  auto [server_end, agent_end] = pnet::Pipe(ex, 4 << 20);
  std::shared_ptr<Tunnel> tunnel;
  if (c.Reverse) {
    auto made = NewReverseTunnelWithLogger(server_end, ReverseInfo(), log::Logger());
    BRINMOR_CO_ASSERT_OK(made);
    tunnel = *made;
  } else {
    auto made = NewForwardTunnelWithLogger(server_end, ForwardInfo(), log::Logger());
    BRINMOR_CO_ASSERT_OK(made);
    tunnel = *made;
  }
  // The agent is the multiplexer's server on a reverse tunnel (even ids), its client on a
  // forward one. A forward tunnel's streams come in rounds smaller than the accept backlog, so
  // that the cap alone decides.
  yamux::testing::FloodOptions flood{.FirstId = c.Reverse ? 2u : 1u, .Streams = c.Streams, .BytesEach = 4096};
  Result<yamux::testing::FloodResult> got = yamux::testing::FloodResult{};
  if (c.Reverse) {
    got = co_await yamux::testing::Flood(agent_end, flood);
  } else {
    auto holder = yamux::testing::StreamHolder::Start(tunnel->Session().get());
    got = co_await yamux::testing::FloodInRounds(agent_end, flood, 200, holder.get(), c.Held);
  }
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_FALSE(got->Ended);
  EXPECT_EQ(tunnel->Session()->NumStreams(), c.Held);
  EXPECT_EQ(got->Reset, c.Streams - c.Held);
  EXPECT_EQ(got->FirstResetId, flood.FirstId + 2 * c.Held) << "the first stream beyond the bound";
  EXPECT_FALSE(tunnel->Session()->IsClosed());
  BRINMOR_CO_ASSERT_OK(tunnel->Close());
}

TEST(BaseTunnelTest, AFloodOfStreamsFromTheAgentIsBoundedAndTheRestReset) {
  const Flooded cases[] = {
      {"reverse: every stream refused at once", true, 300, 0},
      {"forward: accepted and never read, the stream cap", false, 1064, 1024},
  };
  for (const Flooded& c : cases) {
    SCOPED_TRACE(c.Name);
    RunCoroutine(FloodedBy(c));
  }
}

}  // namespace
}  // namespace brinmor::server::tunnels
