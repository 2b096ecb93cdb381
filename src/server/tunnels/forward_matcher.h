#pragma once

// The server's end of a forward tunnel's streams: each stream the agent opens is handed to the
// tunnel's matcher, which finds a target, dials it (a PROXY header first when the target asks
// for one, then TLS with the target's host name) and copies both ways.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/tlsconfig/client_config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/proxyproto/header.h"
#include "platform/tls/config.h"
#include "platform/yamux/session.h"
#include "server/tunnels/forward_targets.h"
#include "server/tunnels/metrics.h"
#include "tunnel/model/kinds.h"
#include "tunnel/routing/bridge.h"
#include "tunnel/routing/proxy.h"
#include "server/tunnels/own_hops.h"

namespace brinmor::server::tunnels {

class ForwardMatcher final : public tunnel::routing::Target {
 public:
  struct Parts {
    Context ServerCtx;  // the host's, carrying the tunnel's logger
    ForwardTargetFunc TargetFunc;  // picks each stream's target
    platform::log::Logger Logger;  // refusals and the bridge's lines
    common::tlsconfig::ClientConfig TlsClientConfig;  // TLS towards the targets
    std::shared_ptr<MetricsRecorder> Metrics;  // may be null
    tunnel::model::ServiceKind ServiceType;      // the metrics' labels
    tunnel::model::DirectionKind DirectionType;  // likewise
    std::string Principal;  // the tunnel's owner, sent in the PROXY header; empty: left out
    // Where each dialled connection is recorded as the principal's, for a target on this server;
    // may be null.
    std::shared_ptr<OwnHops> Hops;
  };
  explicit ForwardMatcher(Parts parts) : parts_(std::move(parts)) {}

  // Owns the stream from now on; refuses it (logged, counted, closed) when no target or TLS
  // settings can be had.
  asio::awaitable<void> HandleConn(Context ctx, platform::net::ConnPtr conn) override;
  std::string String() const override { return "ForwardMatcher"; }

  // The PROXY header for a target that asks for one: its extension values and the tunnel's
  // principal, from the stream's remote address to its local one.
  std::optional<platform::proxyproto::Header> BuildProxyHeader(Context ctx, const ForwardTunnelTarget& target,
                                                               const platform::net::Conn& stream) const;
  const Parts& Pieces() const { return parts_; }

 private:
  static asio::awaitable<void> Handle(std::shared_ptr<const ForwardMatcher> self, platform::net::ConnPtr conn);
  void Fail(platform::net::Conn& conn, const Error& err, std::string_view message) const;
  // Holds the context the last stream used, so that the next one (equal settings) finds it shared
  // instead of building its trust store again.
  void Keep(std::shared_ptr<const platform::tls::ClientContext> tls);

  const Parts parts_;
  std::mutex kept_mu_;
  std::shared_ptr<const platform::tls::ClientContext> kept_tls_;
};

std::shared_ptr<ForwardMatcher> NewForwardMatcher(ForwardMatcher::Parts parts);

// The TLS configuration of the targets: the settings' roots and certificate, without a server
// name (each connection carries its target's), shared by equal settings. "got nil TLS client
// config" when every setting is empty.
asio::awaitable<Result<std::shared_ptr<const platform::tls::ClientContext>>> BuildTLSConfig(
    Context ctx, common::tlsconfig::ClientConfig settings);

// Dials, records the connection in hops as principal's (when both are given), writes the header
// (in clear) when there is one, then runs the TLS handshake with the server name when there is a
// configuration; the context bounds all of it.
tunnel::routing::DialFunc ProxyProtocolTLSDialContext(std::optional<platform::proxyproto::Header> header,
                                               std::shared_ptr<const platform::tls::ClientContext> tls,
                                               std::string server_name, std::shared_ptr<OwnHops> hops = nullptr,
                                               std::string principal = {});

// The streams of a session, each wrapped under logger so that it is done-aware and logs its close.
platform::net::ListenerPtr NewStreamListener(std::shared_ptr<platform::yamux::Session> session,
                                             platform::log::Logger logger);

// Serves the listener through a TCP proxy with one fixed route to the matcher until accepting
// fails for good, then ends the streams still being served and waits for them; that failure is
// the result.
asio::awaitable<Status> TlsForwarder(asio::any_io_executor executor, platform::net::ListenerPtr listener,
                                     std::shared_ptr<ForwardMatcher> matcher);

}  // namespace brinmor::server::tunnels
