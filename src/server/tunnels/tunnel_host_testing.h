#pragma once

// The tunnel host's test fixture: in-memory agent connections (a yamux session of our own on
// the agent's end), a recording publisher, recording metrics and a scripted route manager.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/types/config.h"
#include "platform/base/testing/assert.h"
#include "platform/net/pipe.h"
#include "platform/net/testing/read_request.h"
#include "platform/record/json.h"
#include "platform/yamux/session.h"
#include "server/tunnels/tunnel_host.h"
#include "tunnel/model/type.h"

namespace brinmor::server::tunnels::testing {

using tunnel::model::TunnelLocation;
using SysTime = std::chrono::system_clock::time_point;

// ---- recording neighbours ----

struct Posted {
  std::string Type;                       // the event type
  std::vector<TunnelLocation> Locations;  // one, or the list of an update
};

// Keeps every post in order and wakes waiters for a count of posts of one type.
class RecordingPublisher final : public events::EventPublisher {
 public:
  Error Answer;  // what every post returns
  // When set, each "TunnelDisconnected" post sets DisconnectedBegun and waits for it.
  std::shared_ptr<Event> HoldDisconnected;
  std::shared_ptr<Event> DisconnectedBegun = std::make_shared<Event>();

  asio::awaitable<Status> PostSimpleEvent(Context, tunnel::model::Type type, nlohmann::ordered_json payload) override {
    if (HoldDisconnected && type == tunnel::model::kTunnelDisconnected) {
      DisconnectedBegun->Set();
      Status released = co_await HoldDisconnected->Wait(Background());
      (void)released;
    }
    Posted p{type, {}};
    nlohmann::ordered_json items = payload.is_array() ? payload : nlohmann::ordered_json::array({payload});
    bool tunnel_event = type == tunnel::model::kTunnelConnected || type == tunnel::model::kTunnelDisconnected ||
                        type == tunnel::model::kTunnelUpdates;
    if (!tunnel_event) items = nlohmann::ordered_json::array();
    for (const auto& item : items) {
      TunnelLocation location;
      Status decoded = platform::record::FromJson(item, location);
      EXPECT_TRUE(decoded.has_value()) << item.dump();
      p.Locations.push_back(std::move(location));
    }
    std::vector<std::shared_ptr<Event>> wake;
    {
      std::lock_guard lock(mu_);
      posts_.push_back(std::move(p));
      size_t n = 0;
      for (const auto& q : posts_) n += q.Type == type;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->Type == type && it->Count <= n) {
          wake.push_back(it->Event);
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : wake) e->Set();
    if (Answer) co_return Answer;
    co_return Ok();
  }

  // Ends once `count` posts of `type` have been made (within 10 s).
  asio::awaitable<bool> WaitFor(std::string type, size_t count) {
    auto event = std::make_shared<Event>();
    {
      std::lock_guard lock(mu_);
      size_t n = 0;
      for (const auto& q : posts_) n += q.Type == type;
      if (n >= count) event->Set();
      else waiters_.push_back({type, count, event});
    }
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Status waited = co_await event->Wait(ctx);
    cancel();
    co_return waited.has_value();
  }

  std::vector<Posted> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<Posted> OfType(std::string_view type) const {
    std::vector<Posted> out;
    for (auto& p : Posts())
      if (p.Type == type) out.push_back(p);
    return out;
  }

 private:
  struct Waiter {
    std::string Type;                       // the event type waited for
    size_t Count;                           // how many posts of it end the wait
    std::shared_ptr<brinmor::Event> Event;  // set once they have been made
  };
  mutable std::mutex mu_;
  std::vector<Posted> posts_;
  std::vector<Waiter> waiters_;
};

// Writes down each call as "name" or "name error-text", with the labels checked.
class RecordingMetrics final : public MetricsRecorder {
 public:
  std::function<void()> OnBytes;  // runs inside RecordTunnelBytes
  LiveTunnelReader Reader;        // the host's reader, as last registered; empty before

