#pragma once

// The server type "httpreverseproxy": a tunnel's listener is served as an HTTP server that
// forwards every request to one local HTTP or HTTPS target, optionally behind an authentication
// middleware, telling the target who the client and the authenticated user are through the
// X-Forwarded-* fields. The address guard keeps the target, and every address connected to,
// inside the allowed ranges.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "auth/http/config.h"
#include "common/httpserver/server.h"
#include "common/tlsconfig/client_config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/record/record.h"
#include "servers/httpreverseproxy/address_validator.h"
#include "servers/httpreverseproxy/server_type.h"

namespace brinmor::servers::httpreverseproxy {

namespace asio = boost::asio;

// The `config` block of a tunnel whose type is "httpreverseproxy".
struct Config {
  std::string TargetURL;  // absolute http or https; its path and query go before every request's
  auth::http::ServerConfig Authentication;     // what guards the proxy; none by default
  common::tlsconfig::ClientConfig TLSClient;   // TLS towards an https target
  AddressValidationConfig AddressValidation;   // the address ranges the proxy may connect to

  static const platform::record::Record<Config>& Fields();
};

// No byte moving on a proxied exchange (or an upgraded connection) for this long ends it: the
// server's own idle limit. The limits on a whole request and answer do not apply to proxied
// exchanges, so a long download or a WebSocket is not cut while it moves.
inline constexpr Duration kProxyIdleTimeout = 60 * Second;

// The HTTP server of the proxy: the target is parsed and tested (names are resolved), the
// transport and the authentication middleware are built, and the proxy serves every path.
// Failures: "failed to parse target-url %q: %w", "invalid target-url scheme %q: only http and
// https are supported", "invalid CIDR %s: %w", "target-url validation failed (SSRF protection):
// %w" (logged first as "target URL failed its initial validation check"), the TLS settings'
// error, and "error creating auth handler: %w".
asio::awaitable<Result<std::shared_ptr<common::httpserver::Server>>> NewServer(Context ctx, Config config,
                                                                     platform::log::Logger logger);
// The same with the validator's resolver given.
asio::awaitable<Result<std::shared_ptr<common::httpserver::Server>>> NewServer(Context ctx, Config config,
                                                                     platform::log::Logger logger, LookupFunc lookup);

// The tunnel's server: its Serve builds the HTTP server (what takes waiting: name resolution, key
// files, an identity provider's discovery) and serves the listener with it. A failed build is a
// permanent failure of the tunnel, "failed to create tunnel server: %w"; the agent goes on.
class Server final : public agent::types::Server {
 public:
  Server(Config config, platform::log::Logger logger, LookupFunc lookup);
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

 private:
  Config config_;
  platform::log::Logger logger_;
  LookupFunc lookup_;
};

namespace internal {
// The tunnel constructor: logs the decoded settings at trace level ("tunnelServerConfig"), marks
// the tunnel as carrying HTTPS, and refuses what is wrong without waiting (the target's URL,
// scheme, ranges, and a target IP outside them).
Result<agent::types::ServerPtr> NewTunnelServer(Context ctx, agent::types::ReverseConfig& config, std::shared_ptr<Config> record);

// The outbound request aimed at the target: its scheme and host, the target's path joined to
// the request's by one slash, the target's query before the request's, Host the target's host,
// and the forwarding fields.
void RewriteRequest(const platform::http::URL& target, platform::http::Request& out, const platform::http::Request& in);
void AddForwardedHeaders(platform::http::Request& out, const platform::http::Request& in);
void AddAuthenticatedPrincipalHeader(platform::http::Request& out, const platform::http::Request& in);
}  // namespace internal

}  // namespace brinmor::servers::httpreverseproxy
