#pragma once

// What the route manager's tests share: recording neighbours, an agent connection over a pipe and
// a service's traffic listener.

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/dial.h"
#include "platform/net/loops.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"
#include "platform/proxyproto/conn.h"
#include "platform/proxyproto/header.h"
#include "platform/yamux/session.h"
#include "server/events/event_publisher.h"
#include "server/tunnels/connection_metrics_testing.h"
#include "server/tunnels/metrics.h"
#include "server/tunnels/own_hops.h"
#include "server/tunnels/route_manager.h"
#include "server/tunnels/tunnel_info.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/schema.h"
#include "tunnel/routing/testing_internal.h"

namespace brinmor::server::tunnels::route_manager_testing {

using namespace asio::experimental::awaitable_operators;
using platform::log::testing::CaptureWriter;
using platform::net::testing::ReadAll;
using tunnel::model::EndpointLocation;
using tunnel::routing::testing::ClientHelloRecord;
using tunnel::routing::testing::Text;

inline constexpr std::string_view kListen = "127.0.0.1:0";

inline std::string Hello(std::string name) { return Text(ClientHelloRecord({.ServerName = std::move(name)})); }

// ---- recording neighbours ----

struct Posted {
  std::string Type;           // the event type
  EndpointLocation Location;  // the payload, decoded
};

// Keeps every post in the order the posts ended; answers each with the scripted error of its
// position (none: success). One post may be held at a gate until the test opens it.
class RecordingPublisher final : public events::EventPublisher {
 public:
  std::vector<Error> Script;  // the answer of each post by position; past its end or empty: success
  std::optional<size_t> HoldAt;  // the position of the post held at the gate
  Event Held;                     // set when the held post has arrived
  Event Gate;                     // set by the test to let the held post go on

  // Defined with the event tests, the one place that needs the JSON library's full header.
  asio::awaitable<Status> PostSimpleEvent(Context, tunnel::model::Type type, nlohmann::ordered_json payload) override;

  std::vector<Posted> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // "type hostname" of each post.
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const Posted& p : Posts()) out.push_back(p.Type + " " + p.Location.Hostname);
    return out;
  }

 private:
  std::atomic<size_t> calls_{0};
  mutable std::mutex mu_;
  std::vector<Posted> posts_;
};

// Counts what the route manager records, by direction and service type.
using RecordingMetrics = tunnels::testing::ConnectionMetrics;

// ---- one agent connection: the server's session and the agent's ----

struct AgentLink {
  std::shared_ptr<platform::yamux::Session> Server;  // handed to the route manager; it opens the streams
  std::shared_ptr<platform::yamux::Session> Agent;   // accepts them, as the agent would
};

inline AgentLink NewAgentLink(asio::any_io_executor ex) {
  auto [server_end, agent_end] = platform::net::Pipe(ex);
  auto server = platform::yamux::Server(server_end);
  auto agent = platform::yamux::Client(agent_end);
  return AgentLink{std::shared_ptr<platform::yamux::Session>(std::move(*server)),
                      std::shared_ptr<platform::yamux::Session>(std::move(*agent))};
}

// What the agent read from one stream: the PROXY header and the bytes after it.
struct Received {
  platform::proxyproto::Header Header;  // what the route manager put before the client's bytes
  std::string Rest;  // the client's bytes after the header
  bool Ok = false;   // false: no stream, a read error or no parsable header; the rest is empty
};

// Accepts one stream, reads it to its end, answers `reply` and closes it.
inline asio::awaitable<Received> AgentServe(std::shared_ptr<platform::yamux::Session> agent, std::string reply) {
  Received r;
  auto stream = co_await agent->Accept();
  if (!stream) co_return r;
  auto all = co_await ReadAll(*stream);
  if (!all) co_return r;
  auto parsed = platform::proxyproto::Parse(platform::net::AsBytes(*all));
  if (!parsed) co_return r;
  r.Header = parsed->Header;
  r.Rest = all->substr(parsed->Size);
  r.Ok = true;
  Status wrote = co_await (*stream)->Write(platform::net::AsBytes(reply));
  (void)wrote;
  (*stream)->Close();
  co_return r;
}

// Sends data (then closes its writing side), reads the answer to its end; a connection closed
// before it said anything (a reset among them) answers "".
inline asio::awaitable<std::string> Exchange(std::string address, std::string data) {
  auto conn = co_await platform::net::Dial(Background(), "tcp", address);
  if (!conn) co_return "dial failed";
  Status wrote = co_await (*conn)->Write(platform::net::AsBytes(data));
  (void)wrote;
  Status closed = co_await (*conn)->CloseWrite();
  (void)closed;
  auto got = co_await ReadAll(*conn);
  (*conn)->Close();
  co_return got ? *got : std::string();
}

