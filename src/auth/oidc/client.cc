/*
 * Acts as one OpenID Connect client towards a provider: it obtains tokens by several OAuth 2.0
 * grants, builds sign-in URLs, introspects tokens and validates them. The form-based grants share
 * Grant, which looks up the token endpoint and turns the answer into an auth::Token through
 * ToToken. A browser sign-in spans three calls: AuthorizationCodeRedirectFlow creates the verifier
 * and nonce, AuthorizationCodeToken needs the verifier, and ValidateIDToken needs the nonce.
 * ClientCredentialsSource sits on top of the client and caches its own token between calls.
 */
#include "auth/oidc/client.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/base/blocking_pool.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/oauth2/pkce.h"

namespace brinmor::auth::oidc {

namespace http = platform::http;
namespace jose = platform::jose;

namespace {

std::vector<std::string> DefaultAlgorithms() { return {"RS256", "ES384"}; }

// Keeps the nonce of a validated ID token.
class NonceClaims final : public jose::CustomClaims {
 public:
  explicit NonceClaims(std::string nonce) : nonce_(std::move(nonce)) {}
  Result<std::string> JSON() const override { return nlohmann::json{{"nonce", nonce_}}.dump(); }
  const std::string& Nonce() const { return nonce_; }

 private:
  std::string nonce_;
};

// Parsing is set not to throw: malformed JSON yields a discarded value, for which is_object() is
// false. That case, a missing nonce and a nonce that is not a string all give an empty nonce and
// no error, which leaves the decision to ValidateIDToken.
Result<jose::CustomClaimsPtr> ReadNonce(std::string_view payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  std::string nonce;
  if (doc.is_object()) {
    auto it = doc.find("nonce");
    if (it != doc.end() && it->is_string()) nonce = it->get<std::string>();
  }
  return std::make_shared<const NonceClaims>(std::move(nonce));
}

// Renews its token once the expiry has passed; a token without expiry is fetched on every call.
// One renewal at a time: the others wait for it and get its token.
class ClientCredentialsSource final : public auth::TokenSource {
 public:
  explicit ClientCredentialsSource(ClientPtr client) : client_(std::move(client)) {}

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    // A coroutine cannot hold a std::mutex across a wait, so the renewal is claimed under the
    // lock and the others wait on its event.
    for (;;) {
      // Each caller holds its own reference to the event, since the renewing caller drops renewal_
      // while others may still be waiting on it.
      std::shared_ptr<Event> renewing;
      bool mine = false;
      {
        std::lock_guard lock(mu_);
        // The expiry check and the claim below share one lock, so two callers cannot both find the
        // token expired and both start a renewal.
        if (current_ && current_->HasExpiry() && !current_->ExpiredAt(client_->Now())) co_return *current_;
        if (!renewal_) {
          renewal_ = std::make_shared<Event>();
          mine = true;
        }
        renewing = renewal_;
      }
      if (!mine) {
        BRINMOR_CO_TRY(co_await renewing->Wait(ctx));
        std::lock_guard lock(mu_);
        // The error is looked at first: after a failed renewal current_ may still hold the expired
        // token, which must not be handed out.
        if (last_error_) co_return last_error_;
        if (current_) co_return *current_;
        continue;
      }
      auto fresh = co_await client_->ClientCredentialsToken(ctx);
      std::lock_guard lock(mu_);
      // The lock is held while the event is set, so a waiter that wakes at once blocks on mu_
      // until the error or the token has been stored. Clearing renewal_ lets the next call after a
      // failure try again.
      renewal_.reset();
      renewing->Set();
      if (!fresh) {
        last_error_ = Errorf("failed to refresh client credentials token: %w", fresh.error());
        co_return last_error_;
      }
      // Waiters test last_error_ before current_, so an error left from an earlier renewal would
      // hide the fresh token.
      last_error_ = Error();
      current_ = *fresh;
      co_return *current_;
    }
  }

 private:
  ClientPtr client_;
  std::mutex mu_;
  std::optional<auth::Token> current_;
  std::shared_ptr<Event> renewal_;
  Error last_error_;
};

}  // namespace

// The complete URI already carries the code, so the user code is spelt out only when the provider
// sent no such URI.
std::string DeviceCodeText(const platform::oauth2::DeviceAuthResponse& answer) {
  if (!answer.VerificationURIComplete.empty()) return Sprintf("Go to %v\n", answer.VerificationURIComplete);
  return Sprintf("Go to %v and enter code %v\n", answer.VerificationURI, answer.UserCode);
}

