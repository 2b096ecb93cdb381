#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/util/masked_string.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/cookie.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"

namespace brinmor::auth::http::oidc_middleware {

// One cookie of the login session.
struct CookieConfig {
  std::string Name;  // empty: the cookie's default, such as "oidc_token"
  // Empty: no Domain attribute.
  std::string Domain;
  bool Secure = false;
  std::string Path;
  // Written as whole seconds.
  Duration MaxAge;

  // The cookie holding value (query-escaped), HttpOnly and SameSite=Lax, with this
  // configuration's attributes.
  platform::http::Cookie Cookie(std::string_view value) const;
  // Adds the cookie to the answer.
  Status Set(platform::http::ResponseWriter& w, std::string_view value) const;
  // Removes the cookie from the browser: an empty value with "Max-Age=0".
  Status Delete(platform::http::ResponseWriter& w) const;

  static const platform::record::Record<CookieConfig>& Fields();
};

struct OIDCConfig {
  // Asked for at login; none sends an empty scope.
  std::optional<std::vector<std::string>> Scopes;
  // The callback URL registered with the provider; its path is the callback path.
  std::string RedirectURI;
  CookieConfig TokenCookie;
  CookieConfig StateCookie;
  CookieConfig RefreshCookie;
  CookieConfig TokenExpiryCookie;
  // Accepted, not used.
  CookieConfig RedirectCookie;
  CookieConfig IDTokenCookie;
  // Refresh when the access token expires within this span.
  Duration RefreshWindow;
  // The clock; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  std::string LoginPath;   // the route that starts a sign-in; empty: "/login"
  std::string LogoutPath;  // the route that ends the session; empty: "/logout"
  // When false, every session cookie gets the Secure attribute whatever its own setting.
  bool AllowInsecureCookies = false;
  // Keys the sealing of the cookies that hold tokens and the login state, so that several
  // instances (and a restarted one) read each other's cookies; at least 32 bytes. Empty: a
  // random key of this process, so sessions end when it stops.
  common::util::MaskedString CookieSecret;

  static const platform::record::Record<OIDCConfig>& Fields();
};

}  // namespace brinmor::auth::http::oidc_middleware
