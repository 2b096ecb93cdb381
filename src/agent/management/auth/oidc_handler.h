#pragma once

// The console login through an OpenID Connect provider: the browser signs in by the
// authorization-code flow (state and PKCE S256), the token of the sign-in is written to the
// configuration's token file, and a middleware keeps console requests away from every browser
// whose session holds no completed sign-in of an admitted account.
//
// Only the subjects and e-mail addresses on the allow list are admitted; an e-mail address
// counts only when the provider has verified it. Who signed in is read from the ID token of the
// code exchange, checked against the issuer's keys, its audience and the request's nonce.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/management/auth/session.h"
#include "auth/oidc/client.h"
#include "auth/oidc/config.h"
#include "auth/oidc/endpoint.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"

namespace brinmor::agent::management::auth {

namespace asio = boost::asio;

// The name of the one login provider, as it appears in the routes.
inline constexpr std::string_view kProviderName = "openid-connect";

// What a console login handler works with; the management server sets the three paths.
struct HandlerOptions {
  // Where unauthenticated console requests are sent.
  std::string LoginPath;
  // The provider's redirect target, relative to the base URL or absolute.
  std::string LoginCallback;
  // Where the browser goes after a sign-in.
  std::string HomePath;
  // The subjects and e-mail addresses admitted; empty: nobody.
  std::vector<std::string> Allowed;
  // Session ages are measured with it; null: the system clock.
  SessionClock Now;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // next, for requests whose session holds a completed sign-in of an admitted account while the
  // token file holds an access token; 307 to the login page for every other request.
  virtual platform::http::HandlerPtr AuthMiddleware(platform::http::HandlerPtr next) = 0;
  // GET /auth/provider/{provider}: starts a sign-in and sends the browser to the provider.
  virtual platform::http::HandlerPtr AuthStart() = 0;
  // GET /auth/provider/{provider}/callback: completes it.
  virtual platform::http::HandlerPtr Callback() = 0;
};

// The scopes asked for by endpoint type: "github" "read:user", "user:email"; the machine
// identities none; every OpenID Connect provider (the generic type, "oidc", "keycloak")
// "openid", "microprofile-jwt".
std::vector<std::string> GetScopes(std::string_view type);

class OIDCHandler final : public Handler, public std::enable_shared_from_this<OIDCHandler> {
 public:
  OIDCHandler(platform::http::URL base_url, HandlerOptions options, brinmor::auth::oidc::ClientConfig config,
              brinmor::auth::oidc::ClientPtr client);

  platform::http::HandlerPtr AuthMiddleware(platform::http::HandlerPtr next) override;
  platform::http::HandlerPtr AuthStart() override;
  platform::http::HandlerPtr Callback() override;

  // Installs the session cookie store keyed by secret; "invalid session secret: %w" when
  // ValidateSessionSecret refuses it. Before the handler serves.
  Status SetLoginCookieStore(std::string_view secret);
  // The provider for the callback URL (the base URL joined with LoginCallback) and the scopes.
  // Before the handler serves.
  Status SetLoginProvider();

  const std::string& LoginPath() const { return options_.LoginPath; }
  const std::string& LoginCallback() const { return options_.LoginCallback; }
  const std::string& HomePath() const { return options_.HomePath; }
  const std::vector<std::string>& Scopes() const { return scopes_; }
  const brinmor::auth::oidc::ClientConfig& ClientConfig() const { return config_; }

  // Whether the allow list admits this subject or (verified) e-mail address.
  bool Admits(std::string_view subject, std::string_view email) const;

  // The route handlers.
  asio::awaitable<void> ServeAuthStart(platform::http::ResponseWriter& w, platform::http::Request& r);
  asio::awaitable<void> ServeCallback(platform::http::ResponseWriter& w, platform::http::Request& r);
  asio::awaitable<void> ServeGated(platform::http::HandlerPtr next, platform::http::ResponseWriter& w,
                                   platform::http::Request& r);

 private:
  struct SignedIn {
    std::string Subject;
    std::string Email;  // empty unless verified
  };
  // The provider a sign-in of this request is sent back through; an error when it cannot be made.
  Result<brinmor::auth::oidc::WebLoginProvider> ProviderFor(const platform::http::Request& r) const;
  // Redeems the callback's code and reads who signed in from the checked ID token.
  asio::awaitable<Result<std::pair<brinmor::auth::Token, SignedIn>>> CompleteUserAuth(const Session& session,
                                                                                     platform::http::Request& r);

  platform::http::URL base_url_;
  HandlerOptions options_;
  brinmor::auth::oidc::ClientConfig config_;
  brinmor::auth::oidc::ClientPtr client_;
  std::vector<std::string> scopes_;
  std::unique_ptr<const SessionStore> store_;
  std::optional<brinmor::auth::oidc::WebLoginProvider> provider_;
};

// Makes the OIDC client from config (its secret and TLS files read now: call while the server
// is assembled), sets the scopes by endpoint type and keeps options; "failed to create new oidc
// client %w". client_options reach the client (tests pass a loopback HTTP client).
Result<std::shared_ptr<OIDCHandler>> NewOIDCHandler(const platform::http::URL& base_url, HandlerOptions options,
                                                    const brinmor::auth::oidc::ClientConfig& config,
                                                    brinmor::auth::oidc::ClientOptions client_options = {});

// Whether host (with or without a port) is a loopback IP address or "localhost" in any case.
bool IsLocalhost(std::string_view host);

}  // namespace brinmor::agent::management::auth