Status DeviceCodeUIConsoleText(const platform::oauth2::DeviceAuthResponse& answer) {
  const std::string text = DeviceCodeText(answer);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // stdout is usually fully buffered when it is not a terminal; without the flush the prompt could
  // stay in the buffer while DeviceToken polls for the user's approval.
  std::fflush(stdout);
  return {};
}

auth::Token ToToken(const platform::oauth2::TokenResponse& answer, auth::WallTime now) {
  auth::Token t;
  t.AccessToken = auth::Secret(answer.AccessToken);
  t.TokenType = answer.TokenType;
  t.RefreshToken = auth::Secret(answer.RefreshToken);
  // A lifetime of zero or less counts as unknown and leaves ExpiresIn and Expiry at their
  // defaults. Otherwise the expiry is now plus the lifetime: 3600 at 12:00 gives 13:00.
  if (answer.ExpiresIn > 0) {
    t.ExpiresIn = answer.ExpiresIn;
    t.Expiry = std::chrono::time_point_cast<auth::WallTime::duration>(now + std::chrono::seconds(answer.ExpiresIn));
  }
  t.IDToken = auth::Secret(answer.IDToken);
  return t;
}

// The list wins over the single name, and the single name over the defaults. Repeats in the list
// are dropped, so RS256, ES384, RS256 gives RS256, ES384, while an empty entry fails the whole
// call and is reported by its index.
Result<std::vector<std::string>> EffectiveValidatingSignatureAlgorithms(const ClientOptions& options) {
  if (!options.ValidatingSignatureAlgorithms.empty()) {
    std::vector<std::string> out;
    for (size_t i = 0; i < options.ValidatingSignatureAlgorithms.size(); ++i) {
      const std::string& a = options.ValidatingSignatureAlgorithms[i];
      if (a.empty()) return Errorf("validating signature algorithms[%d] must not be empty", i);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  }
  if (!options.ValidatingSignatureAlgorithm.empty()) return std::vector<std::string>{options.ValidatingSignatureAlgorithm};
  return DefaultAlgorithms();
}

// The order of the defaults matters: the key set cache at the end is built from the HTTP client
// and the TTL, so both must be settled first. A TTL of zero or less becomes 300 seconds; the TTL
// is not applied here to a KeyProvider that the caller supplies.
Client::Client(EndpointPtr endpoint, ClientOptions options) : endpoint_(std::move(endpoint)), options_(std::move(options)) {
  if (!options_.Clock) options_.Clock = &auth::SystemNow;
  if (!options_.DeviceUI) options_.DeviceUI = &DeviceCodeUIConsoleText;
  if (!options_.HTTP) {
    http::ClientConfig config;
    config.Timeout = 10 * Second;
    options_.HTTP = http::Client(config);
  }
  if (options_.KeyCacheTTL <= Duration()) options_.KeyCacheTTL = 300 * Second;
  if (!options_.KeyProvider) {
    jose::KeySetCacheOptions cache;
    cache.TTL = options_.KeyCacheTTL;
    options_.KeyProvider =
        jose::NewKeySetCache(jose::NewDiscoveryKeySetSource(endpoint_->URL().String(), *options_.HTTP), cache);
  }
}

Result<WebLoginProvider> Client::LoginProvider(std::string callback_url, std::vector<std::string> scopes) const {
  const auto* login = dynamic_cast<const LoginEndpoint*>(endpoint_.get());
  if (login == nullptr)
    return Errorf("the endpoint %s does not support a web-login provider", endpoint_->URL().String());
  return login->LoginProvider(options_.ClientID, options_.ClientSecret, std::move(callback_url), std::move(scopes));
}

// Builds a new value for each request, so Introspect can change the authentication style without
// affecting the grants.
platform::oauth2::Config Client::ProtocolConfig() const {
  platform::oauth2::Config c;
  c.HTTP = *options_.HTTP;
  c.ClientID = options_.ClientID;
  c.ClientSecret = options_.ClientSecret;
  return c;
}

asio::awaitable<Result<auth::Token>> Client::Grant(Context ctx, http::Values form) const {
  BRINMOR_CO_TRY_ASSIGN(auto doc, co_await endpoint_->DiscoveredConfiguration(ctx));
  if (doc.TokenEndpoint.empty()) co_return Error("token endpoint not available");
  BRINMOR_CO_TRY_ASSIGN(auto answer, co_await platform::oauth2::RequestToken(ctx, ProtocolConfig(), doc.TokenEndpoint, std::move(form)));
  co_return ToToken(answer, Now());
}

asio::awaitable<Result<auth::Token>> Client::RefreshToken(Context ctx, std::string refresh_token) const {
  http::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", std::move(refresh_token));
  co_return co_await Grant(std::move(ctx), std::move(form));
}

asio::awaitable<Result<auth::Token>> Client::ClientCredentialsToken(Context ctx) const {
  http::Values form;
  form.Set("grant_type", "client_credentials");
  co_return co_await Grant(std::move(ctx), std::move(form));
}

// redirect_uri has to be the one sent in the authorization request, and code_verifier the one
// returned with it, or the provider should refuse the code. An empty verifier leaves the field
// out, for requests made without PKCE.
asio::awaitable<Result<auth::Token>> Client::AuthorizationCodeToken(Context ctx, std::string code,
                                                                     std::string redirect_uri,
                                                                     std::string code_verifier) const {
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::move(code));
  form.Set("redirect_uri", std::move(redirect_uri));
  if (!code_verifier.empty()) form.Set("code_verifier", std::move(code_verifier));
  co_return co_await Grant(std::move(ctx), std::move(form));
}

