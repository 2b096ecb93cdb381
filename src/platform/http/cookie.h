#pragma once

// HTTP cookies (RFC 6265): the Set-Cookie field a server writes, the Cookie field a browser sends
// back, and the Set-Cookie parsing a client with a cookie jar needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/header.h"

namespace brinmor::platform::http {

// A request carries no cookie of the name asked for.
inline constexpr Sentinel ErrNoCookie{"http: named cookie not present"};

enum class SameSite {
  kDefault,  // no attribute: the browser's default
  kLax,
  kStrict,
  kNone,
};

struct Cookie {
  std::string Name;  // a header-name token
  std::string Value;  // without surrounding quotes; cookie octets only
  // Empty: no attribute.
  std::string Path;
  std::string Domain;
  // Written in the HTTP date form, in whole seconds.
  std::optional<std::chrono::system_clock::time_point> Expires;
  // Seconds; none: no attribute (the cookie lasts the browser's session, or until Expires). Zero
  // or less is written "Max-Age=0", which removes the cookie at once.
  std::optional<int64_t> MaxAge;
  bool Secure = false;
  bool HttpOnly = false;
  http::SameSite SameSite = SameSite::kDefault;

  // The Set-Cookie field value. Fails for a name that is not a token, a value with a byte that a
  // cookie value may not hold (blank, '"' inside, ',', ';', '\', controls, non-ASCII: escape
  // such values first), a path with ';' or a control, or a domain that is no host name.
  Result<std::string> String() const;
};

// Appends the cookie to h as a Set-Cookie field; nothing is added when it does not serialise.
Status SetCookie(Header& h, const Cookie& cookie);

// One Set-Cookie field value as a client reads it: the name and value, and the attributes it
// understands (names in any case, the unknown ones and those with a bad value ignored; a
// negative Max-Age reads as 0; Domain without its leading dot, in lower case; a Path that does
// not start with "/" ignored).
Result<Cookie> ParseSetCookie(std::string_view line);

struct RequestCookie {
  std::string Name;  // a header-name token; invalid pairs are skipped
  std::string Value;  // without surrounding quotes; cookie octets only
  bool operator==(const RequestCookie&) const = default;
};

// The cookies of every Cookie field of h, in order; a value in double quotes loses them. Pairs
// without "=", with a name that is not a token or a value that breaks the value rules are
// skipped.
std::vector<RequestCookie> ReadCookies(const Header& h);
// The value of the first cookie called name, or ErrNoCookie.
Result<std::string> CookieValue(const Header& h, std::string_view name);

// The Cookie field value for these cookies ("a=1; b=2").
std::string CookieHeader(const std::vector<RequestCookie>& cookies);

// The HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT"), in UTC, seconds truncated.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace brinmor::platform::http
