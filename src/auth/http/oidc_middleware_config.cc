/*
 * Describes the middleware's settings to the record library and turns one cookie's settings into
 * response headers. Each Fields table ties struct members to their configuration keys. Cookie
 * builds the header value from the settings, and both Set and Delete go through it, so a cookie is
 * removed with the same attributes it was written with. Defaults are not applied here: an empty
 * name or path is passed on as it stands.
 */
#include "auth/http/oidc_middleware_config.h"

#include "platform/http/url.h"

namespace brinmor::auth::http::oidc_middleware {

namespace phttp = platform::http;
namespace record = platform::record;

// The table is built on the first call and shared by later ones; C++ guarantees that concurrent
// first calls build it once.
const record::Record<CookieConfig>& CookieConfig::Fields() {
  static const auto fields = record::Record<CookieConfig>()
                                 .Field(BRINMOR_FIELD(Name), "name").OmitEmpty().Doc("cookie name")
                                 .Field(BRINMOR_FIELD(Domain), "domain").OmitEmpty().Doc("Domain attribute; empty: none")
                                 .Field(BRINMOR_FIELD(Secure), "secure").OmitEmpty()
                                 .Doc("Secure attribute (always on unless allow-insecure-cookies)")
                                 .Field(BRINMOR_FIELD(Path), "path").OmitEmpty().Doc("Path attribute")
                                 .Field(BRINMOR_FIELD(MaxAge), "max-age").OmitEmpty().Doc("lifetime, in whole seconds");
  return fields;
}

phttp::Cookie CookieConfig::Cookie(std::string_view value) const {
  phttp::Cookie c;
  c.Name = Name;
  // Escaping keeps characters such as spaces and semicolons from breaking the cookie header, so a
  // reader has to unescape the value.
  c.Value = phttp::QueryEscape(value);
  c.Path = Path;
  c.Domain = Domain;
  // The division drops fractions: 90.5 s becomes 90, and anything under one second becomes 0, the
  // value Delete uses.
  c.MaxAge = MaxAge.Nanoseconds() / Second.Nanoseconds();
  c.Secure = Secure;
  c.HttpOnly = true;
  // Lax still sends the cookie when the provider redirects the browser back with a top-level GET.
  // Strict would withhold the state cookie there and the callback could not find its login.
  c.SameSite = phttp::SameSite::kLax;
  return c;
}

Status CookieConfig::Set(phttp::ResponseWriter& w, std::string_view value) const {
  return phttp::SetCookie(w.Header(), Cookie(value));
}

Status CookieConfig::Delete(phttp::ResponseWriter& w) const {
  // Browsers identify a cookie by name, domain and path, so the removal starts from the same
  // settings; another path would leave the old cookie in place.
  phttp::Cookie c = Cookie("");
  c.MaxAge = 0;
  return phttp::SetCookie(w.Header(), c);
}

const record::Record<OIDCConfig>& OIDCConfig::Fields() {
  // The Now member has no entry, so a clock can be set from code but not through this record.
  static const auto fields =
      record::Record<OIDCConfig>()
          .Field(BRINMOR_FIELD(Scopes), "scopes").OmitEmpty().Doc("scopes asked for at login")
          .Field(BRINMOR_FIELD(RedirectURI), "redirect-uri").OmitEmpty()
          .Doc("callback URL registered with the identity provider; its path is the callback path")
          .Field(BRINMOR_FIELD(TokenCookie), "token-cookie").OmitZero().Doc("cookie of the access token")
          .Field(BRINMOR_FIELD(StateCookie), "state-cookie").OmitZero().Doc("cookie of the login state")
          .Field(BRINMOR_FIELD(RefreshCookie), "refresh-cookie").OmitZero().Doc("cookie of the refresh token")
          .Field(BRINMOR_FIELD(TokenExpiryCookie), "token-expiry").OmitZero().Doc("cookie of the access token's expiry")
          .Field(BRINMOR_FIELD(RedirectCookie), "redirect-cookie").OmitZero().Doc("accepted, not used")
          .Field(BRINMOR_FIELD(IDTokenCookie), "id-token-cookie").OmitZero().Doc("cookie of the ID token")
          .Field(BRINMOR_FIELD(RefreshWindow), "refresh-window").OmitEmpty()
          .Doc("refresh when the access token expires within this span")
          .Field(BRINMOR_FIELD(LoginPath), "login-path").OmitEmpty().Doc("path that starts a login; default /login")
          .Field(BRINMOR_FIELD(LogoutPath), "logout-path").OmitEmpty().Doc("path that signs out; default /logout")
          .Field(BRINMOR_FIELD(AllowInsecureCookies), "allow-insecure-cookies").OmitEmpty()
          .Doc("let each cookie's secure setting stand instead of forcing the Secure attribute")
          .Field(BRINMOR_FIELD(CookieSecret), "cookie-secret").Secret().OmitEmpty()
          .Doc("key of the sealed cookies, at least 32 bytes, shared by every instance; empty: a random key per process");
  return fields;
}

}  // namespace brinmor::auth::http::oidc_middleware