asio::awaitable<Result<AuthorizationRequest>> Client::AuthorizationCodeRedirectFlow(Context ctx, std::string state,
                                                                                    std::vector<std::string> scopes,
                                                                                    std::string redirect_uri) const {
  BRINMOR_CO_TRY_ASSIGN(auto doc, co_await endpoint_->DiscoveredConfiguration(ctx));
  if (doc.AuthorizationEndpoint.empty()) co_return Error("authorization endpoint not available");
  BRINMOR_CO_TRY_ASSIGN(auto pkce, platform::oauth2::NewPKCE());
  BRINMOR_CO_TRY_ASSIGN(auto nonce, platform::oauth2::RandomToken(16));
  platform::oauth2::AuthCodeRequest req;
  req.RedirectURI = std::move(redirect_uri);
  req.Scopes = std::move(scopes);
  req.State = state;
  req.CodeChallenge = pkce.Challenge;
  req.Nonce = nonce;
  BRINMOR_CO_TRY_ASSIGN(auto url, platform::oauth2::AuthCodeURL(doc.AuthorizationEndpoint, options_.ClientID, req));
  // The URL is built from the PKCE challenge only; the verifier goes back to the caller, who has
  // to keep it, along with the state and nonce, until the provider redirects back.
  co_return AuthorizationRequest{std::move(url), std::move(state), std::move(pkce.Verifier), std::move(nonce)};
}

// Asks for a device code, shows it to the user, then polls for the token. The display must come
// before the polling, and its failure ends the flow, since a user who has not seen the code cannot
// approve it.
asio::awaitable<Result<auth::Token>> Client::DeviceToken(Context ctx, std::vector<std::string> scopes) const {
  auto urls = co_await OAuth2EndpointOf(ctx, endpoint_);
  if (!urls) co_return Errorf("error getting OAuth2 config: %w", Errorf("failed to get OAuth2 endpoint: %w", urls.error()));
  BRINMOR_CO_TRY_ASSIGN(auto pkce, platform::oauth2::NewPKCE());
  // The scopes are passed without a move because the poll below needs them again.
  auto device = co_await platform::oauth2::DeviceAuthorization(ctx, ProtocolConfig(), urls->DeviceAuthURL, scopes, pkce.Challenge);
  if (!device) co_return Errorf("error getting device code: %w", device.error());
  if (Status shown = options_.DeviceUI(*device); !shown) co_return Errorf("error displaying device code: %w", shown.error());
  platform::oauth2::PollOptions poll;
  poll.Scopes = std::move(scopes);
  poll.CodeVerifier = pkce.Verifier;
  poll.Wait = options_.PollWait;
  auto answer = co_await platform::oauth2::PollDeviceToken(ctx, ProtocolConfig(), urls->TokenURL, *device, std::move(poll));
  if (!answer) co_return Errorf("error exchanging device code for access token: %w", answer.error());
  co_return ToToken(*answer, Now());
}

auth::TokenSourcePtr Client::RefreshingClientCredentialsToken() const {
  // The source shares ownership of the client and so may outlive the caller's pointer. This
  // requires that the client is itself held by a shared_ptr, as NewClientFromConfig arranges.
  return std::make_shared<ClientCredentialsSource>(shared_from_this());
}

