#pragma once

// The system's client of an OAuth 2.0 / OpenID Connect identity provider: the device flow (the
// agent's sign-in), the authorization-code flow with PKCE and a nonce (browser login), refresh,
// client credentials, introspection, and ID and access token validation.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/oidc/config.h"
#include "auth/oidc/endpoint.h"
#include "auth/token.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/jose/jwt.h"
#include "platform/jose/key_set_cache.h"
#include "platform/oauth2/device.h"

namespace brinmor::auth::oidc {

// Shows the user where to go and which code to enter.
using DeviceCodeUI = std::function<Status(const platform::oauth2::DeviceAuthResponse&)>;
// The default: one line on standard output.
Status DeviceCodeUIConsoleText(const platform::oauth2::DeviceAuthResponse& answer);
// That line: "Go to <complete URI>\n", or "Go to <URI> and enter code <code>\n".
std::string DeviceCodeText(const platform::oauth2::DeviceAuthResponse& answer);

struct ClientOptions {
  std::string ClientID;      // empty: the configuration's
  std::string ClientSecret;  // empty: the configuration's, inline or from its file
  // null: DeviceCodeUIConsoleText.
  DeviceCodeUI DeviceUI;
  // Carries the token, device and introspection requests; none: a client with a 10 s limit.
  std::optional<platform::http::Client> HTTP;
  // Token expiries are computed from it; null: the system clock.
  auth::WallClock Clock;
  // The wait between device-flow polls; null: a timer.
  platform::oauth2::WaitFunc PollWait;
  // The signing keys of the issuer; null: a cache of the issuer's key set for KeyCacheTTL.
  std::shared_ptr<platform::jose::KeyProvider> KeyProvider;
  Duration KeyCacheTTL = 300 * Second;
  // Accepted by ValidateToken; both empty: RS256 and ES384.
  std::string ValidatingSignatureAlgorithm;
  std::vector<std::string> ValidatingSignatureAlgorithms;
};

// What the browser is sent to, and what the callback must keep to redeem the code.
struct AuthorizationRequest {
  std::string URL;           // the provider's authorisation endpoint with the request's query
  std::string State;         // as given; the callback must get it back
  std::string CodeVerifier;  // the PKCE verifier, sent with the code
  // The ID token of the exchange must carry it back.
  std::string Nonce;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(EndpointPtr endpoint, ClientOptions options);

  const EndpointPtr& GetEndpoint() const { return endpoint_; }
  const std::string& ClientID() const { return options_.ClientID; }
  auth::WallTime Now() const { return options_.Clock(); }

  // Signs a person in: device authorization with PKCE S256, the code shown through the device
  // UI, then polls until the user has confirmed it.
  asio::awaitable<Result<auth::Token>> DeviceToken(Context ctx, std::vector<std::string> scopes) const;

  // The authorization URL with a fresh PKCE challenge and nonce.
  asio::awaitable<Result<AuthorizationRequest>> AuthorizationCodeRedirectFlow(Context ctx, std::string state,
                                                                              std::vector<std::string> scopes,
                                                                              std::string redirect_uri) const;
  asio::awaitable<Result<auth::Token>> AuthorizationCodeToken(Context ctx, std::string code,
                                                               std::string redirect_uri,
                                                               std::string code_verifier) const;
  asio::awaitable<Result<auth::Token>> RefreshToken(Context ctx, std::string refresh_token) const;
  asio::awaitable<Result<auth::Token>> ClientCredentialsToken(Context ctx) const;
  // A source that keeps one client-credentials token and renews it once it has expired.
  auth::TokenSourcePtr RefreshingClientCredentialsToken() const;

  // Asks the provider's introspection endpoint about a token, as this client.
  asio::awaitable<Result<platform::oauth2::Introspection>> Introspect(Context ctx, std::string token) const;

  // A JWT of this issuer for one of the audiences, signed with an accepted algorithm.
  asio::awaitable<Result<platform::jose::ValidatedClaimsPtr>> ValidateToken(Context ctx, std::string token,
                                                                            std::vector<std::string> audiences) const;
  // An ID token of the code flow: for this client, and carrying the request's nonce.
  asio::awaitable<Result<platform::jose::ValidatedClaimsPtr>> ValidateIDToken(Context ctx, std::string id_token,
                                                                              std::string nonce) const;

  // The browser sign-in's provider for this client: the endpoint's, with this client's id and
  // secret; an error when the endpoint cannot stand behind a web login.
  Result<WebLoginProvider> LoginProvider(std::string callback_url, std::vector<std::string> scopes) const;

  // The request settings of the protocol layer.
  platform::oauth2::Config ProtocolConfig() const;

 private:
  asio::awaitable<Result<auth::Token>> Grant(Context ctx, platform::http::Values form) const;
  EndpointPtr endpoint_;
  ClientOptions options_;
};
using ClientPtr = std::shared_ptr<const Client>;

// The token record of a token answer at now: expiry = now + expires_in when that is positive.
auth::Token ToToken(const platform::oauth2::TokenResponse& answer, auth::WallTime now);

// The accepted algorithms: the list without duplicates (an empty entry fails with "validating
// signature algorithms[%d] must not be empty"), else the single one, else RS256 and ES384.
Result<std::vector<std::string>> EffectiveValidatingSignatureAlgorithms(const ClientOptions& options);

// The endpoint, the resolved secret and the provider TLS of the configuration (its files read on
// the blocking pool); options' id and secret are set from the configuration unless given.
asio::awaitable<Result<ClientPtr>> NewClientFromConfig(Context ctx, ClientConfig config, ClientOptions options);
asio::awaitable<Result<ClientPtr>> NewClientFromConfig(Context ctx, ClientConfig config);

}  // namespace brinmor::auth::oidc
