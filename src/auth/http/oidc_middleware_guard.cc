/*
 * Decides for each request whether it may reach the wrapped handler. ServeGuarded first lets the
 * sign-in routes and, if enabled, requests with an Authorization header through. For the rest it
 * reads the session from cookies, renews the tokens when NeedsRefresh says so, validates the ID
 * token and passes on a request whose context carries the principal. A step that fails ends in a
 * redirect to the login. Renewed cookies are written before the wrapped handler runs, because they
 * travel in the response headers.
 */
#include <functional>
#include <optional>

#include "auth/http/oidc_middleware_handler.h"
#include "auth/http/oidc_middleware_state.h"
#include "auth/oidc/token_file.h"
#include "auth/token.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::auth::http::oidc_middleware {

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace jose = platform::jose;
namespace plog = platform::log;
using WallTime = std::chrono::system_clock::time_point;
using internal::StatePtr;

namespace {

using internal::IDTokenExpired;
using internal::ReadCookie;
using internal::RedirectToLogin;
using internal::SaveTokenToCookies;
using internal::WithPrincipal;

// Called without a null check, because NewHandler puts the system clock in place of a missing one.
WallTime Now(const Handler::State& s) { return s.Config.Now(); }

// The lambda captures a view of the key, not a copy, so the text must outlive its use; the caller
// here passes a literal.
void AddLogBool(const phttp::Request& r, std::string_view key, bool value) {
  plog::UpdateContextLogger(r.Context(), [key, value](const plog::Logger& l) { return l.With().Bool(key, value).Logger(); });
}

void AddLogText(const phttp::Request& r, std::string_view key, std::string_view value) {
  plog::UpdateContextLogger(r.Context(), [key, value](const plog::Logger& l) { return l.With().Str(key, value).Logger(); });
}

struct Session {
  std::string Access;
  std::string Refresh;
  std::optional<WallTime> Expiry;  // none: missing or not RFC 3339
  std::string IdToken;
  bool Complete = false;           // access token and expiry both there
};

// A cookie that cannot be read leaves its member empty instead of failing the request, so missing
// and unreadable cookies are handled alike by the checks that follow.
Session ReadSession(const Handler::State& s, const phttp::Request& r) {
  Session out;
  auto access = ReadCookie(s, r, s.Config.TokenCookie, true);
  auto refresh = ReadCookie(s, r, s.Config.RefreshCookie, true);
  // The last argument is false for the expiry and true for the tokens. The state cookie, written
  // with WriteSealed, is read with true as well, so the flag must match how a cookie was written.
  auto expiry = ReadCookie(s, r, s.Config.TokenExpiryCookie, false);
  auto id_token = ReadCookie(s, r, s.Config.IDTokenCookie, true);
  if (refresh) out.Refresh = *refresh;
  if (id_token) out.IdToken = *id_token;
  if (expiry) {
    if (auto t = auth::oidc::ParseRFC3339(*expiry)) out.Expiry = *t;
  }
  if (access) out.Access = *access;
  out.Complete = !out.Access.empty() && out.Expiry.has_value();
  return out;
}

// Whether the session's tokens must be renewed before the request goes on. The zero expiry (the
// provider named none) never runs out by time.
bool NeedsRefresh(const Handler::State& s, const Session& session, WallTime now) {
  // This test must stay first: the next line dereferences Expiry, which a complete session is sure
  // to have.
  if (!session.Complete) return true;
  // With a window of 5 minutes and an expiry of 12:00, 11:54 leaves 6 minutes and passes, while
  // 11:55 leaves 5 and refreshes. A past expiry gives a negative span and refreshes too. Without
  // the zero test, an unnamed expiry would count as 1970 and refresh on each request.
  if (*session.Expiry != WallTime{} && *session.Expiry - now <= s.Config.RefreshWindow.Chrono()) return true;
  // A session whose ID token has run out is renewed while it still holds a refresh token.
  return !session.Refresh.empty() && IDTokenExpired(session.IdToken, now);
}

// The state and the next handler are taken by value so that the coroutine frame keeps them alive
// across suspensions; w and r are references and must outlive the call.
asio::awaitable<void> ServeGuarded(StatePtr s, phttp::HandlerPtr next, phttp::ResponseWriter& w, phttp::Request& r) {
  const std::string& path = r.URL.Path;
  const auto& cfg = s->Config;
  // Guarding the login path would redirect it to itself without end. The callback path is empty
  // when the redirect URI did not parse, and must then match nothing.
  if (path == cfg.LoginPath || (!s->CallbackPath.empty() && path == s->CallbackPath) ||
      (!cfg.LogoutPath.empty() && path == cfg.LogoutPath))
    co_return co_await next->ServeHTTP(w, r);
  if (s->Options.BearerPassthrough && !r.Header.Get("Authorization").empty()) co_return co_await next->ServeHTTP(w, r);

  Session session = ReadSession(*s, r);
  // Without a refresh token, a session that lacks a part cannot be mended.
  if (!session.Complete && session.Refresh.empty()) co_return co_await RedirectToLogin(s, w, r);
  plog::Logger logger = plog::FromContext(r.Context());
  std::string id_token = session.IdToken;
  if (NeedsRefresh(*s, session, Now(*s))) {
    // Just one case arrives here without a refresh token: a complete session whose access token is
    // inside the refresh window. Incomplete ones left above, and the ID token test requires a
    // refresh token.
    if (session.Refresh.empty()) {
      logger.Error().Err(Error("the session holds no refresh token")).Msg("Failed to refresh token");
      co_return co_await RedirectToLogin(s, w, r);
    }
    auto renewed = co_await s->Client->RefreshToken(r.Context(), session.Refresh);
    if (!renewed) {
      logger.Error().Err(renewed.error()).Msg("Failed to refresh token");
      co_return co_await RedirectToLogin(s, w, r);
    }
    // Without a new refresh token the one presented stays in force (RFC 6749 section 6).
    if (renewed->RefreshToken.UnmaskedString().empty()) renewed->RefreshToken = auth::Secret(session.Refresh);
    if (auto saved = SaveTokenToCookies(*s, w, *renewed); !saved) {
      logger.Error().Err(saved.error()).Msg("Failed to save refreshed token");
      co_return co_await RedirectToLogin(s, w, r);
    }
    AddLogBool(r, "token_refreshed", true);
    // A provider may leave the ID token out of a refresh answer; the one from the cookie then goes
    // on to validation below.
    if (!renewed->IDToken.UnmaskedString().empty()) id_token = renewed->IDToken.UnmaskedString();
  }
  AddLogText(r, "auth_source", "oidc_session");

  if (id_token.empty()) co_return co_await RedirectToLogin(s, w, r);
  std::vector<std::string> audiences{s->ClientId};
  // This runs whether or not the tokens were just renewed, so a session with an unexpired access
  // token still needs an ID token issued for this client.
  auto claims = co_await s->Client->ValidateToken(r.Context(), id_token, std::move(audiences));
  if (!claims) {
    logger.Debug().Err(claims.error()).Msg("unable to validate oidc id token for principal extraction");
    co_return co_await RedirectToLogin(s, w, r);
  }
  // The new request lives in this coroutine's frame, and awaiting the next handler keeps it alive
  // until that handler is done.
  phttp::Request inner = r.WithContext(WithPrincipal(r.Context(), *claims, id_token));
  co_await next->ServeHTTP(w, inner);
}

}  // namespace

// The bound callable holds its own references to the state and to next, so it may outlive this
// Handler.
phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  return phttp::MakeHandler(std::bind_front(&ServeGuarded, state_, std::move(next)));
}

// Binds a copy of the Handler rather than this pointer, so the middleware stays usable after the
// original is destroyed; both share one state.
common::httpserver::Middleware Handler::Middleware() const { return std::bind_front(&Handler::Wrap, Handler(*this)); }

}  // namespace brinmor::auth::http::oidc_middleware
