#pragma once

// What the handler's routes and its guard share: the settings with their defaults, and the
// session cookies' reading and writing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/http/oidc_middleware_config.h"
#include "auth/http/oidc_middleware_handler.h"
#include "auth/http/oidc_middleware_seal.h"
#include "auth/oidc/client.h"
#include "auth/token.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http::oidc_middleware {

struct Handler::State {
  auth::oidc::ClientPtr Client;  // the provider's client: sign-in, token refresh and ID-token checks
  OIDCConfig Config;             // with the paths, cookies and clock defaulted
  std::string CallbackPath;      // the path of redirect-uri; empty when it does not parse
  std::string ClientId;          // the audience an ID token must name; empty without a client
  oidc_middleware::Options Options;  // whether bearer requests pass the guard untouched
  oidc_middleware::Sealer Sealer;  // of the cookie secret; a random key when it is empty
};

namespace internal {

using StatePtr = std::shared_ptr<const Handler::State>;

// The first cookie of the name, unescaped, and opened when it is sealed. An empty value (as a
// browser may keep after a deletion) reads as empty.
Result<std::string> ReadCookie(const Handler::State& s, const platform::http::Request& r, const CookieConfig& c,
                               bool sealed);
Status WriteSealed(const Handler::State& s, platform::http::ResponseWriter& w, const CookieConfig& c,
                   std::string_view value);
// The token's cookies: the expiry in RFC 3339 with whole seconds, the ID token only when the
// answer carried one.
Status SaveTokenToCookies(const Handler::State& s, platform::http::ResponseWriter& w, const auth::Token& t);
// Deletes the token, refresh, expiry and ID-token cookies (not the state cookie).
void ClearAllCookies(const Handler::State& s, platform::http::ResponseWriter& w);
// Clears the session and answers 303 to the login path.
boost::asio::awaitable<void> RedirectToLogin(StatePtr s, platform::http::ResponseWriter& w,
                                             platform::http::Request& r);

// Whether the ID token's "exp" (read without any check) has passed: only to decide whether to
// refresh. An empty token counts as run out.
bool IDTokenExpired(std::string_view id_token, std::chrono::system_clock::time_point now);
// The context with the validated ID token's subject, registered claims and other claims.
Context WithPrincipal(Context ctx, const platform::jose::ValidatedClaimsPtr& claims, std::string_view id_token);

}  // namespace internal
}  // namespace brinmor::auth::http::oidc_middleware
