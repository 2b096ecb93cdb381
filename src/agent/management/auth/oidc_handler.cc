/*
 * Signs a user in to the management console through an OpenID Connect provider and guards the
 * pages behind it. ServeAuthStart saves the state, code verifier and nonce in the session and
 * redirects to the provider; ServeCallback checks the answer against them, writes the token file
 * and saves the account in a new session; ServeGated passes a request on only with such a session
 * and a readable token. All three dereference store_, so SetLoginCookieStore must have succeeded
 * before requests arrive.
 */
#include "agent/management/auth/oidc_handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "auth/oidc/token_file.h"
#include "common/tlsconfig/client_config.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/strings.h"
#include "platform/http/request.h"
#include "platform/jose/jws.h"
#include "platform/log/logger.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"
#include "platform/oauth2/pkce.h"
#include "platform/tls/config.h"

namespace brinmor::agent::management::auth {

namespace {

namespace oidc = brinmor::auth::oidc;
namespace phttp = platform::http;
namespace plog = platform::log;

constexpr size_t kStateBytes = 20;
constexpr Duration kProviderTimeout = 10 * Second;

// CRYPTO_memcmp takes the same time wherever the texts differ, but reads a.size() bytes from both,
// so the lengths are compared first. Two empty texts count as equal, which is why CompleteUserAuth
// turns away an empty stored state beforehand.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The cause goes to the log only; the browser gets a fixed text without details of the provider or
// the file system.
asio::awaitable<void> InternalError(phttp::ResponseWriter& w, const Error& err, std::string_view message,
                                    const phttp::Request& r) {
  plog::FromContext(r.Context()).Error().Err(err).Msg(message);
  co_await phttp::WriteError(w, "Internal Server Error", 500);
}

// Takes h by value, so the coroutine frame keeps the handler alive across suspensions; the member
// coroutine it awaits holds only a plain this. ServeBack and ServeThrough work the same way.
asio::awaitable<void> ServeStart(std::shared_ptr<OIDCHandler> h, phttp::ResponseWriter& w, phttp::Request& r) {
  co_await h->ServeAuthStart(w, r);
}

asio::awaitable<void> ServeBack(std::shared_ptr<OIDCHandler> h, phttp::ResponseWriter& w, phttp::Request& r) {
  co_await h->ServeCallback(w, r);
}

asio::awaitable<void> ServeThrough(std::shared_ptr<OIDCHandler> h, phttp::HandlerPtr next, phttp::ResponseWriter& w,
                                   phttp::Request& r) {
  co_await h->ServeGated(std::move(next), w, r);
}

// The ID token's e-mail address when the provider says it has verified it; the token's
// signature has been checked already.
std::string VerifiedEmail(std::string_view id_token) {
  Result<platform::jose::CompactJWS> jws = platform::jose::ParseCompact(id_token);
  if (!jws) return {};
  const nlohmann::json doc = nlohmann::json::parse(jws->Payload, nullptr, false);
  if (!doc.is_object()) return {};
  auto email = doc.find("email");
  auto verified = doc.find("email_verified");
  // email_verified has to be the boolean true; the string "true" yields no address. The account
  // can then still be admitted by its subject.
  if (email == doc.end() || !email->is_string() || verified == doc.end() || !verified->is_boolean() ||
      !verified->get<bool>())
    return {};
  return email->get<std::string>();
}

// The client of the configuration, made without waiting: the assembly of the management server
// is not a coroutine, and it already reads the users file as it runs.
Result<oidc::ClientPtr> NewClient(const oidc::ClientConfig& config, oidc::ClientOptions options) {
  if (!options.HTTP) {
    Result<std::optional<platform::tls::ClientConfig>> tls = common::tlsconfig::NewClientTLSConfig(config.TLSClient);
    if (!tls) return Errorf("failed to create new oidc endpoint: %w", tls.error());
    phttp::ClientConfig http;
    http.Timeout = kProviderTimeout;
    if (*tls) {
      Result<std::shared_ptr<const platform::tls::ClientContext>> context = platform::tls::ClientContext::New(std::move(**tls));
      if (!context) return Errorf("failed to create new oidc endpoint: %w", context.error());
      http.TLS = *context;
    }
    options.HTTP = phttp::Client(http);
  }
  BRINMOR_TRY_ASSIGN(oidc::EndpointPtr endpoint, oidc::NewEndpointFromConfig(config, oidc::EndpointOptions{options.HTTP}));
  Result<std::string> secret = config.ResolveClientSecret();
  if (!secret) return Errorf("failed to resolve oidc client secret: %w", secret.error());
  // Values already in the options win over the configuration. The configured secret is resolved
  // before that either way, so a failure there stops the build even when the options bring their
  // own.
  if (options.ClientID.empty()) options.ClientID = config.ClientID;
  if (options.ClientSecret.empty()) options.ClientSecret = *secret;
  return std::make_shared<const oidc::Client>(std::move(endpoint), std::move(options));
}

}  // namespace

// Type names match exactly, in lower case. An unknown or empty type gets the last list, whose
// openid scope asks the provider for the ID token that CompleteUserAuth insists on.
std::vector<std::string> GetScopes(std::string_view type) {
  if (type == "github") return {"read:user", "user:email"};
  if (type == "aws" || type == "flyio" || type == "githubactions") return {};
  return {"openid", "microprofile-jwt"};
}

// scopes_ is computed from config_ because the parameter has been moved from. Members are
// initialised in the order the class declares them, so config_ must be declared ahead of scopes_.
OIDCHandler::OIDCHandler(phttp::URL base_url, HandlerOptions options, oidc::ClientConfig config,
                         oidc::ClientPtr client)
    : base_url_(std::move(base_url)),
      options_(std::move(options)),
      config_(std::move(config)),
      client_(std::move(client)),
      scopes_(GetScopes(config_.Type)) {}

Status OIDCHandler::SetLoginCookieStore(std::string_view secret) {
  if (Status valid = ValidateSessionSecret(secret); !valid) return Errorf("invalid session secret: %w", valid.error());
  store_ = std::make_unique<const SessionStore>(secret, base_url_.Scheme == "https", options_.Now);
  return Ok();
}

Status OIDCHandler::SetLoginProvider() {
  Result<phttp::URL> callback = phttp::URL::Parse(options_.LoginCallback);
  if (!callback) return Errorf("failed to create login provider: %w", callback.error());
  Result<oidc::WebLoginProvider> provider = client_->LoginProvider(base_url_.ResolveReference(*callback).String(), scopes_);
  if (!provider) return Errorf("failed to create login provider: %w", provider.error());
  provider->Name = std::string(kProviderName);
  provider_ = std::move(*provider);
  return Ok();
}

// Subjects must match exactly, so entry U1 does not admit subject u1, while e-mail addresses match
// in any letter case. An empty entry is skipped, as it would equal an empty subject; an empty list
// admits nobody.
bool OIDCHandler::Admits(std::string_view subject, std::string_view email) const {
  return std::any_of(options_.Allowed.begin(), options_.Allowed.end(), [&](const std::string& entry) {
    if (entry.empty()) return false;
    return entry == subject || (!email.empty() && EqualFold(entry, email));
  });
}

// Binds a shared reference to this object into the handler, so a route keeps it alive.
// shared_from_this throws unless a shared_ptr already owns the object.
phttp::HandlerPtr OIDCHandler::AuthMiddleware(phttp::HandlerPtr next) {
  return phttp::MakeHandler(std::bind_front(&ServeThrough, shared_from_this(), std::move(next)));
}

phttp::HandlerPtr OIDCHandler::AuthStart() { return phttp::MakeHandler(std::bind_front(&ServeStart, shared_from_this())); }

phttp::HandlerPtr OIDCHandler::Callback() { return phttp::MakeHandler(std::bind_front(&ServeBack, shared_from_this())); }

Result<oidc::WebLoginProvider> OIDCHandler::ProviderFor(const phttp::Request& r) const {
  BRINMOR_TRY_ASSIGN(phttp::URL callback, phttp::URL::Parse(options_.LoginCallback));
  if (r.TLS) callback.Scheme = "https";
  // A console reached by another loopback name gets the provider back on that same name, so the
  // browser brings its session cookie along.
  if (!callback.Host.empty() && IsLocalhost(r.Host) && IsLocalhost(callback.Host)) {
    callback.Host = r.Host;
    BRINMOR_TRY_ASSIGN(oidc::WebLoginProvider provider, client_->LoginProvider(callback.String(), scopes_));
    provider.Name = std::string(kProviderName);
    return provider;
  }
  if (!provider_) return Error("no login provider is set up");
  return *provider_;
}

asio::awaitable<void> OIDCHandler::ServeAuthStart(phttp::ResponseWriter& w, phttp::Request& r) {
  if (r.PathValue("provider") != kProviderName) co_return co_await phttp::NotFound(w, r);
  const plog::Logger logger = plog::FromContext(r.Context());
  Result<oidc::WebLoginProvider> provider = ProviderFor(r);
  if (!provider) {
    logger.Warn()
        .Err(provider.error())
        .Str("remote_addr", r.RemoteAddr)
        .Str("path", r.URL.Path)
        .Msg("authStart: failed to configure provider, redirecting to login");
    co_return co_await phttp::Redirect(w, r, options_.LoginPath, 307);
  }
  Result<std::string> state = platform::oauth2::RandomToken(kStateBytes);
  if (!state) co_return co_await InternalError(w, state.error(), "authStart: failed to make a login state", r);
  Result<oidc::AuthorizationRequest> flow =
      co_await client_->AuthorizationCodeRedirectFlow(r.Context(), *state, provider->Scopes, provider->CallbackURL);
  if (!flow) co_return co_await InternalError(w, flow.error(), "authStart: failed to begin user auth", r);
  // A new sign-in replaces whatever the session held.
  Session session;
  // CallbackURL is kept along with the secrets of the flow because the code exchange must repeat
  // the redirect address sent here, and ProviderFor can give another one for another request host.
  session.State = flow->State;
  session.CodeVerifier = flow->CodeVerifier;
  session.Nonce = flow->Nonce;
  session.CallbackURL = provider->CallbackURL;
  // Has to precede the redirect, since the session travels with this same response; without it the
  // browser would return with no state to compare.
  if (Status saved = store_->Save(w, session); !saved)
    co_return co_await InternalError(w, saved.error(), "authStart: failed to save the session", r);
  co_await phttp::Redirect(w, r, flow->URL, 307);
}

// A provider's refusal is reported first, as it comes without a code, and the state is compared
// before any request goes out. On success the subject is not empty, but the e-mail may be.
asio::awaitable<Result<std::pair<brinmor::auth::Token, OIDCHandler::SignedIn>>> OIDCHandler::CompleteUserAuth(
    const Session& session, phttp::Request& r) {
  if (const std::string refused = r.QueryValue("error"); !refused.empty())
    co_return Errorf("the provider refused the sign-in: %s", refused);
  // An empty stored state would equal a missing state parameter in SameText. A session that is
  // already signed in ends here too, as ServeCallback saves only the account in it.
  if (session.State.empty() || session.CodeVerifier.empty()) co_return Error("no sign-in is under way in this session");
  if (!SameText(r.QueryValue("state"), session.State)) co_return Error("state mismatch");
  const std::string code = r.QueryValue("code");
  if (code.empty()) co_return Error("the callback carries no code");
  Result<brinmor::auth::Token> token =
      co_await client_->AuthorizationCodeToken(r.Context(), code, session.CallbackURL, session.CodeVerifier);
  if (!token) co_return Errorf("failed to exchange the code: %w", token.error());
  const std::string id_token = token->IDToken.UnmaskedString();
  if (id_token.empty()) co_return Error("the provider's answer carries no ID token");
  // The stored nonce ties the ID token to this sign-in. VerifiedEmail reads the same text without
  // verifying it, so this step has to come first.
  Result<platform::jose::ValidatedClaimsPtr> claims = co_await client_->ValidateIDToken(r.Context(), id_token, session.Nonce);
  if (!claims) co_return Errorf("failed to validate the ID token: %w", claims.error());
  SignedIn who{(*claims)->RegisteredClaims.Subject, VerifiedEmail(id_token)};
  if (who.Subject.empty()) co_return Error("the ID token names no subject");
  co_return std::pair{std::move(*token), std::move(who)};
}

asio::awaitable<void> OIDCHandler::ServeCallback(phttp::ResponseWriter& w, phttp::Request& r) {
  if (r.PathValue("provider") != kProviderName) co_return co_await phttp::NotFound(w, r);
  const plog::Logger logger = plog::FromContext(r.Context());
  // CompleteUserAuth takes the session by reference. The temporary from Load lives until this
  // whole co_await expression ends, so the reference holds across suspensions; awaiting in a later
  // statement would leave it dangling.
  Result<std::pair<brinmor::auth::Token, SignedIn>> done = co_await CompleteUserAuth(store_->Load(r), r);
  if (!done) co_return co_await InternalError(w, done.error(), "oidc callback: failed to complete user auth", r);
  const SignedIn& who = done->second;
  // Checked before the token file is written, so an account that is not on the list cannot replace
  // the token already there.
  if (!Admits(who.Subject, who.Email)) {
    logger.Warn().Str("subject", who.Subject).Str("remote_addr", r.RemoteAddr).Msg(
        "oidc callback: account is not on the console's allow list");
    // The flow's state is spent either way.
    (void)store_->Save(w, Session{});
    co_return co_await phttp::WriteError(w, "this account is not allowed to use the management console", 403);
  }
  brinmor::auth::Token saved;
  saved.AccessToken = done->first.AccessToken;
  saved.TokenType = "bearer";
  saved.RefreshToken = done->first.RefreshToken;
  saved.Expiry = done->first.Expiry;
  const std::string path = config_.TokenFile;
  // Captures copies so the job on the pool does not depend on this coroutine's frame; the file is
  // written there to keep the event loop free.
  std::function<Status()> write = [saved, path] { return oidc::SaveTokenToFile(saved, path); };
  if (Status written = co_await BlockingPool::Default().Run(r.Context(), std::move(write)); !written)
    co_return co_await InternalError(w, written.error(), "oidc callback: failed to save token to file", r);
  // Starts empty, which drops the state and verifier, so the same callback cannot complete again
  // with the new session.
  Session session;
  session.Subject = who.Subject;
  session.Email = who.Email;
  if (Status recorded = store_->Save(w, session); !recorded)
    co_return co_await InternalError(w, recorded.error(), "oidc callback: failed to save the session", r);
  co_await phttp::Redirect(w, r, options_.HomePath, 307);
}

asio::awaitable<void> OIDCHandler::ServeGated(phttp::HandlerPtr next, phttp::ResponseWriter& w, phttp::Request& r) {
  // The session first: a browser that never signed in costs no file read.
  const Session session = store_->Load(r);
  // The list is consulted on each request, so a session whose account is not in options_.Allowed
  // goes back to login. A session fresh from ServeAuthStart holds a state but no subject and is
  // turned back too.
  if (session.Subject.empty() || !Admits(session.Subject, session.Email))
    co_return co_await phttp::Redirect(w, r, options_.LoginPath, 307);
  const plog::Logger logger = plog::FromContext(r.Context());
  const std::string path = config_.TokenFile;
  std::function<Result<brinmor::auth::Token>()> read = [path] { return oidc::ResolveTokenFromFile(path); };
  // A session does not replace the token file: if that is removed after sign-in, the user has to
  // sign in again.
  Result<brinmor::auth::Token> token = co_await BlockingPool::Default().Run(r.Context(), std::move(read));
  if (!token) {
    logger.Warn()
        .Err(token.error())
        .Str("remote_addr", r.RemoteAddr)
        .Str("path", r.URL.Path)
        .Msg("authMiddleware: missing or unreadable token, redirecting to login");
    co_return co_await phttp::Redirect(w, r, options_.LoginPath, 307);
  }
  if (token->AccessToken.UnmaskedString().empty()) {
    logger.Warn()
        .Str("remote_addr", r.RemoteAddr)
        .Str("path", r.URL.Path)
        .Msg("authMiddleware: empty access token, redirecting to login");
    co_return co_await phttp::Redirect(w, r, options_.LoginPath, 307);
  }
  co_await next->ServeHTTP(w, r);
}

// The result cannot serve yet: SetLoginCookieStore and SetLoginProvider still have to be called on
// it. make_shared gives shared_from_this the owner it needs.
Result<std::shared_ptr<OIDCHandler>> NewOIDCHandler(const phttp::URL& base_url, HandlerOptions options,
                                                    const oidc::ClientConfig& config, oidc::ClientOptions client_options) {
  Result<oidc::ClientPtr> client = NewClient(config, std::move(client_options));
  if (!client) return Errorf("failed to create new oidc client %w", client.error());
  return std::make_shared<OIDCHandler>(base_url, std::move(options), config, std::move(*client));
}

bool IsLocalhost(std::string_view host) {
  std::string name(host);
  if (Result<platform::net::HostPort> split = platform::net::SplitHostPort(host)) {
    name = split->Host;
  } else if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (EqualFold(name, "localhost")) return true;
  Result<platform::net::IP> ip = platform::net::IP::Parse(name);
  return ip && ip->IsLoopback();
}

}  // namespace brinmor::agent::management::auth