// A service's traffic listener with its route managers.
struct Service {
  std::shared_ptr<CaptureWriter> Logs = std::make_shared<CaptureWriter>();  // what the service logged
  // Given to the service only with ServiceOptions::WithPublisher.
  std::shared_ptr<RecordingPublisher> Publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<RecordingMetrics> Metrics = std::make_shared<RecordingMetrics>();  // what the managers count
  std::unique_ptr<TunnelTransport> Transport;  // the public listener; started unless Start is off
  TunnelControlInfo Control;                   // what the route managers are built with
  RouteManagerFactory Factory;                 // makes a route manager per agent connection

  std::string Address() const { return Transport->TCPProxy()->Addresses().at(0).Address; }
  // Records of the given message, as text fields.
  std::vector<std::map<std::string, std::string>> Logged(std::string_view message) const {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : Logs->TextRecords()) {
      if (r["message"] == message) out.push_back(r);
    }
    return out;
  }
};

struct ServiceOptions {
  std::string ServiceType = "tls";            // the service type the metrics and events are labelled with
  std::string Listen = std::string(kListen);  // the traffic listener's address; port 0: any free one
  bool ProxyProtocol = false;                 // each client connection must begin with a PROXY header
  bool Start = true;                          // false: the test starts the transport itself
  bool WithPublisher = true;                  // false: the service posts no events
  ConnectionLimits Limits = {};               // of each tunnel's public connections
  std::shared_ptr<OwnHops> Hops = nullptr;    // this server's own hops; null: none known
};

// Not a coroutine: g++ 12 frees a braced temporary argument of a coroutine twice.
inline std::unique_ptr<Service> NewService(asio::any_io_executor ex, ServiceOptions o) {
  auto s = std::make_unique<Service>();
  platform::log::Logger logger(s->Logs);
  s->Transport = NewTunnelTransport(ex, nullptr, logger, o.Listen, 443, o.ProxyProtocol);
  std::shared_ptr<events::EventPublisher> publisher;
  if (o.WithPublisher) publisher = s->Publisher;
  s->Control.ServiceType = o.ServiceType;
  s->Control.VisibilityType = "public";
  s->Control.ListenAddress = o.Listen;
  s->Control.TCPProxy = s->Transport->TCPProxy();
  s->Control.Logger = logger;
  s->Control.EventPublisher = publisher;
  s->Control.Metrics = s->Metrics;
  s->Control.Limits = o.Limits;
  s->Control.Hops = o.Hops;
  s->Factory = NewTCPProxyRouteManagerFactory(s->Control);
  if (o.Start) {
    Status started = s->Transport->Start();
    EXPECT_TRUE(started.has_value()) << started.error().Message();
  }
  return s;
}

inline std::shared_ptr<ReverseTunnelInfo> Info(std::vector<std::string> domains) {
  auto info = std::make_shared<ReverseTunnelInfo>();
  info->Principal = "alice";
  info->ConnectionID = "conn-1";
  info->Tags = {"team:a", "env:test"};
  info->EndpointDomains = std::move(domains);
  info->TrafficPort = 8443;
  info->PublicIPAddresses = {"127.0.0.9"};
  return info;
}

// A service with one agent connection, on whose session the service's route manager carries a
// tunnel.
class Routed {
 public:
  // Not a coroutine: see NewService. The agent connection's session runs on session_ex.
  Routed(asio::any_io_executor ex, ServiceOptions o, std::shared_ptr<ReverseTunnelInfo> info,
         asio::any_io_executor session_ex)
      : Svc(NewService(ex, std::move(o))), Link(NewAgentLink(session_ex)) {
    auto made = Svc->Factory(std::move(info), Link.Server);
    if (made) {
      Manager = std::move(*made);
    } else {
      refused_ = made.error();
    }
  }

  // Registers the tunnel's routes; the factory's refusal is the error.
  asio::awaitable<Status> Register() {
    if (!Manager) co_return refused_;
    co_await Manager->RegisterRoutes(Background());
    co_return Ok();
  }

  std::unique_ptr<Service> Svc;
  AgentLink Link;
  std::unique_ptr<RouteManager> Manager;  // null when the factory refused

 private:
  Error refused_;
};


}  // namespace brinmor::server::tunnels::route_manager_testing