asio::awaitable<Result<platform::oauth2::Introspection>> Client::Introspect(Context ctx, std::string token) const {
  BRINMOR_CO_TRY_ASSIGN(auto doc, co_await endpoint_->DiscoveredConfiguration(ctx));
  if (doc.IntrospectionEndpoint.empty()) co_return Error("introspection endpoint not available");
  platform::oauth2::Config config = ProtocolConfig();
  // RFC 7662 2.1: the protected resource authenticates as a client, Basic being the usual form.
  config.Style = platform::oauth2::AuthStyle::kInHeader;
  co_return co_await platform::oauth2::Introspect(ctx, std::move(config), doc.IntrospectionEndpoint, std::move(token), "");
}

asio::awaitable<Result<jose::ValidatedClaimsPtr>> Client::ValidateToken(Context ctx, std::string token,
                                                                        std::vector<std::string> audiences) const {
  if (!options_.KeyProvider) co_return Error("key function not configured");
  auto names = EffectiveValidatingSignatureAlgorithms(options_);
  if (!names) co_return Errorf("invalid validating signature algorithms: %w", names.error());
  jose::ValidatorOptions v;
  v.Keys = options_.KeyProvider;
  v.Issuer = endpoint_->URL().String();
  v.Audiences = std::move(audiences);
  // One unknown name fails the call even when the others are known; it is not skipped, so a
  // misspelt setting shows up instead of quietly narrowing the list.
  for (const auto& n : *names) {
    auto alg = jose::AlgorithmFromName(n);
    if (!alg) co_return Errorf("failed to configure validator for %v: %w", v.Issuer, Errorf("unknown algorithm %q", n));
    v.Algorithms.push_back(*alg);
  }
  // Makes the validator attach a NonceClaims to its result, which ValidateIDToken casts back to
  // read the nonce.
  v.CustomClaims = &ReadNonce;
  v.Now = options_.Clock;
  auto validator = jose::NewValidator(v);
  if (!validator) co_return Errorf("failed to configure validator for %v: %w", v.Issuer, validator.error());
  auto claims = co_await (*validator)->Validate(ctx, std::move(token));
  if (!claims) co_return Errorf("error validating token: %w", claims.error());
  co_return *claims;
}

// An ID token must be addressed to this client, so its ID is the one audience passed on. The check
// for an empty expected nonce is needed because ReadNonce gives "" for a token without one, and
// two empty strings would compare equal.
asio::awaitable<Result<jose::ValidatedClaimsPtr>> Client::ValidateIDToken(Context ctx, std::string id_token,
                                                                          std::string nonce) const {
  std::vector<std::string> audiences{options_.ClientID};
  BRINMOR_CO_TRY_ASSIGN(auto claims, co_await ValidateToken(ctx, std::move(id_token), std::move(audiences)));
  auto* got = dynamic_cast<const NonceClaims*>(claims->CustomClaims.get());
  // The nonce ties the ID token to this browser's request: a token replayed from another
  // sign-in carries another one.
  if (nonce.empty() || got == nullptr || got->Nonce() != nonce) co_return Error("error validating token: nonce mismatch");
  co_return claims;
}

asio::awaitable<Result<ClientPtr>> NewClientFromConfig(Context ctx, ClientConfig config, ClientOptions options) {
  if (!options.HTTP) {
    auto client = co_await NewProviderHTTPClient(ctx, config.TLSClient);
    if (!client) co_return Errorf("failed to create new oidc endpoint: %w", client.error());
    options.HTTP = *client;
  }
  EndpointOptions endpoint_options{options.HTTP};
  auto endpoint = NewEndpointFromConfig(config, endpoint_options);
  if (!endpoint) co_return Errorf("failed to create new oidc endpoint: %w", endpoint.error());
  // The secret is resolved on the blocking pool so that a slow lookup does not hold up the
  // coroutine's thread. The lambda owns a copy of the config and does not depend on this frame.
  std::function<Result<std::string>()> resolve = [config] { return config.ResolveClientSecret(); };
  auto secret = co_await BlockingPool::Default().Run(ctx, std::move(resolve));
  if (!secret) co_return Errorf("failed to resolve oidc client secret: %w", secret.error());
  // Values already in options win over the configuration. The secret is resolved before this
  // choice, so one that cannot be resolved fails the call even when options holds a secret.
  if (options.ClientID.empty()) options.ClientID = config.ClientID;
  if (options.ClientSecret.empty()) options.ClientSecret = *secret;
  co_return std::make_shared<const Client>(std::move(*endpoint), std::move(options));
}

asio::awaitable<Result<ClientPtr>> NewClientFromConfig(Context ctx, ClientConfig config) {
  return NewClientFromConfig(std::move(ctx), std::move(config), ClientOptions{});
}

}  // namespace brinmor::auth::oidc
