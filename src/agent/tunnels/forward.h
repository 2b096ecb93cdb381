#pragma once

// Forward tunnels: the agent listens on a local address and carries every connection accepted
// there through one new stream of the tunnel connection to the tunnel server, which decides where
// it goes. One connected attempt owns the local listener, a ping task and the streams; anything
// that shows the connection dead (a failed ping, a stream that cannot be opened, the connection's
// end) ends the attempt, and the next one reconnects.
//
// The local listener is bound as the last step of creating the tunnel, before the tunnel is
// reported connected: an address that cannot be bound fails the attempt (retried, with the
// reason kListenFailedReason), so a tunnel is never shown as connected while nothing listens.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/tunnels/manager.h"
#include "agent/tunnels/registry.h"
#include "agent/types/config.h"
#include "common/acl/network_acl.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "tunnel/client/client.h"
#include "tunnel/client/connection.h"
#include "tunnel/model/lifecycle.h"
#include "tunnel/routing/dial_proxy.h"
#include "tunnel/routing/proxy.h"

namespace brinmor::agent::tunnels {

// How often a connected forward tunnel checks its connection.
inline constexpr Duration kForwardPingInterval = 5 * Second;

// The reason a tunnel carries while its local listener cannot be opened.
inline constexpr std::string_view kListenFailedReason = "listen_failed";

// The local listener of a forward tunnel could not be opened, or stopped serving.
class ListenError final : public ErrorDetail {
 public:
  ListenError(std::string address, std::string cause) : Address(std::move(address)), Cause(std::move(cause)) {}
  std::string Message() const override;

  std::string Address;  // the listen address that failed
  std::string Cause;    // the message of the underlying error, which the error also wraps
};

// What the ping loop needs of the tunnel connection.
class ForwardPingConn {
 public:
  virtual ~ForwardPingConn() = default;
  // Ends when the connection has closed.
  virtual Context Done() const = 0;
  // One round trip over the multiplexer session.
  virtual asio::awaitable<Result<Duration>> Ping(Context ctx) const = 0;
};

// What the dialer needs of it.
class ForwardDialConn {
 public:
  virtual ~ForwardDialConn() = default;
  virtual Status Close() = 0;
  // A new stream to the tunnel server.
  virtual asio::awaitable<Result<platform::net::ConnPtr>> Open(Context ctx) const = 0;
};

// The whole forward tunnel connection as one attempt uses it.
class ForwardTunnelConn : public ForwardPingConn, public ForwardDialConn {
 public:
  virtual platform::log::Logger Logger() const = 0;
};

// The tunnel client's forward connection as the lifecycle runner, the registry (as statistics
// source) and the attempt hold it.
class ForwardResource final : public tunnel::model::Resource, public CloseableStatser, public ForwardTunnelConn {
 public:
  explicit ForwardResource(tunnel::client::ConnectionPtr conn) : conn_(std::move(conn)) {}

  Status Close() override { return conn_->Close(); }
  Context Done() const override { return conn_->Done(); }
  platform::log::Logger Logger() const override { return conn_->Logger(); }
  tunnel::model::TunnelStatus Stats() const override { return conn_->Stats(); }
  asio::awaitable<tunnel::model::TunnelStatus> StatsWithPing(Context ctx) const override;
  asio::awaitable<Result<Duration>> Ping(Context ctx) const override;
  asio::awaitable<Result<platform::net::ConnPtr>> Open(Context ctx) const override;

  const tunnel::client::ConnectionPtr& Connection() const { return conn_; }

 private:
  tunnel::client::ConnectionPtr conn_;
};

// Room for one error, shared by the ping loop, the dialer and the listener's watcher of one
// attempt; only the route reads it. A report never waits: with an error already held, the new
// one is dropped.
class ErrorQueue {
 public:
  // True when the error was kept.
  bool Report(Error err);
  // The held error, once there is one; no error when ctx ends first.
  asio::awaitable<Error> Take(Context ctx) const;

