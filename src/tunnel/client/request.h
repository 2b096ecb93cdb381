#pragma once

// The tunnel upgrade request: a POST to the tunnel service's path with a bearer token, a request
// identifier, "Connection: Upgrade" and a JSON body in the chunked coding, answered by 101 when
// the server grants the tunnel.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types/config.h"
#include "auth/token.h"
#include "common/acl/network_acl.h"
#include "common/tlsconfig/client_config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/tls/config.h"

namespace brinmor::tunnel::client {

namespace asio = boost::asio;

// The request identifier's key on the request's context.
inline constexpr ContextKey<std::string> kConnectionIDKey{"connection_id"};

// The reverse tunnel's request body.
struct ReverseTunnelRequestBody {
  std::string Type;                    // "type": the tunnel's server type
  std::vector<std::string> Endpoints;  // "endpoints": the endpoint name, then the extra names
  std::optional<std::vector<std::string>> CustomDomains;  // "custom_domains"; absent: null
  std::string Subdomain;                     // "subdomain"; empty: the server derives one
  common::acl::NetworkACLConfig NetworkACL;  // "network_acl", always written
  std::optional<std::vector<std::string>> Tags;  // "tags"; absent: null
  std::vector<std::string> PublicIPAddresses;    // "public_ip_addresses"; left out when empty
};

// The forward tunnel's request body.
struct ForwardTunnelRequestBody {
  std::string Type;                              // "type": the tunnel's type
  std::optional<std::vector<std::string>> Tags;  // "tags"; absent: null
};

// One object and a line feed; keys in the documented order, absent lists as null.
std::string EncodeBody(const ReverseTunnelRequestBody& body);
std::string EncodeBody(const ForwardTunnelRequestBody& body);

// One tunnel upgrade request; built, used for one exchange and dropped.
class Request {
 public:
  // A fresh random identifier.
  static Result<Request> New(platform::http::URL endpoint_url);
  static Request NewWithID(std::string id, platform::http::URL endpoint_url);

  Request& WithBody(std::string encoded_body);
  Request& WithTLSClientConfig(common::tlsconfig::ClientConfig config);
  // Asked for the token of each request; none sends no Authorization field.
  Request& WithTokenSource(auth::TokenSourcePtr source);

  const std::string& ID() const { return id_; }
  const platform::http::URL& EndpointURL() const { return endpoint_url_; }

  // X-Quarn-Request-Id and "Connection: Upgrade".
  platform::http::Header Headers() const;
  // The POST to the endpoint's path; the token source is asked here. Its context carries the
  // identifier under kConnectionIDKey.
  asio::awaitable<Result<platform::http::Request>> HTTPRequest(Context ctx) const;
  // TLS 1.2 or newer with the endpoint's host as server name, and the configured roots, client
  // certificate and verification switch. The files are read on the blocking pool.
  asio::awaitable<Result<platform::tls::ClientConfig>> TLSConfig(Context ctx) const;

 private:
  Request(std::string id, platform::http::URL endpoint_url) : id_(std::move(id)), endpoint_url_(std::move(endpoint_url)) {}

  std::string id_;
  platform::http::URL endpoint_url_;
  std::optional<std::string> body_;
  common::tlsconfig::ClientConfig tls_client_config_;
  auth::TokenSourcePtr token_source_;
};

// The header value of a token: its type as written on the wire ("Bearer" when it has none), a
// space, the access token.
std::string AuthorizationValue(const auth::Token& token);

}  // namespace brinmor::tunnel::client
