/*
 * Runs the sign-in round trip and builds the handler that serves it. NewHandler checks the secret,
 * fills in defaults and freezes everything into one shared state, which the route handlers hold by
 * reference count. ServeAuthStart stores state, code verifier and nonce in the state cookie and
 * redirects to the provider. ServeCallback reads them back, compares the state, redeems the code,
 * checks the nonce and then saves the session cookies. Logout clears them.
 */
#include "auth/http/oidc_middleware_handler.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <functional>
#include <optional>

#include "auth/http/oidc_middleware_state.h"
#include "platform/base/format.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::auth::http::oidc_middleware {

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace plog = platform::log;
using internal::StatePtr;

namespace {

using internal::ClearAllCookies;
using internal::ReadCookie;
using internal::SaveTokenToCookies;
using internal::WriteSealed;

constexpr size_t kMinSecret = 32;

// Fills just the settings left empty, so a configured lifetime of zero counts as unset and gets
// the default. Unless insecure cookies are allowed, Secure is forced on even if the configuration
// says false.
void ApplyDefaults(CookieConfig& c, bool allow_insecure, std::string_view name, Duration lifetime) {
  if (c.Name.empty()) c.Name = name;
  if (c.Path.empty()) c.Path = "/";
  if (c.MaxAge == Duration()) c.MaxAge = lifetime;
  if (!allow_insecure) c.Secure = true;
}

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> NewLoginState() {
  std::array<unsigned char, 16> bytes;
  // RAND_bytes returns 1 on success. After any other result the buffer cannot be relied on to be
  // unpredictable, so the login is refused.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error("no random bytes for a login state");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half comes first: byte 0xA7 gives index 10, "a", then index 7, "7". The unsigned
    // type keeps the shifted index within 0 to 15.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// What the state cookie keeps between the start and the callback.
struct LoginState {
  // Each value has its own use at the callback: State is compared with the query parameter,
  // CodeVerifier goes into the code exchange, and Nonce into the ID token check.
  std::string State;
  std::string CodeVerifier;
  std::string Nonce;
};

// A space separates the parts, so State and CodeVerifier must not contain one. Nonce is read as
// the rest of the text.
std::string EncodeLoginState(const LoginState& s) { return s.State + " " + s.CodeVerifier + " " + s.Nonce; }

std::optional<LoginState> DecodeLoginState(std::string_view text) {
  const size_t a = text.find(' ');
  // For "ab cd ef", a is 2 and b is 5, giving "ab", "cd" and "ef". If the first space is missing,
  // b takes npos as well, so the single test below covers both cases.
  const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  LoginState s{std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1)),
               std::string(text.substr(b + 1))};
  // Two spaces in a row produce an empty part, which is refused like a missing one.
  if (s.State.empty() || s.CodeVerifier.empty() || s.Nonce.empty()) return std::nullopt;
  return s;
}

// CRYPTO_memcmp takes the same time wherever the texts differ, so timing does not tell how much of
// a guess was right. It needs equal lengths, hence the size test first.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The cause goes to the log alone, while the browser gets the general answer text. An empty Error
// means there is no cause to attach. The texts are taken by value so that they live in the
// coroutine frame.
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
  auto flow = co_await s->Client->AuthorizationCodeRedirectFlow(r.Context(), *state, s->Config.Scopes.value_or(std::vector<std::string>{}),
                                                                s->Config.RedirectURI);
  if (!flow)
    co_return co_await Fail(w, r, flow.error(), "Failed to create authorization URL", "Failed to start authentication",
                            500);
  // The values come from the flow that produced the URL, because the callback has to match what
  // the provider was sent.
  const LoginState login{flow->State, flow->CodeVerifier, flow->Nonce};
  // The cookie must be added before the redirect is written, since it travels in that response's
  // headers.
  if (auto saved = WriteSealed(*s, w, s->Config.StateCookie, EncodeLoginState(login)); !saved)
    co_return co_await Fail(w, r, saved.error(), "Failed to generate auth state", "Failed to start authentication", 500);
  co_await phttp::Redirect(w, r, flow->URL, 302);
}