  void IncrActiveTunnels(std::string_view d, std::string_view s) override { Note("IncrActiveTunnels", d, s); }
  void DecrActiveTunnels(std::string_view d, std::string_view s) override { Note("DecrActiveTunnels", d, s); }
  void RecordTunnelCreation(Duration, const Error& err, std::string_view d, std::string_view s) override {
    Note(err ? "RecordTunnelCreation " + err.Message() : "RecordTunnelCreation", d, s);
  }
  void RecordTunnelDeletion(Duration, const Error& err, std::string_view d, std::string_view s) override {
    Note(err ? "RecordTunnelDeletion " + err.Message() : "RecordTunnelDeletion", d, s);
  }
  void RecordTunnelLifetime(Duration d_, std::string_view d, std::string_view s) override {
    Lifetime = d_;
    Note("RecordTunnelLifetime", d, s);
  }
  void RecordTunnelBytes(uint64_t read, uint64_t written, std::string_view d, std::string_view s) override {
    BytesRead = read;
    BytesWritten = written;
    if (OnBytes) OnBytes();
    Note("RecordTunnelBytes", d, s);
  }
  void RegisterLiveTunnelReader(LiveTunnelReader r) override { Reader = std::move(r); }
  void IncrActiveConnections(std::string_view, std::string_view) override {}
  void DecrActiveConnections(std::string_view, std::string_view) override {}
  void RecordProxyConnectionDuration(Duration, std::string_view, std::string_view) override {}
  void RecordTunnelConnectionError(std::string_view, std::string_view) override {}

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Duration Lifetime{};                       // of the last RecordTunnelLifetime
  uint64_t BytesRead = 0, BytesWritten = 0;  // of the last RecordTunnelBytes

