/*
 * Turns a configured identity provider into an endpoint that can tell its OAuth addresses and, for
 * some kinds, describe a browser login. NewEndpointFromConfig picks a constructor by type; the
 * constructors parse the URL and return a class that either fetches the issuer's discovery
 * document or, for GitHub, derives the addresses from fixed paths. Callers get plain addresses
 * through OAuth2EndpointOf, whichever kind is behind it. Support for web login is expressed by
 * also deriving from LoginEndpoint, so the choice of class decides it.
 */
#include "auth/oidc/endpoint.h"

#include "platform/base/format.h"
#include "platform/tls/config.h"

namespace brinmor::auth::oidc {

namespace http = platform::http;

namespace {

constexpr Duration kProviderTimeout = 10 * Second;

http::Client DefaultClient() {
  http::ClientConfig config;
  config.Timeout = kProviderTimeout;
  return http::Client(config);
}

// The URL with path segments appended, one "/" between them.
http::URL JoinPath(http::URL url, std::string_view segment) {
  while (url.Path.ends_with('/')) url.Path.pop_back();
  // The trailing slashes are gone by now, so "/auth/" and "/auth" both become "/auth/realms" when
  // "realms" is joined.
  url.Path += "/";
  url.Path += segment;
  // RawPath belongs to the path before the change; it is cleared so that the old encoded form does
  // not stand beside the new Path.
  url.RawPath.clear();
  return url;
}

// An issuer that publishes a discovery document. It does not derive from LoginEndpoint, so used
// directly it offers no web login.
class DiscoveredEndpoint : public Endpoint {
 public:
  DiscoveredEndpoint(http::URL url, http::Client client) : url_(std::move(url)), http_(std::move(client)) {}

  // Asks for the document on every call and keeps no copy in the endpoint, so a change at the
  // issuer can be seen by the next flow.
  asio::awaitable<Result<OpenIDConfiguration>> DiscoveredConfiguration(Context ctx) const override {
    platform::oauth2::Config config;
    config.HTTP = http_;
    config.Timeout = kProviderTimeout;
    const std::string document = JoinPath(JoinPath(url_, ".well-known"), "openid-configuration").String();
    co_return co_await platform::oauth2::Discover(std::move(ctx), std::move(config), document);
  }
  Result<std::string> DiscoveryEndpoint() const override {
    return JoinPath(JoinPath(url_, ".well-known"), "openid-configuration").String();
  }
  const http::URL& URL() const override { return url_; }

 private:
  http::URL url_;
  http::Client http_;
};

// What every login provider carries: who the client is, where the login returns, what it asks for.
WebLoginProvider NewLoginProvider(std::string name, std::string client_id, std::string client_secret,
                                  std::string callback_url, std::vector<std::string> scopes) {
  WebLoginProvider p;
  p.Name = std::move(name);
  p.ClientID = std::move(client_id);
  p.ClientSecret = common::util::MaskedString(std::move(client_secret), common::util::MaskedConfig{});
  p.CallbackURL = std::move(callback_url);
  p.Scopes = std::move(scopes);
  return p;
}

// A generic issuer or a Keycloak realm: the login reads the issuer's discovery document.
class LoginDiscoveredEndpoint final : public DiscoveredEndpoint, public LoginEndpoint {
 public:
  using DiscoveredEndpoint::DiscoveredEndpoint;
  Result<WebLoginProvider> LoginProvider(std::string client_id, std::string client_secret, std::string callback_url,
                                         std::vector<std::string> scopes) const override {
    // Only the address is worked out here, without a request; the document is left for the login
    // to read.
    BRINMOR_TRY_ASSIGN(std::string document, DiscoveryEndpoint());
    WebLoginProvider p = NewLoginProvider("openid-connect", std::move(client_id), std::move(client_secret),
                                          std::move(callback_url), std::move(scopes));
    p.DiscoveryURL = std::move(document);
    return p;
  }
};

// GitHub offers OAuth 2.0 at fixed paths of its web address, without discovery.
class GitHubEndpoint final : public Endpoint, public LoginEndpoint {
 public:
  explicit GitHubEndpoint(http::URL url) : url_(std::move(url)) {}

  // Answers at once, without a request. The fields not set here, such as the introspection
  // endpoint and the key set, stay empty, and callers have to treat them as not available.
  asio::awaitable<Result<OpenIDConfiguration>> DiscoveredConfiguration(Context) const override {
    OpenIDConfiguration c;
    std::string base = url_.String();
    while (base.ends_with('/')) base.pop_back();
    c.AuthorizationEndpoint = base + "/login/oauth/authorize";
    c.TokenEndpoint = base + "/login/oauth/access_token";
    c.DeviceAuthorizationEndpoint = base + "/login/device/code";
    co_return c;
  }
  Result<std::string> DiscoveryEndpoint() const override {
    return Error("GitHub does not support OpenID Connect discovery");
  }
  const http::URL& URL() const override { return url_; }
  Result<WebLoginProvider> LoginProvider(std::string client_id, std::string client_secret, std::string callback_url,
                                         std::vector<std::string> scopes) const override {
    WebLoginProvider p = NewLoginProvider("github", std::move(client_id), std::move(client_secret),
                                          std::move(callback_url), std::move(scopes));
    // These constants do not depend on url_, so a base URL of one's own changes the addresses of
    // the other flows but not those of the browser login.
    p.AuthURL = kGitHubAuthURL;
    p.TokenURL = kGitHubTokenURL;
    p.UserURL = kGitHubUserURL;
    p.EmailsURL = kGitHubEmailsURL;
    return p;
  }

