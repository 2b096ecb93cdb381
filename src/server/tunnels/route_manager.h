#pragma once

// How a reverse tunnel's endpoint domains become server-name routes on its service's traffic
// listener, and how they are taken away again when the tunnel ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/loops.h"
#include "tunnel/routing/proxy.h"

namespace brinmor::platform::yamux {
class Session;
}  // namespace brinmor::platform::yamux

namespace brinmor::server::events {
class EventPublisher;
}  // namespace brinmor::server::events

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

struct ReverseTunnelInfo;
class MetricsRecorder;
class OwnHops;

// A publisher's answer when the receiving side does not know the event's subject: an endpoint
// that is deregistered already.
inline constexpr Sentinel ErrEventTargetNotFound{"event target not found"};

// The routes of one tunnel. RegisterRoutes and DeregisterRoutes are each called once per
// tunnel, possibly overlapping; the context is the one the tunnel was created with.
class RouteManager {
 public:
  virtual ~RouteManager() = default;
  virtual asio::awaitable<void> RegisterRoutes(Context ctx) = 0;
  // Removes every route RegisterRoutes added; once it has begun, a registration adds nothing.
  virtual asio::awaitable<void> DeregisterRoutes(Context ctx) = 0;
};

// Makes the route manager of a new reverse tunnel from its information and its multiplexed
// session.
using RouteManagerFactory = std::function<Result<std::unique_ptr<RouteManager>>(
    std::shared_ptr<const ReverseTunnelInfo> info, std::shared_ptr<platform::yamux::Session> session)>;

// How long a tunnel's public connections may stay quiet, and how many it carries at once.
struct ConnectionLimits {
  // No byte either way for this long closes a connection; zero: the bridge's default (1 h);
  // negative: no limit.
  Duration IdleTimeout;
  // One side finished and the other quiet for this long closes a connection; zero: the bridge's
  // default (60 s); negative: no limit.
  Duration HalfCloseTimeout;
  // Public connections one tunnel carries at once; one more is closed at once. 0 or less: no cap.
  int64_t MaxConnections = 0;
};

// What a reverse service's route managers share: built from its tunnel host.
struct TunnelControlInfo {
  std::string ServiceType;     // the service's, for events and metrics
  std::string VisibilityType;  // the service's, for events
  std::string ListenAddress;  // the traffic listener's address; its host may be empty
  std::shared_ptr<tunnel::routing::Proxy> TCPProxy;  // the traffic listener's proxy, where routes are added
  platform::log::Logger Logger;  // each manager's, with the tunnel's principal and connection added
  std::shared_ptr<server::events::EventPublisher> EventPublisher;  // may be null
  std::shared_ptr<MetricsRecorder> Metrics;                 // may be null
  ConnectionLimits Limits;  // of each tunnel's public connections
  // Whose hops arrive from this server's own forward tunnels: the principal a socks5 tunnel's
  // streams carry. Null: none is known.
  std::shared_ptr<const OwnHops> Hops;
};

// A tunnel host's public traffic listener: one address of its proxy.
class TunnelTransport {
 public:
  TunnelTransport(std::shared_ptr<tunnel::routing::Proxy> proxy, std::string listen_address, int64_t external_port,
                  bool enable_proxy_protocol);

  // Connections that no route takes are closed; with the PROXY flag each connection must begin
  // with a PROXY header, whose source becomes its remote address. Then starts listening: the
  // proxy's error (the address cannot be listened on, "already started").
  Status Start();

  const std::shared_ptr<tunnel::routing::Proxy>& TCPProxy() const { return proxy_; }
  const std::string& ListenAddress() const { return listen_address_; }
  int64_t ExternalPort() const { return external_port_; }
  bool EnableProxyProtocol() const { return enable_proxy_protocol_; }

 private:
  std::shared_ptr<tunnel::routing::Proxy> proxy_;
  std::string listen_address_;
  int64_t external_port_ = 0;
  bool enable_proxy_protocol_ = false;
};

// A proxy on executor whose log lines go to logger at warn level, serving listen_address; over
// loops (when not null) each loop accepts its own share of the connections.
std::unique_ptr<TunnelTransport> NewTunnelTransport(asio::any_io_executor executor, platform::net::Loops* loops,
                                                    platform::log::Logger logger, std::string listen_address,
                                                    int64_t external_port, bool enable_proxy_protocol);

namespace internal {
class AuthorisingTarget;
}  // namespace internal

// One reverse tunnel's routes: each endpoint domain, matched byte for byte against the server
// name of a public connection's ClientHello, leads to a new stream on the tunnel's session.
class TunnelRouteManager final : public RouteManager {
 public:
  TunnelRouteManager(const TunnelControlInfo& control, std::shared_ptr<const ReverseTunnelInfo> info,
                     std::shared_ptr<platform::yamux::Session> session, platform::log::Logger logger,
                     std::shared_ptr<internal::AuthorisingTarget> target);

  // Adds a route per endpoint domain (once per name), posting "EndpointRegistered" for each and
  // for each principal-only domain. Adds nothing once deregistration has begun.
  asio::awaitable<void> RegisterRoutes(Context ctx) override;
  // Waits for a registration under way, then removes the tunnel's routes, posting
  // "EndpointDeregistered" for each; then closes the public connections the tunnel still carries
  // and waits for their ends (a few seconds at most); last posts "EndpointDeregistered" for each
  // principal-only domain.
  asio::awaitable<void> DeregisterRoutes(Context ctx) override;

  const ReverseTunnelInfo& TunnelInfo() const { return *info_; }

 private:
  struct RouteEntry {
    std::string Domain;           // the server name the route matches
    tunnel::routing::RouteId Id;  // the proxy's id of it, to remove it by
  };

  // Adds domain's route unless deregistration has begun or the name has one already; false
  // when nothing was added.
  bool AddRoute(const std::string& domain, tunnel::routing::RouteId& id);

  std::shared_ptr<const ReverseTunnelInfo> info_;
  std::shared_ptr<tunnel::routing::Proxy> tcp_proxy_;
  std::string listen_address_;
  std::string service_type_;
  std::string visibility_type_;
  std::shared_ptr<events::EventPublisher> event_publisher_;
  std::shared_ptr<MetricsRecorder> metrics_;
  platform::log::Logger logger_;
  std::shared_ptr<platform::yamux::Session> session_;
  std::shared_ptr<internal::AuthorisingTarget> tcp_proxy_target_;

  std::mutex mu_;  // guards what follows: registration and deregistration may run on two loops
  std::vector<RouteEntry> route_map_;  // in the order added, one entry per domain
  bool registration_started_ = false;
  bool deregistration_started_ = false;
  Event registration_done_;
};

// The manager of one tunnel; "invalid network ACL: %w" when the tunnel's ACL does not parse.
Result<std::unique_ptr<TunnelRouteManager>> NewTunnelRouteManager(const TunnelControlInfo& control,
                                                                  std::shared_ptr<const ReverseTunnelInfo> info,
                                                                  std::shared_ptr<platform::yamux::Session> session);

// A factory whose managers route over control's proxy.
RouteManagerFactory NewTCPProxyRouteManagerFactory(TunnelControlInfo control);

// The port of a listen address for endpoint events: its port when the host is empty or an IP
// address, else 0.
int64_t ServicePort(std::string_view listen_address);

}  // namespace brinmor::server::tunnels