 private:
  mutable std::mutex mu_;
  Error held_;
  Event ready_;
};

using ErrorQueuePtr = std::shared_ptr<ErrorQueue>;

// One attempt's local side: the proxy listening on the address with one fixed route to the
// dialer. Made by OpenForwardRoute, ended by CloseForwardRoute (or by RunProxyRoute).
struct ForwardRoute {
  std::string ListenAddress;  // as configured; reported in a ListenError
  ErrorQueuePtr Errors;       // the attempt's one error: a failed ping, stream or listener
  std::shared_ptr<tunnel::routing::DialProxy> Dialer;  // carries each local connection over a stream
  std::shared_ptr<tunnel::routing::Proxy> Proxy;  // null once closed
  tunnel::routing::RouteId RouteID;  // of the one route, removed on close
};

using ForwardRoutePtr = std::shared_ptr<ForwardRoute>;

// Starts the ping task in group: a ping at once and then every interval until the connection or
// ctx ends; the first failed ping is reported and ends the task.
void StartPingLoop(TaskGroup& group, Context ctx, std::shared_ptr<ForwardPingConn> conn, Duration interval,
                   ErrorQueuePtr errors);

// The target of every local connection: opens a stream on conn (with ctx, not the proxy's dial
// deadline; its logger is used) and carries the connection over it. A stream that cannot be
// opened closes the local connection and the whole tunnel connection and is reported.
std::shared_ptr<tunnel::routing::DialProxy> NewForwardDialer(Context ctx, std::shared_ptr<ForwardDialConn> conn,
                                                      ErrorQueuePtr errors);

// Builds the dialer and the proxy (its lines go to ctx's logger at warn level), routes the listen
// address to the dialer and binds it, with the network ACL gating local clients when there is
// one (a present empty ACL refuses everyone). A ListenError when the address cannot be bound.
Result<ForwardRoutePtr> OpenForwardRoute(asio::any_io_executor executor, Context ctx,
                                         std::shared_ptr<ForwardDialConn> conn, std::string listen_address,
                                         std::optional<common::acl::NetworkACLConfig> acl);
// Opens the local listener of an address (a TCP listener, above).
using ForwardListenFunc = std::function<Result<platform::net::ListenerPtr>(std::string_view address)>;
Result<ForwardRoutePtr> OpenForwardRoute(asio::any_io_executor executor, Context ctx,
                                         std::shared_ptr<ForwardDialConn> conn, std::string listen_address,
                                         std::optional<common::acl::NetworkACLConfig> acl, ForwardListenFunc listen);

// Removes the route and closes the listener; a second call does nothing.
void CloseForwardRoute(ForwardRoute& route);

// Watches the listener (a serving failure is logged "proxyRun" and reported) and waits for the
// first of: done, an error on the queue, the end of ctx; then closes the route and ends the local
// connections it still carries, waiting a second at most for them. No error, except when the
// local listener failed: that ListenError.
asio::awaitable<Status> RunProxyRoute(Context ctx, ForwardRoutePtr route, Context done);

// One connected attempt: the tunnel_id field on the logger, the ping loop, the route.
asio::awaitable<Status> RunForwardTunnel(Context ctx, tunnel::model::ResourcePtr resource, std::string id,
                                         ForwardRoutePtr route, Duration ping_interval);

// The state of one forward attempt.
struct ForwardTunnelRun {
  ManagerServicePtr Service;  // gets the tunnel's stats; may be null
  // The tunnel's listen address, network ACL and request to the server.
  std::shared_ptr<agent::types::ForwardConfig> TunnelConfig;
  std::shared_ptr<const tunnel::client::Client> Client;  // asks the server for each connection
  Duration PingInterval;  // the service's, else kForwardPingInterval
  ForwardRoutePtr Route;  // of the connection this attempt created
};

// The callbacks of one forward attempt.
tunnel::model::Lifecycle CreateForwardTunnel(ManagerServicePtr service,
                                           std::shared_ptr<agent::types::ForwardConfig> config,
                                           std::shared_ptr<const tunnel::client::Client> client);

}  // namespace brinmor::agent::tunnels
