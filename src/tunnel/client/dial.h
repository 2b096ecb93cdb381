#pragma once

// Dialling the tunnel server for one upgrade: TCP, directly or through the HTTP proxy that the
// environment names (a CONNECT tunnel), then TLS when the endpoint URL's scheme is https.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"
#include "platform/tls/config.h"

namespace brinmor::tunnel::client {

namespace asio = boost::asio;

// The proxy for a request to the URL, or none for a direct connection.
using ProxyFunc = std::function<Result<std::optional<platform::http::URL>>(const platform::http::URL&)>;

// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case forms) as the process started with
// them; loopback and localhost are never proxied. A setting that cannot be read is no proxy.
Result<std::optional<platform::http::URL>> ProxyFromEnvironment(const platform::http::URL& url);

// The TCP-level connection (direct or through the proxy), then TLS for https. The handshake
// timeout bounds the proxy's answer to CONNECT and the TLS handshake, each; the connection
// returned has no deadline.
asio::awaitable<Result<platform::net::ConnPtr>> DialServer(Context ctx, platform::http::URL endpoint,
                                                           platform::tls::ClientConfig tls_config, ProxyFunc proxy,
                                                           Duration handshake_timeout);

namespace internal {

asio::awaitable<Result<platform::net::ConnPtr>> DialServerTCP(Context ctx, platform::http::URL endpoint, ProxyFunc proxy,
                                                              Duration proxy_timeout);

// A CONNECT to the server's address through the proxy, which is spoken to in plain TCP. No
// credentials are sent: a user and password in the proxy URL are not used.
asio::awaitable<Result<platform::net::ConnPtr>> DialServerViaCONNECT(Context ctx, platform::http::URL endpoint,
                                                                     platform::http::URL proxy, Duration answer_timeout);

}  // namespace internal
}  // namespace brinmor::tunnel::client
