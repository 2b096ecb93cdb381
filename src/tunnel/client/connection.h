#pragma once

// One running tunnel on the agent: the upgraded connection with its multiplexer session and the
// metadata the server granted (Connection), and the listener a reverse tunnel presents to its
// server type (Listener), on which every stream the tunnel server opens arrives as an accepted
// connection whose remote address is the public client's.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/acl/network_acl.h"
#include "common/conn/done_conn.h"
#include "common/tlsconfig/server_config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/yamux/session.h"
#include "tunnel/model/lifecycle.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/provider.h"

namespace brinmor::tunnel::client {

namespace asio = boost::asio;

// The multiplexer's settings, the same for both roles, with its own log output discarded.
platform::yamux::Options SessionOptions();

class Connection final : public tunnel::model::Resource {
 public:
  // Over the upgraded connection, wrapped for metrics and the done signal; no session yet.
  Connection(common::conn::DoneConnPtr conn, platform::log::Logger logger);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The granted connection identifier.
  std::string ID() const;
  tunnel::model::TunnelMetadata Metadata() const;
  platform::log::Logger Logger() const override;
  // A session exists and has not shut down.
  bool Established() const;
  tunnel::model::TunnelStatus Stats() const;
  // Stats with a measured round trip; a failed ping reports the tunnel as not established.
  asio::awaitable<tunnel::model::TunnelStatus> StatsWithPing(Context ctx) const;
  asio::awaitable<Result<Duration>> Ping(Context ctx) const;
  // A new stream towards the server (forward tunnels), in a done-signalling wrapper.
  asio::awaitable<Result<common::conn::DoneConnPtr>> Open(Context ctx) const;
  // Ends when the upgraded connection is closed.
  Context Done() const override;
  // Closes the session and the connection; closing again reports nothing.
  Status Close() override;

  // Set by the tunnel client after the upgrade.
  void SetMetadata(tunnel::model::TunnelMetadata metadata);
  void SetLogger(platform::log::Logger logger);
  // Closes the session when the connection is done (forward tunnels).
  void SetSession(std::shared_ptr<platform::yamux::Session> session, bool close_with_connection);
  // Closes the connection when ctx ends, until the connection is closed first.
  void TieTo(Context ctx);

  const common::conn::DoneConnPtr& Conn() const { return conn_; }
  std::shared_ptr<platform::yamux::Session> Session() const;

 private:
  common::conn::DoneConnPtr conn_;
  mutable std::mutex mu_;
  platform::log::Logger logger_;
  std::shared_ptr<platform::yamux::Session> session_;
  tunnel::model::TunnelMetadata metadata_;
  Context::Registration tie_;
  Context::Registration session_closer_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A reverse tunnel's listener: the stack session, PROXY header reader, connection metrics, TLS
// (optional), network ACL gate (optional). Once the tunnel has ended, Accept returns ErrClosed.
class Listener final : public platform::net::Listener {
 public:
  Listener(platform::net::ListenerPtr outermost, ConnectionPtr conn) : ln_(std::move(outermost)), conn_(std::move(conn)) {}

  asio::awaitable<Result<platform::net::ConnPtr>> Accept() override;
  void Close() override { (void)Shutdown(); }
  platform::net::Addr Address() const override;

  // Closes the stack and the tunnel; an already-closed part is no error.
  Status Shutdown();
  const ConnectionPtr& Tunnel() const { return conn_; }

 private:
  platform::net::ListenerPtr ln_;
  ConnectionPtr conn_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// The listener as the lifecycle runner holds it: Close, Done and Logger of its tunnel.
tunnel::model::ResourcePtr ListenerResource(ListenerPtr listener);

// Starts the session in the server role over the connection and builds the listener stack;
// the logger comes from ctx. TLS comes when tls_server is set; the ACL gate whenever an ACL is
// present: a present ACL with empty lists denies every address, only an absent one admits all.
asio::awaitable<Result<ListenerPtr>> ExtractListenerFromReverseTunnel(Context ctx, ConnectionPtr conn,
                                                                       common::tlsconfig::ServerConfig tls_server,
                                                                       std::optional<common::acl::NetworkACLConfig> acl);

// Closes the connection; "<message>: <cause>", or "<message> and closing connection: <close
// error>: <cause>" when the close failed too.
Error CloseAndWrapError(Connection& conn, std::string_view message, const Error& cause,
                        const platform::log::Logger& logger);

}  // namespace brinmor::tunnel::client
