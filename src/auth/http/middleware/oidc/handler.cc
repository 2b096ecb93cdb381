/*
 * Keeps a browser session on an OpenID Connect login whose tokens live in cookies. ServeGuarded
 * stands before the protected handlers: it reads the session, renews tokens that are about to run
 * out, validates the ID token and passes its claims on in the request context, or sends the
 * browser to the login path. ServeAuthStart and ServeCallback are the two halves of a login,
 * joined by a sealed state cookie; the callback writes the session cookies that ServeGuarded later
 * reads. NewHandler fills in the defaults once, and the handlers then share the resulting State
 * read-only.
 */
#include "auth/http/middleware/oidc/handler.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "auth/authctx/authctx.h"
#include "auth/http/middleware/oidc/seal.h"
#include "auth/jwt/claims.h"
#include "auth/oidc/token_file.h"
#include "auth/token/token.h"
#include "platform/base/format.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::auth::http::middleware::oidc {

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace jose = platform::jose;
namespace plog = platform::log;
using WallTime = std::chrono::system_clock::time_point;

// Built by NewHandler and held through a pointer to const, so a change of configuration needs a
// new Handler. callback_path is the path part of RedirectURI, or empty when that does not parse.
struct Handler::State {
  auth::oidc::ClientPtr client;
  OIDCConfig config;
  std::string callback_path;
  std::string client_id;
  Options options;
  Sealer sealer;
};

