#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"

namespace brinmor::platform::http {

namespace asio = boost::asio;

// Which proxy, if any, a request goes through: the settings of HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY. A proxy given without a scheme ("proxy:3128") is taken as http://. NO_PROXY is a
// comma-separated list of "*", IP addresses and CIDR networks, and host names; "example.com"
// also covers its subdomains, ".example.com" and "*.example.com" the subdomains only; each may
// carry a ":port". localhost and loopback addresses are never proxied.
struct ProxyConfig {
  std::string HTTPProxy;  // the proxy of http:// requests; empty: none
  std::string HTTPSProxy;  // the proxy of https:// requests; empty: none
  std::string NoProxy;  // the hosts reached directly, in the list form above

  // The upper-case variables, else the lower-case ones.
  static ProxyConfig FromEnvironment();

  // The proxy for a request to url; none for a direct connection. A malformed proxy setting is
  // an error.
  Result<std::optional<URL>> ProxyFor(const URL& url) const;
};

class Request;

// The proxy of a request: ProxyFor of the environment as it was at the first call.
Result<std::optional<URL>> ProxyFromEnvironment(const Request& r);

// Dials address (host:port) through an HTTP proxy with CONNECT; the connection returned carries
// the tunnel. A proxy URL with a user name sends it in Proxy-Authorization (Basic).
using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context, std::string, std::string)>;
asio::awaitable<Result<net::ConnPtr>> DialConnect(Context ctx, URL proxy, std::string address, DialFunc dial = nullptr);

// host:port of a URL, with the scheme's port (80, 443) when it names none.
std::string CanonicalAddr(const URL& url);

// "Basic " and the base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace brinmor::platform::http
