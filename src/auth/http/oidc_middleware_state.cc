/*
 * Keeps a login session in cookies and ends it by deleting them. Access, refresh and ID tokens
 * pass through the Sealer on their way out, while the expiry is written as plain text, so
 * ReadCookie has to be told which kind it is reading. RedirectToLogin combines the clearing with
 * the redirect.
 */
#include "auth/http/oidc_middleware_state.h"

#include <chrono>

#include "auth/oidc/token_file.h"
#include "platform/http/cookie.h"
#include "platform/http/url.h"

namespace brinmor::auth::http::oidc_middleware::internal {

namespace asio = boost::asio;
namespace phttp = platform::http;
using WallTime = std::chrono::system_clock::time_point;

Result<std::string> ReadCookie(const Handler::State& s, const phttp::Request& r, const CookieConfig& c, bool sealed) {
  if (c.Name.empty()) return Error(phttp::ErrNoCookie);
  BRINMOR_TRY_ASSIGN(auto raw, phttp::CookieValue(r.Header, c.Name));
  BRINMOR_TRY_ASSIGN(auto value, phttp::QueryUnescape(raw));
  // An empty value must return before Open, which refuses anything too short to hold a nonce and a
  // tag; a blanked cookie would otherwise read as an error.
  if (!sealed || value.empty()) return value;
  return s.Sealer.Open(c.Name, value);
}

Status WriteSealed(const Handler::State& s, phttp::ResponseWriter& w, const CookieConfig& c, std::string_view value) {
  // The name sealed in here is the one ReadCookie hands to Open, so renaming a cookie in the
  // settings makes its earlier values unreadable.
  BRINMOR_TRY_ASSIGN(auto sealed, s.Sealer.Seal(c.Name, value));
  return c.Set(w, sealed);
}

Status SaveTokenToCookies(const Handler::State& s, phttp::ResponseWriter& w, const auth::Token& t) {
  const auto& cfg = s.Config;
  BRINMOR_TRY(WriteSealed(s, w, cfg.TokenCookie, t.AccessToken.UnmaskedString()));
  BRINMOR_TRY(WriteSealed(s, w, cfg.RefreshCookie, t.RefreshToken.UnmaskedString()));
  // Rounding down keeps the cookie from naming a later time than the token's own: 12:00:05.9 is
  // stored as 12:00:05.
  const WallTime expiry = std::chrono::floor<std::chrono::seconds>(t.Expiry);
  BRINMOR_TRY(cfg.TokenExpiryCookie.Set(w, auth::oidc::FormatRFC3339(expiry)));
  if (!t.IDToken.UnmaskedString().empty()) BRINMOR_TRY(WriteSealed(s, w, cfg.IDTokenCookie, t.IDToken.UnmaskedString()));
  return {};
}

void ClearAllCookies(const Handler::State& s, phttp::ResponseWriter& w) {
  const auto& cfg = s.Config;
  // Results are dropped so that one failed deletion does not keep the remaining cookies from being
  // deleted.
  for (const CookieConfig* c : {&cfg.TokenCookie, &cfg.RefreshCookie, &cfg.TokenExpiryCookie, &cfg.IDTokenCookie})
    (void)c->Delete(w);
}

asio::awaitable<void> RedirectToLogin(StatePtr s, phttp::ResponseWriter& w, phttp::Request& r) {
  // The deletions travel as response headers, so they have to be set before the redirect writes
  // the response.
  ClearAllCookies(*s, w);
  co_await phttp::Redirect(w, r, s->Config.LoginPath, 303);
}

}  // namespace brinmor::auth::http::oidc_middleware::internal