namespace {

using StatePtr = std::shared_ptr<const Handler::State>;

constexpr size_t kMinSecret = 32;

// Fills the fields left empty or zero, so configured values win. Secure is the exception: unless
// insecure cookies are allowed it is forced on, even over a configured false.
void ApplyDefaults(CookieConfig& c, bool allow_insecure, std::string_view name, Duration lifetime) {
  if (c.Name.empty()) c.Name = name;
  if (c.Path.empty()) c.Path = "/";
  if (c.MaxAge == Duration()) c.MaxAge = lifetime;
  if (!allow_insecure) c.Secure = true;
}

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> NewLoginState() {
  std::array<unsigned char, 16> bytes;
  // RAND_bytes returns 1 only on success; after any other answer the array must not be used, so no
  // state is made.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error("no random bytes for a login state");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half goes first: the byte 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// What the state cookie keeps between the start and the callback.
struct LoginState {
  std::string State;
  std::string CodeVerifier;
  std::string Nonce;
};

// The space is the separator, so State and CodeVerifier must not contain one; DecodeLoginState
// splits at the first two.
std::string EncodeLoginState(const LoginState& s) { return s.State + " " + s.CodeVerifier + " " + s.Nonce; }

std::optional<LoginState> DecodeLoginState(std::string_view text) {
  const size_t a = text.find(' ');
  // Without a first space, npos is passed on as it stands: a + 1 would wrap to 0 and search again
  // from the front.
  const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  LoginState s{std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1)),
               std::string(text.substr(b + 1))};
  // Two spaces in a row, as in "ab  ef", give an empty verifier and are refused here, so a decoded
  // login has three non-empty parts.
  if (s.State.empty() || s.CodeVerifier.empty() || s.Nonce.empty()) return std::nullopt;
  return s;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the first difference lies, so timing does not tell how
// much of a guess was right.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

WallTime Now(const Handler::State& s) { return s.config.Now(); }

// The first cookie of the name, unescaped, and opened when it is sealed. An empty value (as a
// browser may keep after a deletion) reads as empty.
Result<std::string> ReadCookie(const Handler::State& s, const phttp::Request& r, const CookieConfig& c, bool sealed) {
  if (c.Name.empty()) return Error(phttp::ErrNoCookie);
  BRINMOR_TRY_ASSIGN(auto raw, phttp::CookieValue(r.Header, c.Name));
  BRINMOR_TRY_ASSIGN(auto value, phttp::QueryUnescape(raw));
  if (!sealed || value.empty()) return value;
  // The cookie's name goes in with the value, as it does in WriteSealed; the two calls must keep
  // passing the same name.
  return s.sealer.Open(c.Name, value);
}

Status WriteSealed(const Handler::State& s, phttp::ResponseWriter& w, const CookieConfig& c, std::string_view value) {
  BRINMOR_TRY_ASSIGN(auto sealed, s.sealer.Seal(c.Name, value));
  return c.Set(w, sealed);
}

// The token's cookies: the expiry in RFC 3339 with whole seconds, the ID token only when the
// answer carried one.
Status SaveTokenToCookies(const Handler::State& s, phttp::ResponseWriter& w, const token::Token& t) {
  // The first failure returns at once, when earlier cookies may already be on the response, so a
  // caller cannot take an error to mean that nothing was written.
  const auto& cfg = s.config;
  BRINMOR_TRY(WriteSealed(s, w, cfg.TokenCookie, t.AccessToken.UnmaskedString()));
  BRINMOR_TRY(WriteSealed(s, w, cfg.RefreshCookie, t.RefreshToken.UnmaskedString()));
  // Rounding down keeps the stored time from being later than the real expiry: 12:00:00.9 is
  // stored as 12:00:00.
  const WallTime expiry = std::chrono::floor<std::chrono::seconds>(t.Expiry);
  BRINMOR_TRY(cfg.TokenExpiryCookie.Set(w, auth::oidc::FormatRFC3339(expiry)));
  if (!t.IDToken.UnmaskedString().empty()) BRINMOR_TRY(WriteSealed(s, w, cfg.IDTokenCookie, t.IDToken.UnmaskedString()));
  return {};
}

void ClearAllCookies(const Handler::State& s, phttp::ResponseWriter& w) {
  const auto& cfg = s.config;
  // The state cookie is left out, so a login under way in another tab survives a logout or a
  // redirect to login.
  for (const CookieConfig* c : {&cfg.TokenCookie, &cfg.RefreshCookie, &cfg.TokenExpiryCookie, &cfg.IDTokenCookie})
    (void)c->Delete(w);
}

// A 303 makes the browser fetch the login path with GET even when the request was a POST. The
// cookies are cleared first because the deletions travel in the headers of the redirect.
asio::awaitable<void> RedirectToLogin(StatePtr s, phttp::ResponseWriter& w, phttp::Request& r) {
  ClearAllCookies(*s, w);
  co_await phttp::Redirect(w, r, s->config.LoginPath, 303);
}

// The ID token's "exp" as it stands, before any check: only to decide whether to refresh.
bool IDTokenExpired(std::string_view id_token, WallTime now) {
  // An empty token counts as expired, so that NeedsRefresh asks for a new one. A token that cannot
  // be read or has no numeric "exp" counts as not expired; ValidateToken in ServeGuarded decides
  // about it.
  if (id_token.empty()) return true;
  auto claims = auth::jwt::ClaimsMapFromToken(id_token);
  if (!claims || !claims->is_object()) return false;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return false;
  return WallTime(std::chrono::seconds(exp->get<int64_t>())) <= now;
}

void AddLogBool(const phttp::Request& r, std::string_view key, bool value) {
  plog::UpdateContextLogger(r.Context(), [key, value](const plog::Logger& l) { return l.With().Bool(key, value).Logger(); });
}

void AddLogText(const phttp::Request& r, std::string_view key, std::string_view value) {
  plog::UpdateContextLogger(r.Context(), [key, value](const plog::Logger& l) { return l.With().Str(key, value).Logger(); });
}

// The context with the ID token's subject, registered claims and other claims.
Context WithPrincipal(Context ctx, const jose::ValidatedClaimsPtr& claims, std::string_view id_token) {
  const auto& registered = claims->RegisteredClaims;
  if (!registered.Subject.empty()) {
    ctx = authctx::ContextWithAuthenticatedPrincipal(ctx, registered.Subject);
    ctx = authctx::ContextWithAuthenticatedRegisteredClaims(ctx, registered);
  }
  // The client's validator keeps only the nonce as its own record; the claims of the principal
  // are the whole payload.
  auto without_nonce = std::make_shared<jose::ValidatedClaims>(*claims);
  // Cleared on the copy, so that the claims object the caller passed in keeps its own record.
  without_nonce->CustomClaims = nullptr;
  auto custom = auth::jwt::ResolveCustomClaimsMap(without_nonce, id_token);
  if (custom && *custom && (*custom)->is_object() && !(*custom)->empty())
    ctx = authctx::ContextWithAuthenticatedCustomClaims(ctx, std::move(**custom));
  return ctx;
}

struct Session {
  std::string access;
  std::string refresh;
  std::optional<WallTime> expiry;  // none: missing or not RFC 3339
  std::string id_token;
  bool complete = false;           // access token and expiry both there
};

// A cookie that is missing or does not open leaves its field empty and raises no error, so
// ServeGuarded treats both cases alike.
Session ReadSession(const Handler::State& s, const phttp::Request& r) {
  Session out;
  auto access = ReadCookie(s, r, s.config.TokenCookie, true);
  auto refresh = ReadCookie(s, r, s.config.RefreshCookie, true);
  auto expiry = ReadCookie(s, r, s.config.TokenExpiryCookie, false);
  auto id_token = ReadCookie(s, r, s.config.IDTokenCookie, true);
  if (refresh) out.refresh = *refresh;
  if (id_token) out.id_token = *id_token;
  if (expiry) {
    if (auto t = auth::oidc::ParseRFC3339(*expiry)) out.expiry = *t;
  }
  if (access) out.access = *access;
  out.complete = !out.access.empty() && out.expiry.has_value();
  return out;
}

// Whether the session's tokens must be renewed before the request goes on. The zero expiry (the
// provider named none) never runs out by time.
bool NeedsRefresh(const Handler::State& s, const Session& session, WallTime now) {
  // Has to come first: the next line dereferences expiry, which only a complete session is sure to
  // have.
  if (!session.complete) return true;
  // With a RefreshWindow of 5 minutes, a token with 4 minutes left is renewed and one with 6 is
  // not. An expiry in the past gives a negative difference and is renewed too.
  if (*session.expiry != WallTime{} && *session.expiry - now <= s.config.RefreshWindow.Chrono()) return true;
  // A session whose ID token has run out is renewed while it still holds a refresh token.
  return !session.refresh.empty() && IDTokenExpired(session.id_token, now);
}

asio::awaitable<void> ServeGuarded(StatePtr s, phttp::HandlerPtr next, phttp::ResponseWriter& w, phttp::Request& r) {
  const std::string& path = r.URL.Path;
  const auto& cfg = s->config;
  // These paths must pass without a session, or the redirect to the login path would meet this
  // check again and loop.
  if (path == cfg.LoginPath || (!s->callback_path.empty() && path == s->callback_path) ||
      (!cfg.LogoutPath.empty() && path == cfg.LogoutPath))
    co_return co_await next->ServeHTTP(w, r);
  // Only the presence of the header is looked at; checking the token in it is left to the handlers
  // behind this one.
  if (s->options.BearerPassthrough && !r.Header.Get("Authorization").empty()) co_return co_await next->ServeHTTP(w, r);

  Session session = ReadSession(*s, r);
  // Without a refresh token, a session that lacks a part cannot be mended.
  if (!session.complete && session.refresh.empty()) co_return co_await RedirectToLogin(s, w, r);
  plog::Logger logger = plog::FromContext(r.Context());
  std::string id_token = session.id_token;
  if (NeedsRefresh(*s, session, Now(*s))) {
    // Reached by a complete session whose access token is about to run out; an incomplete one
    // without a refresh token was turned away above.
    if (session.refresh.empty()) {
      logger.Error().Err(Error("the session holds no refresh token")).Msg("Failed to refresh token");
      co_return co_await RedirectToLogin(s, w, r);
    }
    auto renewed = co_await s->client->RefreshToken(r.Context(), session.refresh);
    if (!renewed) {
      logger.Error().Err(renewed.error()).Msg("Failed to refresh token");
      co_return co_await RedirectToLogin(s, w, r);
    }
    // Without a new refresh token the one presented stays in force (RFC 6749 section 6).
    if (renewed->RefreshToken.UnmaskedString().empty()) renewed->RefreshToken = token::Secret(session.refresh);
    // Saved before next runs, since next may send the headers. If the provider replaced the
    // refresh token, the one in the browser's cookie may no longer work.
    if (auto saved = SaveTokenToCookies(*s, w, *renewed); !saved) {
      logger.Error().Err(saved.error()).Msg("Failed to save refreshed token");
      co_return co_await RedirectToLogin(s, w, r);
    }
    AddLogBool(r, "token_refreshed", true);
    // An answer without an ID token leaves the session's old one in use, and that still has to
    // pass ValidateToken below.
    if (!renewed->IDToken.UnmaskedString().empty()) id_token = renewed->IDToken.UnmaskedString();
  }
  AddLogText(r, "auth_source", "oidc_session");

  // A complete session can get here with no ID token: when its expiry lies outside the window and
  // it has no refresh token, NeedsRefresh returns false.
  if (id_token.empty()) co_return co_await RedirectToLogin(s, w, r);
  std::vector<std::string> audiences{s->client_id};
  auto claims = co_await s->client->ValidateToken(r.Context(), id_token, std::move(audiences));
  // The redirect also clears the cookies, so the browser does not come back with the same rejected
  // token.
  if (!claims) {
    logger.Debug().Err(claims.error()).Msg("unable to validate oidc id token for principal extraction");
    co_return co_await RedirectToLogin(s, w, r);
  }
  phttp::Request inner = r.WithContext(WithPrincipal(r.Context(), *claims, id_token));
  co_await next->ServeHTTP(w, inner);
}

// err may be empty, and then the message is logged alone. The cause goes to the log and the
// browser gets only answer, so callers must keep details out of that text.
asio::awaitable<void> Fail(phttp::ResponseWriter& w, phttp::Request& r, Error err, std::string log_message,
                           std::string answer, int code) {
  auto event = plog::FromContext(r.Context()).Error();
  if (err) event.Err(err);
  event.Msg(log_message);
  co_await phttp::WriteError(w, std::move(answer), code);
}

asio::awaitable<void> ServeAuthStart(StatePtr s, phttp::ResponseWriter& w, phttp::Request& r) {
  auto state = NewLoginState();
  if (!state)
    co_return co_await Fail(w, r, state.error(), "Failed to generate auth state", "Failed to start authentication", 500);
  auto flow = co_await s->client->AuthorizationCodeRedirectFlow(r.Context(), *state, s->config.Scopes,
                                                                s->config.RedirectURI);
  if (!flow)
    co_return co_await Fail(w, r, flow.error(), "Failed to create authorization URL", "Failed to start authentication",
                            500);
  const LoginState login{flow->State, flow->CodeVerifier, flow->Nonce};
  // Has to precede the redirect, whose headers carry the cookie; without it ServeCallback would
  // answer 400.
  if (auto saved = WriteSealed(*s, w, s->config.StateCookie, EncodeLoginState(login)); !saved)
    co_return co_await Fail(w, r, saved.error(), "Failed to generate auth state", "Failed to start authentication", 500);
  co_await phttp::Redirect(w, r, flow->URL, 302);
}

asio::awaitable<void> ServeCallback(StatePtr s, phttp::ResponseWriter& w, phttp::Request& r) {
  // The provider is called only after the state in the query has matched the one in the cookie,
  // which ties the callback to a login begun in this browser.
  const std::string code = r.QueryValue("code");
  if (code.empty()) co_return co_await Fail(w, r, Error(), "Missing code in callback", "Missing code", 400);
  const std::string state = r.QueryValue("state");
  if (state.empty()) co_return co_await Fail(w, r, Error(), "Missing state in callback", "Missing state", 400);
  auto cookie = ReadCookie(*s, r, s->config.StateCookie, true);
  std::optional<LoginState> login;
  if (cookie) login = DecodeLoginState(*cookie);
  if (!login) {
    // error() is read only when the read failed; a cookie that opened but did not decode gives an
    // empty Error, which Fail leaves out of the log.
    Error cause = cookie ? Error() : cookie.error();
    co_return co_await Fail(w, r, cause, "Missing or invalid state cookie", "Invalid state cookie", 400);
  }
  if (!SameText(state, login->State))
    co_return co_await Fail(w, r, Error(), "Invalid state in callback", "Invalid state", 400);

  (void)s->config.StateCookie.Delete(w);
  // The deletion of the state cookie is already on the response here, so a failed exchange also
  // needs a new login. The redirect URI must be the one sent at the start.
  auto t = co_await s->client->AuthorizationCodeToken(r.Context(), code, s->config.RedirectURI, login->CodeVerifier);
  if (!t) co_return co_await Fail(w, r, t.error(), "Token exchange failed", "Token exchange failed", 500);
  // The nonce ties the ID token to the login this browser started.
  auto checked = co_await s->client->ValidateIDToken(r.Context(), t->IDToken.UnmaskedString(), login->Nonce);
  // Checked before anything is saved, so a token that fails here does not become a session cookie.
  if (!checked) co_return co_await Fail(w, r, checked.error(), "Invalid ID token in callback", "Token exchange failed", 500);
  if (auto saved = SaveTokenToCookies(*s, w, *t); !saved)
    co_return co_await Fail(w, r, saved.error(), "Failed to save session cookies", "Token exchange failed", 500);
  co_await phttp::Redirect(w, r, "/", 302);
}

// Ends the session in this browser only: the client is not called, so the provider is not told.
asio::awaitable<void> ServeLogout(StatePtr s, phttp::ResponseWriter& w, phttp::Request& r) {
  ClearAllCookies(*s, w);
  co_await phttp::Redirect(w, r, "/", 302);
}

}  // namespace