 private:
  http::URL url_;
};

}  // namespace

// Makes the HTTP client for a provider from the TLS settings. A root file that cannot be loaded
// ends it here with an error, before any connection is tried.
asio::awaitable<Result<http::Client>> NewProviderHTTPClient(Context ctx, common::tlsconfig::ClientConfig tls) {
  BRINMOR_CO_TRY_ASSIGN(auto made, co_await common::tlsconfig::NewClientTLSConfig(ctx, std::move(tls)));
  http::ClientConfig config;
  config.Timeout = kProviderTimeout;
  // Without a TLS configuration from the settings, config.TLS keeps its default and only the time
  // limit is set.
  if (made) {
    BRINMOR_CO_TRY_ASSIGN(config.TLS, platform::tls::ClientContext::New(std::move(*made)));
  }
  co_return http::Client(config);
}

// Reduces the discovered document to the four addresses the flows use. A missing one is passed on
// as an empty string and not reported as an error here.
asio::awaitable<Result<OAuth2Endpoint>> OAuth2EndpointOf(Context ctx, EndpointPtr endpoint) {
  BRINMOR_CO_TRY_ASSIGN(auto doc, co_await endpoint->DiscoveredConfiguration(std::move(ctx)));
  co_return OAuth2Endpoint{doc.AuthorizationEndpoint, doc.DeviceAuthorizationEndpoint, doc.TokenEndpoint,
                           doc.IntrospectionEndpoint};
}

Result<EndpointPtr> NewEndpoint(std::string_view url, EndpointOptions options) {
  BRINMOR_TRY_ASSIGN(auto parsed, http::URL::Parse(url));
  return std::make_shared<LoginDiscoveredEndpoint>(std::move(parsed), options.HTTP ? *options.HTTP : DefaultClient());
}

Result<EndpointPtr> NewKeycloakRealmEndpoint(std::string_view base_url, std::string_view realm,
                                             EndpointOptions options) {
  auto base = http::URL::Parse(base_url);
  if (!base) return Errorf("error creating keycloak endpoint: %w", base.error());
  // The realm becomes one path segment, so whatever could change the path's structure is refused:
  // "a/b" would give "/realms/a/b", and ".." could lead out of "/realms".
  if (realm.empty() || realm.find('/') != std::string_view::npos || realm == "." || realm == "..")
    return Errorf("error creating keycloak endpoint: invalid realm %q", std::string(realm));
  http::URL url = JoinPath(JoinPath(*base, "realms"), realm);
  return std::make_shared<LoginDiscoveredEndpoint>(std::move(url), options.HTTP ? *options.HTTP : DefaultClient());
}

// Takes no HTTP client, because the GitHub endpoint makes no requests of its own.
Result<EndpointPtr> NewGitHubEndpoint(std::string_view base_url) {
  BRINMOR_TRY_ASSIGN(auto parsed, http::URL::Parse(base_url.empty() ? std::string_view(kDefaultGitHubURL) : base_url));
  return std::make_shared<GitHubEndpoint>(std::move(parsed));
}

Result<EndpointPtr> NewGitHubActionsEndpoint(std::string_view url, EndpointOptions options) {
  auto parsed = http::URL::Parse(url.empty() ? std::string_view(kDefaultGitHubActionsURL) : url);
  if (!parsed) return Errorf("failed to parse URL: %w", parsed.error());
  // Uses the base class on purpose of its kind: this issuer has a discovery document but is no
  // LoginEndpoint, so a web login through it is refused.
  return std::make_shared<DiscoveredEndpoint>(std::move(*parsed), options.HTTP ? *options.HTTP : DefaultClient());
}

// The known types are tried first, since they decide how the URL is read: for "keycloak" it is a
// base to which the realm is added, while for "github" and "githubactions" it may be empty and a
// default takes its place.
Result<EndpointPtr> NewEndpointFromConfig(const EndpointConfig& config, EndpointOptions options) {
  const std::string& type = config.Type;
  if (type == "aws" || type == "flyio") return NewEndpoint(config.URL, std::move(options));
  if (type == "github") return NewGitHubEndpoint(config.URL);
  if (type == "keycloak") return NewKeycloakRealmEndpoint(config.URL, config.KeycloakRealm, std::move(options));
  if (type == "githubactions") return NewGitHubActionsEndpoint(config.URL, std::move(options));
  // Reached with an empty or unknown type. A URL is enough to treat it as a generic issuer, so a
  // mistyped type together with a URL is not reported; the errors below appear only without one.
  if (!config.URL.empty()) return NewEndpoint(config.URL, std::move(options));
  if (type.empty()) return Error("config type cannot be empty");
  return Errorf("config type %s not supported", type);
}

}  // namespace brinmor::auth::oidc
