#pragma once

// The identity providers a client talks to: a generic OpenID Connect issuer, a Keycloak realm,
// GitHub (OAuth 2.0 without discovery) and the GitHub Actions token issuer.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oidc/config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/oauth2/discovery.h"

namespace brinmor::auth::oidc {

namespace asio = boost::asio;

// The discovery document.
using OpenIDConfiguration = platform::oauth2::ProviderMetadata;

// The public GitHub web address and GitHub Actions token issuer, the defaults of those kinds.
inline constexpr char kDefaultGitHubURL[] = "https://github.com";
inline constexpr char kDefaultGitHubActionsURL[] = "https://token.actions.githubusercontent.com";

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The provider's discovery document, fetched afresh (or made, for GitHub).
  virtual asio::awaitable<Result<OpenIDConfiguration>> DiscoveredConfiguration(Context ctx) const = 0;
  // The URL of the discovery document.
  virtual Result<std::string> DiscoveryEndpoint() const = 0;
  // The issuer URL (the base URL for GitHub).
  virtual const platform::http::URL& URL() const = 0;
};
using EndpointPtr = std::shared_ptr<const Endpoint>;

// The OAuth 2.0 URLs of an endpoint, from its discovery document.
struct OAuth2Endpoint {
  std::string AuthURL;           // "authorization_endpoint"
  std::string DeviceAuthURL;     // "device_authorization_endpoint"; empty: not advertised
  std::string TokenURL;          // "token_endpoint"
  std::string IntrospectionURL;  // "introspection_endpoint"; empty: not advertised
};
asio::awaitable<Result<OAuth2Endpoint>> OAuth2EndpointOf(Context ctx, EndpointPtr endpoint);

// The client every request of an endpoint goes through; none: a direct-or-proxied client with a
// 10 s limit and the system's roots.
struct EndpointOptions {
  std::optional<platform::http::Client> HTTP;
};

// The 10 s client of an endpoint with the TLS settings of a configuration (none: the system's
// roots). Reads the TLS files on the blocking pool.
asio::awaitable<Result<platform::http::Client>> NewProviderHTTPClient(Context ctx, common::tlsconfig::ClientConfig tls);

Result<EndpointPtr> NewEndpoint(std::string_view url, EndpointOptions options = {});
Result<EndpointPtr> NewKeycloakRealmEndpoint(std::string_view base_url, std::string_view realm,
                                             EndpointOptions options = {});
Result<EndpointPtr> NewGitHubEndpoint(std::string_view base_url);
Result<EndpointPtr> NewGitHubActionsEndpoint(std::string_view url, EndpointOptions options = {});
// By the configuration's type: see the kinds above; "aws" and "flyio" are generic issuers.
Result<EndpointPtr> NewEndpointFromConfig(const EndpointConfig& config, EndpointOptions options = {});

}  // namespace brinmor::auth::oidc