// AuthStart, Callback and Logout belong at these three paths, as they are the ones ServeGuarded
// lets through without a session.
const std::string& Handler::LoginPath() const { return state_->config.LoginPath; }
const std::string& Handler::CallbackPath() const { return state_->callback_path; }
const std::string& Handler::LogoutPath() const { return state_->config.LogoutPath; }

// bind_front copies the shared pointer, so a mounted handler keeps the State alive after the
// Handler is gone.
phttp::HandlerPtr Handler::AuthStart() const { return phttp::MakeHandler(std::bind_front(&ServeAuthStart, state_)); }
phttp::HandlerPtr Handler::Callback() const { return phttp::MakeHandler(std::bind_front(&ServeCallback, state_)); }
phttp::HandlerPtr Handler::Logout() const { return phttp::MakeHandler(std::bind_front(&ServeLogout, state_)); }

phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  return phttp::MakeHandler(std::bind_front(&ServeGuarded, state_, std::move(next)));
}

net::http::Middleware Handler::Middleware() const { return std::bind_front(&Handler::Wrap, Handler(*this)); }

Result<std::unique_ptr<Handler>> NewHandler(auth::oidc::ClientPtr client, OIDCConfig config, Options options) {
  const std::string secret = config.CookieSecret.UnmaskedString();
  // A secret of 31 bytes is refused and one of 32 is accepted; the length test applies only when a
  // secret is set.
  if (!secret.empty() && secret.size() < kMinSecret)
    return Errorf("oidc auth: cookie-secret must be at least %d bytes", static_cast<int>(kMinSecret));
  BRINMOR_TRY_ASSIGN(auto sealer, Sealer::New(secret));
  if (!config.Now) config.Now = [] { return std::chrono::system_clock::now(); };
  if (config.LoginPath.empty()) config.LoginPath = "/login";
  if (config.LogoutPath.empty()) config.LogoutPath = "/logout";
  const bool insecure = config.AllowInsecureCookies;
  // The five names must differ, or one cookie would overwrite another. The default life of the
  // state cookie, 5 minutes, is the time a user has to finish a login.
  ApplyDefaults(config.TokenCookie, insecure, "oidc_token", Hour);
  ApplyDefaults(config.StateCookie, insecure, "oidc_state", 5 * Minute);
  ApplyDefaults(config.RefreshCookie, insecure, "oidc_refresh", 24 * Hour);
  ApplyDefaults(config.TokenExpiryCookie, insecure, "oidc_expires_in", Hour);
  ApplyDefaults(config.IDTokenCookie, insecure, "oidc_id_token", Hour);
  std::string callback_path;
  // A URI whose path is /oidc/callback yields just that, without host or query. One that does not
  // parse leaves the path empty, and ServeGuarded then exempts no callback.
  if (auto u = phttp::URL::Parse(config.RedirectURI)) callback_path = u->Path;
  // Read before client is moved into the State below; a null client gives an empty id.
  std::string client_id = client ? client->ClientID() : std::string();
  auto state = std::make_shared<const Handler::State>(Handler::State{std::move(client), std::move(config),
                                                                     std::move(callback_path), std::move(client_id),
                                                                     options, std::move(sealer)});
  return std::make_unique<Handler>(std::move(state));
}

Result<std::unique_ptr<Handler>> NewHandler(auth::oidc::ClientPtr client, OIDCConfig config) {
  return NewHandler(std::move(client), std::move(config), Options{});
}

}  // namespace brinmor::auth::http::middleware::oidc