 private:
  void Note(std::string call, std::string_view d, std::string_view s) {
    EXPECT_EQ(d, "reverse");
    EXPECT_EQ(s, "tls");
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A route manager that writes down its calls; its registration may be held until released.
struct RouteLog {
  std::mutex Mu;                    // guards calls_
  std::vector<std::string> calls_;  // under Mu
  bool Hold = false;                // registrations wait for Release
  Event Registering;  // set when a registration has begun
  Event Release;      // set by the test to let held registrations end
  void Note(std::string call) {
    std::lock_guard lock(Mu);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(Mu);
    return calls_;
  }
};

class ScriptedRoutes final : public RouteManager {
 public:
  explicit ScriptedRoutes(std::shared_ptr<RouteLog> log) : log_(std::move(log)) {}
  asio::awaitable<void> RegisterRoutes(Context) override {
    log_->Note("register begun");
    log_->Registering.Set();
    if (log_->Hold) {
      Status released = co_await log_->Release.Wait(Background());
      (void)released;
    }
    log_->Note("register ended");
  }
  asio::awaitable<void> DeregisterRoutes(Context) override {
    log_->Note("deregister");
    co_return;
  }

 private:
  std::shared_ptr<RouteLog> log_;
};

// ---- fixture ----

inline std::shared_ptr<ReverseTunnelInfo> Info(std::string principal) {
  auto info = std::make_shared<ReverseTunnelInfo>();
  info->RequestID = "req-1";
  info->Type = "tcp";
  info->Principal = std::move(principal);
  info->ConnectionID = "conn-1";
  info->ServiceType = tunnel::model::kServiceTypeTLS;
  info->DirectionType = tunnel::model::kDirectionReverse;
  info->Tags = {"web"};
  info->VisibilityType = tunnel::model::kVisibilityPublic;
  info->EndpointDomains = {"app.example.test"};
  return info;
}

// What an agent asks for when it opens a TCP reverse tunnel named `name`.
inline std::shared_ptr<agent::types::ReverseConfig> TcpReverse(std::string name) {
  auto config = std::make_shared<agent::types::ReverseConfig>();
  config->TunnelName = std::move(name);
  config->TunnelType = "tcp";
  return config;
}

struct MovedClock {
  std::atomic<int64_t> OffsetNs{0};                 // how far the test has moved the clock past Base
  SysTime Base = std::chrono::system_clock::now();  // the time at offset zero: when the clock was made
  SysTime Now() const { return Base + std::chrono::nanoseconds(OffsetNs.load()); }
  void Set(Duration d) { OffsetNs.store(d.Nanoseconds()); }
};

struct Fixture {
  // What the host posts.
  std::shared_ptr<RecordingPublisher> Publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<RecordingMetrics> Metrics = std::make_shared<RecordingMetrics>();  // in Config's
  // Shared by every route manager that Config's factory makes.
  std::shared_ptr<RouteLog> Routes = std::make_shared<RouteLog>();
  std::shared_ptr<MovedClock> Clock = std::make_shared<MovedClock>();  // the Now of Options'
  Context Ctx;        // the host's and the tunnels' context; cancelled by Finish and at the end
  CancelFunc Cancel;  // ends Ctx
  TunnelHostPtr Host;  // null until Make
  std::vector<std::unique_ptr<platform::yamux::Session>> Agents;  // the agent side of each Connect, kept open

  Fixture() { std::tie(Ctx, Cancel) = WithCancel(Background()); }
  ~Fixture() { Cancel(); }

  TunnelHostConfig Config(asio::any_io_executor ex, std::string listen = "127.0.0.1:0") {
    TunnelHostConfig c;
    c.ServiceType = tunnel::model::kServiceTypeTLS;
    c.ListenAddress = std::move(listen);
    c.ExternalPort = 443;
    c.VisibilityType = tunnel::model::kVisibilityPublic;
    c.DirectionType = tunnel::model::kDirectionReverse;
    c.Metrics = Metrics;
    c.Executor = ex;
    auto log = Routes;
    c.RouteFactory = [log](std::shared_ptr<const ReverseTunnelInfo>,
                           std::shared_ptr<platform::yamux::Session>) -> Result<std::unique_ptr<RouteManager>> {
      return std::make_unique<ScriptedRoutes>(log);
    };
    return c;
  }
  TunnelHostOptions Options(Duration update_period = kPingPeriod) {
    TunnelHostOptions o;
    o.UpdatePeriod = update_period;
    auto c = Clock;
    o.Now = [c] { return c->Now(); };
    return o;
  }

  asio::awaitable<bool> Make(TunnelHostConfig config, TunnelHostOptions options, bool start = true) {
    auto made = NewTunnelHost(Ctx, Publisher, nullptr, std::move(config), std::move(options));
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      co_return false;
    }
    Host = *made;
    if (start) {
      Status started = Host->Start();
      if (!started) {
        ADD_FAILURE() << started.error().Message();
        co_return false;
      }
    }
    co_return true;
  }

  // A started host with the default configuration on this loop.
  asio::awaitable<bool> Start() {
    auto ex = co_await asio::this_coro::executor;
    bool made = co_await Make(Config(ex), Options());
    co_return made;
  }

  // A tunnel from a new agent connection; the agent's session stays in agents.
  asio::awaitable<Result<ReverseTunnelPtr>> Connect(std::string principal = "alice") {
    auto ex = co_await asio::this_coro::executor;
    auto [server_end, agent_end] = platform::net::Pipe(ex);
    auto agent = platform::yamux::Server(agent_end);
    if (!agent) co_return agent.error();
    Agents.push_back(std::move(*agent));
    co_return Host->CreateReverseTunnel(Ctx, server_end, Info(std::move(principal)));
  }

  // The tunnels of "alice" and "bob", once the publisher has seen both connected.
  asio::awaitable<Result<std::pair<ReverseTunnelPtr, ReverseTunnelPtr>>> ConnectAliceAndBob() {
    auto one = co_await Connect("alice");
    auto two = co_await Connect("bob");
    if (!one) co_return one.error();
    if (!two) co_return two.error();
    if (!co_await Publisher->WaitFor(tunnel::model::kTunnelConnected, 2)) co_return Error("the two tunnels did not connect");
    co_return std::pair(std::move(*one), std::move(*two));
  }

  // Whether every tunnel's clean-up has run within 10 s.
  asio::awaitable<bool> Drained() {
    auto [bound, done] = WithTimeout(Background(), 10 * Second);
    Status waited = co_await Host->Wait(bound);
    done();
    co_return waited.has_value();
  }

  // Ends the host's context and waits until every tunnel's clean-up has run.
  asio::awaitable<void> Finish() {
    Host->Stop();
    Cancel();
    bool drained = co_await Drained();
    EXPECT_TRUE(drained);
  }
};

// Reads one upgrade request (head and body) and answers 101 granting the connection identifier
// and the endpoint domain, as the tunnel endpoint does. False when the agent went away first.
inline asio::awaitable<bool> AnswerUpgrade(platform::net::ConnPtr conn) {
  if (!co_await platform::net::testing::ReadRequest(conn)) co_return false;
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Connection: Upgrade\r\n"
      "X-Tunnel-Connection-Id: conn-e2e\r\n"
      "X-Tunnel-Endpoint-Domains: app.example.test\r\n"
      "\r\n";
  Status wrote = co_await conn->Write(platform::net::AsBytes(answer));
  co_return wrote.has_value();
}

inline std::vector<std::string> Types(const std::vector<Posted>& posts) {
  std::vector<std::string> out;
  for (const auto& p : posts) out.push_back(p.Type);
  return out;
}

}  // namespace brinmor::server::tunnels::testing