asio::awaitable<void> ServeCallback(StatePtr s, phttp::ResponseWriter& w, phttp::Request& r) {
  const std::string code = r.QueryValue("code");
  // A provider that refuses the login sends an error parameter instead of a code, so such an
  // answer ends here with 400.
  if (code.empty()) co_return co_await Fail(w, r, Error(), "Missing code in callback", "Missing code", 400);
  const std::string state = r.QueryValue("state");
  if (state.empty()) co_return co_await Fail(w, r, Error(), "Missing state in callback", "Missing state", 400);
  auto cookie = ReadCookie(*s, r, s->Config.StateCookie, true);
  std::optional<LoginState> login;
  if (cookie) login = DecodeLoginState(*cookie);
  if (!login) {
    // A cookie that was read but did not decode has no error of its own, so the log entry carries
    // no cause.
    Error cause = cookie ? Error() : cookie.error();
    co_return co_await Fail(w, r, cause, "Missing or invalid state cookie", "Invalid state cookie", 400);
  }
  // Ties the callback to the browser that began the login, before the code is spent. A mismatch
  // returns before the state cookie is deleted, so a stray callback leaves a pending login usable.
  if (!SameText(state, login->State))
    co_return co_await Fail(w, r, Error(), "Invalid state in callback", "Invalid state", 400);

  (void)s->Config.StateCookie.Delete(w);
  // The state cookie's removal is already among the headers, so a failure from here on means
  // starting the login again.
  auto t = co_await s->Client->AuthorizationCodeToken(r.Context(), code, s->Config.RedirectURI, login->CodeVerifier);
  if (!t) co_return co_await Fail(w, r, t.error(), "Token exchange failed", "Token exchange failed", 500);
  // The nonce ties the ID token to the login this browser started.
  auto checked = co_await s->Client->ValidateIDToken(r.Context(), t->IDToken.UnmaskedString(), login->Nonce);
  if (!checked) co_return co_await Fail(w, r, checked.error(), "Invalid ID token in callback", "Token exchange failed", 500);
  // Saving comes last, so session cookies are written just for tokens whose ID token passed the
  // nonce check.
  if (auto saved = SaveTokenToCookies(*s, w, *t); !saved)
    co_return co_await Fail(w, r, saved.error(), "Failed to save session cookies", "Token exchange failed", 500);
  co_await phttp::Redirect(w, r, "/", 302);
}

// Reads no cookie, so it also works when the session has expired or is damaged; the guard lets
// this path through for the same reason.
asio::awaitable<void> ServeLogout(StatePtr s, phttp::ResponseWriter& w, phttp::Request& r) {
  ClearAllCookies(*s, w);
  co_await phttp::Redirect(w, r, "/", 302);
}

}  // namespace

// These references point into the shared state and stay valid as long as something still holds it.
const std::string& Handler::LoginPath() const { return state_->Config.LoginPath; }
const std::string& Handler::CallbackPath() const { return state_->CallbackPath; }
const std::string& Handler::LogoutPath() const { return state_->Config.LogoutPath; }

phttp::HandlerPtr Handler::AuthStart() const { return phttp::MakeHandler(std::bind_front(&ServeAuthStart, state_)); }
phttp::HandlerPtr Handler::Callback() const { return phttp::MakeHandler(std::bind_front(&ServeCallback, state_)); }
phttp::HandlerPtr Handler::Logout() const { return phttp::MakeHandler(std::bind_front(&ServeLogout, state_)); }

Result<std::unique_ptr<Handler>> NewHandler(auth::oidc::ClientPtr client, OIDCConfig config, Options options) {
  const std::string secret = config.CookieSecret.UnmaskedString();
  // The length is counted in bytes. An empty secret is let through on purpose, as it asks for a
  // random key.
  if (!secret.empty() && secret.size() < kMinSecret)
    return Errorf("oidc auth: cookie-secret must be at least %d bytes", static_cast<int>(kMinSecret));
  BRINMOR_TRY_ASSIGN(auto sealer, Sealer::New(secret));
  if (!config.Now) config.Now = [] { return std::chrono::system_clock::now(); };
  if (config.LoginPath.empty()) config.LoginPath = "/login";
  if (config.LogoutPath.empty()) config.LogoutPath = "/logout";
  const bool insecure = config.AllowInsecureCookies;
  ApplyDefaults(config.TokenCookie, insecure, "oidc_token", Hour);
  ApplyDefaults(config.StateCookie, insecure, "oidc_state", 5 * Minute);
  // The refresh cookie is meant to outlast the others. By these defaults, a browser returning
  // after two hours has lost its access token and expiry but still holds the refresh token, so the
  // guard renews the session instead of asking for a login.
  ApplyDefaults(config.RefreshCookie, insecure, "oidc_refresh", 24 * Hour);
  ApplyDefaults(config.TokenExpiryCookie, insecure, "oidc_expires_in", Hour);
  ApplyDefaults(config.IDTokenCookie, insecure, "oidc_id_token", Hour);
  std::string callback_path;
  // A redirect URI that does not parse is no error here; the path stays empty and the guard then
  // exempts no callback path.
  if (auto u = phttp::URL::Parse(config.RedirectURI)) callback_path = u->Path;
  // The ID has to be read before client is moved into the state below.
  std::string client_id = client ? client->ClientID() : std::string();
  // The state is const once built, so defaults must be in place by now; the handlers then share it
  // without a lock.
  auto state = std::make_shared<const Handler::State>(Handler::State{std::move(client), std::move(config),
                                                                     std::move(callback_path), std::move(client_id),
                                                                     options, std::move(sealer)});
  return std::make_unique<Handler>(std::move(state));
}

// Default options leave BearerPassthrough off, so an Authorization header does not exempt a
// request from the session check.
Result<std::unique_ptr<Handler>> NewHandler(auth::oidc::ClientPtr client, OIDCConfig config) {
  return NewHandler(std::move(client), std::move(config), Options{});
}

}  // namespace brinmor::auth::http::oidc_middleware
