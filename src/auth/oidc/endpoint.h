#pragma once

// The identity providers a client talks to: a generic OpenID Connect issuer, a Keycloak realm,
// GitHub (OAuth 2.0 without discovery) and the GitHub Actions token issuer.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc/config.h"
#include "common/util/masked_string.h"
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

// GitHub's public OAuth 2.0 endpoints and the API addresses of a user's profile and e-mail
// addresses, which the GitHub web login uses whatever the configured base URL is.
inline constexpr char kGitHubAuthURL[] = "https://github.com/login/oauth/authorize";
inline constexpr char kGitHubTokenURL[] = "https://github.com/login/oauth/access_token";
inline constexpr char kGitHubUserURL[] = "https://api.github.com/user";
inline constexpr char kGitHubEmailsURL[] = "https://api.github.com/user/emails";

// One provider of the browser sign-in: where a person is sent to sign in, and how the login reads
// who came back.
struct WebLoginProvider {
  // The provider's name in the login routes: "openid-connect" or "github".
  std::string Name;
  // The OAuth 2.0 client the login signs in as.
  std::string ClientID;
  // That client's secret.
  common::util::MaskedString ClientSecret;
  // Where the provider sends the browser back.
  std::string CallbackURL;
  // The scopes asked for.
  std::vector<std::string> Scopes;
  // OpenID Connect: the discovery document the endpoints are read from; empty for GitHub.
  std::string DiscoveryURL;
  // GitHub: the fixed authorisation and token endpoints; empty for OpenID Connect.
  std::string AuthURL;
  // See AuthURL.
  std::string TokenURL;
  // GitHub: the API addresses of the user's profile and e-mail addresses; empty for OpenID Connect.
  std::string UserURL;
  // See UserURL.
  std::string EmailsURL;
};

// An endpoint that can stand behind the browser sign-in (a generic issuer, a Keycloak realm,
// GitHub; not the GitHub Actions token issuer).
class LoginEndpoint {
 public:
  virtual ~LoginEndpoint() = default;
  virtual Result<WebLoginProvider> LoginProvider(std::string client_id, std::string client_secret,
                                                 std::string callback_url, std::vector<std::string> scopes) const = 0;
};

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
