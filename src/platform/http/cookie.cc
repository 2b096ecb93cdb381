/*
 * Turns cookies and HTTP dates into header text and back. Cookie::String checks name, value, path
 * and domain before it builds anything, and SetCookie puts its result in a header. In the other
 * direction ParseSetCookie reads a server's field and ReadCookies a browser's, with CookieValue
 * searching the latter's list. Both directions share the validators below, but writing refuses the
 * whole cookie for one bad part, while ParseSetCookie fails only on the name or value and passes
 * over bad attributes. Nothing is kept between calls.
 */
#include "platform/http/cookie.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::platform::http {

namespace {

using Clock = std::chrono::system_clock;

// Indexed by weekday::c_encoding(), where Sunday is 0, and below by month minus one, so the order
// matters. The views cover string literals, whose closing zero the "%s" in FormatHTTPDate needs.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// cookie-octet: US-ASCII printable except blank, '"', ',', ';' and '\'.
bool IsCookieOctet(unsigned char c) {
  // The gaps between the ranges are the refused characters: 0x22 is '"', 0x2C ',', 0x3B ';' and
  // 0x5C '\'.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

// The value without its double quotes when it is a valid cookie-value; nothing otherwise.
std::optional<std::string_view> CookieValueContent(std::string_view v) {
  // Needs two characters, so a lone quote stays in place and is refused by the loop. Only the
  // outer pair goes: a blank or comma inside quotes is still invalid.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (!IsCookieOctet(c)) return std::nullopt;
  return v;
}

// An empty path passes, and so does a blank. A ';' would start another attribute, and a line break
// another header field.
bool ValidPath(std::string_view p) {
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7F || c == ';' || c >= 0x80) return false;
  return true;
}

// A host name of letters, digits, '-' and '_' in dot-separated labels (an IPv4 literal passes
// too), with an optional leading dot.
bool ValidDomain(std::string_view d) {
  if (d.starts_with('.')) d.remove_prefix(1);
  if (d.empty() || d.size() > 253) return false;
  // Length of the current label. A dot that finds it at 0 means an empty label, as in
  // "a..example"; the test after the loop refuses a trailing dot in the same way.
  size_t label = 0;
  for (char c : d) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::string_view SameSiteText(SameSite s) {
  switch (s) {
    case SameSite::kLax: return "Lax";
    case SameSite::kStrict: return "Strict";
    case SameSite::kNone: return "None";
    case SameSite::kDefault: break;
  }
  return "";
}

}  // namespace

std::string FormatHTTPDate(Clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, also before 1970, so rem stays within 0 to 86399. One second before the epoch
  // gives secs -1, day -1 and rem -1 + 86400 = 86399, which prints as 23:59:59 of 31 December
  // 1969.
  const auto secs = floor<seconds>(t).time_since_epoch().count();
  const auto day = floor<days>(sys_seconds{seconds{secs}});
  const year_month_day ymd{day};
  const int64_t rem = secs - duration_cast<seconds>(day.time_since_epoch()).count();
  const weekday wd{day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  return buf;
}

Result<Clock::time_point> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width.
  const Error bad = Errorf("invalid HTTP date %q", std::string(s));
  // The length comes first, because the fixed positions after it need all 29 characters. The day
  // starts at 5, the month at 8, the year at 12 and the time at 17.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return bad;
  int d, y, h, mi, se;
  if (!ParseDigits(s, 5, 2, d) || !ParseDigits(s, 12, 4, y) || !ParseDigits(s, 17, 2, h) ||
      !ParseDigits(s, 20, 2, mi) || !ParseDigits(s, 23, 2, se))
    return bad;
  // Both searches compare case exactly and stop at the array size when nothing matches, which the
  // next check refuses.
  unsigned mo = 0;
  while (mo < kMonths.size() && kMonths[mo] != s.substr(8, 3)) ++mo;
  size_t wd = 0;
  while (wd < kDays.size() && kDays[wd] != s.substr(0, 3)) ++wd;
  // A second of 60 is let through and carries over in the sum below: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (mo == kMonths.size() || wd == kDays.size() || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{mo + 1}, day{static_cast<unsigned>(d)}};
  // ok() refuses days the month lacks, such as 31 November, which the conversion to sys_days would
  // otherwise carry into December. The weekday must then agree with the date.
  if (!ymd.ok() || weekday{sys_days{ymd}}.c_encoding() != wd) return bad;
  // The clock counts nanoseconds in 64 bits: about 1678 to 2262.
  if (y < 1678 || y > 2261) return Errorf("HTTP date %q is out of range", std::string(s));
  // For 6 November 1994 at 08:49:37 this is 9075 days, or 784080000 s, plus 31777 s: 784111777.
  return Clock::time_point{duration_cast<Clock::duration>(sys_days{ymd}.time_since_epoch() + hours(h) + minutes(mi) +
                                                            seconds(se))};
}

Result<std::string> Cookie::String() const {
  if (!ValidHeaderName(Name)) return Errorf("http: invalid cookie name %q", Name);
  if (!CookieValueContent(Value)) return Errorf("http: invalid byte in the value of cookie %s", Name);
  if (!ValidPath(Path)) return Errorf("http: invalid byte in the path of cookie %s", Name);
  if (!Domain.empty() && !ValidDomain(Domain)) return Errorf("http: invalid domain %q of cookie %s", Domain, Name);
  // Value goes out as it was given, so quotes around it are kept although the check above looked
  // past them.
  std::string out = Name + "=" + Value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + std::string(Domain.starts_with('.') ? Domain.substr(1) : Domain);
  if (Expires) out += "; Expires=" + FormatHTTPDate(*Expires);
  if (MaxAge) out += "; Max-Age=" + std::to_string(*MaxAge > 0 ? *MaxAge : 0);
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  // Before "::" the language looks only for types and namespaces, so SameSite::kDefault finds the
  // enum despite the member of the same name.
  if (SameSite != SameSite::kDefault) out += "; SameSite=" + std::string(SameSiteText(SameSite));
  return out;
}

Status SetCookie(Header& h, const Cookie& cookie) {
  BRINMOR_TRY_ASSIGN(auto line, cookie.String());
  h.Add("Set-Cookie", std::move(line));
  return {};
}

Result<Cookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts;
  // Adds at least one part even for an empty line, so front() below is valid. The parts view the
  // caller's text; moving line forward does not disturb them.
  while (true) {
    const size_t semi = line.find(';');
    parts.push_back(TrimSpace(line.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    line.remove_prefix(semi + 1);
  }
  const std::string_view first = parts.front();
  // Splits at the first '=', so a value may itself contain '='.
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) return Error("http: Set-Cookie without a name=value pair");
  Cookie c;
  c.Name = std::string(TrimSpace(first.substr(0, eq)));
  if (!ValidHeaderName(c.Name)) return Errorf("http: invalid cookie name %q", c.Name);
  auto value = CookieValueContent(TrimSpace(first.substr(eq + 1)));
  if (!value) return Errorf("http: invalid byte in the value of cookie %s", c.Name);
  c.Value = std::string(*value);
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t at = parts[i].find('=');
    const std::string_view key = TrimSpace(parts[i].substr(0, at));
    const std::string_view v = at == std::string_view::npos ? std::string_view() : TrimSpace(parts[i].substr(at + 1));
    if (EqualFold(key, "path")) {
      if (v.starts_with('/') && ValidPath(v)) c.Path = std::string(v);
    } else if (EqualFold(key, "domain")) {
      if (ValidDomain(v)) c.Domain = ToLower(v.starts_with('.') ? v.substr(1) : v);
    } else if (EqualFold(key, "expires")) {
      if (auto t = ParseHTTPDate(v)) c.Expires = *t;
    } else if (EqualFold(key, "max-age")) {
      int64_t n = 0;
      const std::string_view digits = v.starts_with('-') ? v.substr(1) : v;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole text has to be a number: "1x" stops before the end and is ignored, as is one too
      // large for int64_t. "-1" is parsed as 1 and then stored as 0.
      if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size())
        c.MaxAge = v.starts_with('-') ? 0 : n;
    } else if (EqualFold(key, "secure")) {
      c.Secure = true;
    } else if (EqualFold(key, "httponly")) {
      c.HttpOnly = true;
    } else if (EqualFold(key, "samesite")) {
      c.SameSite = EqualFold(v, "lax")      ? SameSite::kLax
                   : EqualFold(v, "strict") ? SameSite::kStrict
                   : EqualFold(v, "none")   ? SameSite::kNone
                                            : SameSite::kDefault;
    }
  }
  return c;
}

std::vector<RequestCookie> ReadCookies(const Header& h) {
  std::vector<RequestCookie> out;
  for (const std::string& field : h.Values("Cookie")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view pair = TrimSpace(rest.substr(0, semi));
      // Moves on before the pair is judged, so that each continue below still makes progress.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = TrimSpace(pair.substr(0, eq));
      auto value = CookieValueContent(TrimSpace(pair.substr(eq + 1)));
      if (!ValidHeaderName(name) || !value) continue;
      out.push_back({std::string(name), std::string(*value)});
    }
  }
  return out;
}

Result<std::string> CookieValue(const Header& h, std::string_view name) {
  // The temporary list lives until the loop ends, so the value can be moved out of it. Names are
  // compared with case.
  for (auto& c : ReadCookies(h))
    if (c.Name == name) return std::move(c.Value);
  return Error(ErrNoCookie);
}

std::string CookieHeader(const std::vector<RequestCookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    // Any cookie already written left at least its "=", so an empty out means the first one.
    if (!out.empty()) out += "; ";
    out += c.Name + "=" + c.Value;
  }
  return out;
}

}  // namespace brinmor::platform::http
