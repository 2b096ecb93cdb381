/*
 * Checks cookie writing, cookie reading and the date format with tables of named cases. Made
 * builds a cookie from a name, a value and a change function, which lets a case state only what
 * differs from the plain cookie. The writing test runs each case through both String and
 * SetCookie; the reading tests compare parsed results with cookies built by hand, and the date
 * test formats each accepted date again. SCOPED_TRACE adds the case's name or text to a failure,
 * since the cases of a table share the same assertions.
 */
#include "platform/http/cookie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// 1994-11-06 08:49:37 UTC, the example date of the HTTP standard.
const Clock::time_point kExample = Clock::time_point{784111777s};

// The change runs last, on a cookie that already has its name and value, so it can also replace or
// clear those two.
template <class F>
Cookie Made(std::string name, std::string value, F change) {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  change(c);
  return c;
}
// Leaves the attributes at their defaults, which is what the parsing cases expect when an
// attribute was ignored.
Cookie Made(std::string name, std::string value) {
  return Made(std::move(name), std::move(value), [](Cookie&) {});
}

// Covers the written form of each attribute and the refusals. A refused cookie must also leave the
// header without a Set-Cookie field.
TEST(CookieTest, SerialisesEveryAttribute) {
  struct Case {
    const char* Name;
    // The type is qualified because the member has the same name: a plain Cookie would change its
    // meaning within the struct, which the language does not allow.
    http::Cookie Cookie;
    const char* Want;  // null: refused
  };
  // Starts from "sid=abc", so the expected texts differ only by what the change adds.
  auto with = [](auto change) { return Made("sid", "abc", change); };
  // The refused paths show why the check exists: "/a;Domain=evil.example" would add an attribute
  // of its own, and "/a\r\nX: y" a header field. The non-ASCII value fails on its first byte,
  // 0xC3, which is above 0x7E.
  const Case cases[] = {
      {"name and value only", with([](Cookie&) {}), "sid=abc"},
      {"empty value", with([](Cookie& c) { c.Value.clear(); }), "sid="},
      {"every attribute", with([](Cookie& c) {
         c.Path = "/app";
         c.Domain = "example.com";
         c.Expires = kExample;
         c.MaxAge = 3600;
         // Set before HttpOnly here but expected after it: the order of the text is String's own.
         c.Secure = true;
         c.HttpOnly = true;
         c.SameSite = SameSite::kLax;
       }),
       "sid=abc; Path=/app; Domain=example.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=3600; HttpOnly; "
       "Secure; SameSite=Lax"},
      {"strict", with([](Cookie& c) { c.SameSite = SameSite::kStrict; }), "sid=abc; SameSite=Strict"},
      {"none", with([](Cookie& c) { c.SameSite = SameSite::kNone; }), "sid=abc; SameSite=None"},
      {"max-age 0 deletes", with([](Cookie& c) { c.MaxAge = 0; }), "sid=abc; Max-Age=0"},
      {"negative max-age deletes", with([](Cookie& c) { c.MaxAge = -5; }), "sid=abc; Max-Age=0"},
      {"expires drops the fraction", with([](Cookie& c) { c.Expires = kExample + 999ms; }),
       "sid=abc; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      {"leading dot of the domain dropped", with([](Cookie& c) { c.Domain = ".example.com"; }),
       "sid=abc; Domain=example.com"},
      {"ipv4 domain", with([](Cookie& c) { c.Domain = "127.0.0.1"; }), "sid=abc; Domain=127.0.0.1"},
      {"quoted value kept", with([](Cookie& c) { c.Value = "\"abc\""; }), "sid=\"abc\""},
      {"escaped value", with([](Cookie& c) { c.Value = "a%20b%3Bc+d"; }), "sid=a%20b%3Bc+d"},
      {"blank in value", with([](Cookie& c) { c.Value = "a b"; }), nullptr},
      {"semicolon in value", with([](Cookie& c) { c.Value = "a;b"; }), nullptr},
      {"comma in value", with([](Cookie& c) { c.Value = "a,b"; }), nullptr},
      {"backslash in value", with([](Cookie& c) { c.Value = "a\\b"; }), nullptr},
      {"quote inside value", with([](Cookie& c) { c.Value = "a\"b"; }), nullptr},
      {"lone quote", with([](Cookie& c) { c.Value = "\""; }), nullptr},
      {"control in value", with([](Cookie& c) { c.Value = "a\x01"; }), nullptr},
      {"non-ascii value", with([](Cookie& c) { c.Value = "\xc3\xa9"; }), nullptr},
      {"empty name", with([](Cookie& c) { c.Name.clear(); }), nullptr},
      {"name with equals", with([](Cookie& c) { c.Name = "a=b"; }), nullptr},
      {"name with blank", with([](Cookie& c) { c.Name = "a b"; }), nullptr},
      {"path with semicolon", with([](Cookie& c) { c.Path = "/a;Domain=evil.example"; }), nullptr},
      {"path with newline", with([](Cookie& c) { c.Path = "/a\r\nX: y"; }), nullptr},
      {"domain with semicolon", with([](Cookie& c) { c.Domain = "a.example;Secure"; }), nullptr},
      {"domain with empty label", with([](Cookie& c) { c.Domain = "a..example"; }), nullptr},
      {"domain of a dot", with([](Cookie& c) { c.Domain = "."; }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = c.Cookie.String();
    Header h;
    auto set = SetCookie(h, c.Cookie);
    // Has to come before the comparisons below, which would read a null Want as a string.
    if (c.Want == nullptr) {
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(set.has_value());
      EXPECT_FALSE(h.Has("Set-Cookie"));
      continue;
    }
    // Stops the whole test on failure, as *got may not be read from an error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
    // Comparing the full list also proves that exactly one field was added.
    EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string>{c.Want});
  }
}

// Covers what a client keeps, what it ignores and what makes the line fail as a whole.
TEST(CookieTest, ParsesSetCookieAsAClient) {
  struct Case {
    const char* Name;
    const char* Line;
    bool Ok;
    Cookie Want;
  };
  // In the ignored cases Want has the attribute unset, not zero: "Max-Age=1x" must leave MaxAge
  // empty, whereas "Max-Age=-1" must give 0. The last three fail because they lack a '=', a name,
  // or a value free of blanks.
  const Case cases[] = {
      {"every attribute, any case",
       "sid=abc; path=/app; DOMAIN=.Example.COM; expires=Sun, 06 Nov 1994 08:49:37 GMT; max-age=60; httponly; "
       "SECURE; samesite=strict",
       true,
       Made("sid", "abc", [](Cookie& c) {
         c.Path = "/app";
         // Read from ".Example.COM": the leading dot goes and the letters become lower case.
         c.Domain = "example.com";
         c.Expires = kExample;
         c.MaxAge = 60;
         c.Secure = true;
         c.HttpOnly = true;
         c.SameSite = SameSite::kStrict;
       })},
      {"quotes removed", "sid=\"abc\"", true, Made("sid", "abc")},
      {"empty value", "sid=; Max-Age=0", true, Made("sid", "", [](Cookie& c) { c.MaxAge = 0; })},
      {"negative max-age is 0", "sid=a; Max-Age=-1", true, Made("sid", "a", [](Cookie& c) { c.MaxAge = 0; })},
      {"bad max-age ignored", "sid=a; Max-Age=1x", true, Made("sid", "a")},
      {"bad expires ignored", "sid=a; Expires=tomorrow", true, Made("sid", "a")},
      {"relative path ignored", "sid=a; Path=app", true, Made("sid", "a")},
      {"unknown attribute ignored", "sid=a; Priority=High", true, Made("sid", "a")},
      {"unknown same-site", "sid=a; SameSite=Loose", true, Made("sid", "a")},
      {"white space around", "  sid = a ;  Secure ", true, Made("sid", "a", [](Cookie& c) { c.Secure = true; })},
      {"no pair", "sid", false, {}},
      {"no name", "=a", false, {}},
      {"bad value", "sid=a b", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ParseSetCookie(c.Line);
    ASSERT_EQ(got.has_value(), c.Ok);
    // A refused line has only an error, so there is nothing further to compare.
    if (!c.Ok) continue;
    // Cookie defines no operator==, so the fields are compared one by one, which also shows the
    // one that differs.
    EXPECT_EQ(got->Name, c.Want.Name);
    EXPECT_EQ(got->Value, c.Want.Value);
    EXPECT_EQ(got->Path, c.Want.Path);
    EXPECT_EQ(got->Domain, c.Want.Domain);
    EXPECT_EQ(got->Expires, c.Want.Expires);
    EXPECT_EQ(got->MaxAge, c.Want.MaxAge);
    EXPECT_EQ(got->Secure, c.Want.Secure);
    EXPECT_EQ(got->HttpOnly, c.Want.HttpOnly);
    EXPECT_EQ(got->SameSite, c.Want.SameSite);
  }
}

// Covers splitting and skipping in ReadCookies first, then lookup by name and the joined form.
TEST(CookieTest, ReadsTheCookiesOfARequest) {
  struct Case {
    const char* Name;
    std::vector<std::string> Fields;
    std::vector<RequestCookie> Want;
  };
  // Quotes do not protect a blank, so a="x y" is skipped while b="xy" is kept as xy. In the
  // malformed line the pairs fail in turn for a missing '=', an empty name, a blank in the name
  // and a comma in the value; only ok=1 remains.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {"a=1"}, {{"a", "1"}}},
      {"several in order", {"a=1; b=2;c=3"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"several fields", {"a=1", "b=2"}, {{"a", "1"}, {"b", "2"}}},
      {"repeated name kept", {"a=1; a=2"}, {{"a", "1"}, {"a", "2"}}},
      {"quoted value", {"a=\"x y\"; b=\"xy\""}, {{"b", "xy"}}},
      {"empty value", {"a=; b=2"}, {{"a", ""}, {"b", "2"}}},
      {"white space", {"  a = 1 ;\tb=2  "}, {{"a", "1"}, {"b", "2"}}},
      {"malformed pairs skipped", {"novalue; =x; a b=1; c=d,e; ok=1; ;"}, {{"ok", "1"}}},
      {"value with equals", {"a=b=c"}, {{"a", "b=c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Header h;
    // Add keeps each field separate, which the case with several fields depends on.
    for (const auto& f : c.Fields) h.Add("Cookie", f);
    EXPECT_EQ(ReadCookies(h), c.Want);
  }

  Header h;
  h.Add("Cookie", "a=1; sid=first; sid=second");
  // With two cookies called sid the first wins. value_or turns an unexpected error into a plain
  // mismatch.
  EXPECT_EQ(CookieValue(h, "sid").value_or(""), "first");
  EXPECT_EQ(CookieValue(h, "a").value_or(""), "1");
  auto missing = CookieValue(h, "Sid");  // names are matched exactly
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNoCookie));
  // An empty value keeps its "=", so the text can be split into the same pairs again.
  EXPECT_EQ(CookieHeader({{"a", "1"}, {"b", ""}}), "a=1; b=");
}

// Each accepted text must give the expected time and come back unchanged from FormatHTTPDate.
TEST(CookieTest, HTTPDates) {
  struct Case {
    const char* Text;
    bool Ok;
    Clock::time_point Want;
  };
  // The accepted dates include the epoch itself and the last second of a leap day; 951868799 is
  // one second before 1 March 2000. The refused ones each break one rule, such as the weekday, the
  // hour, the zone or the case of the month, or do not have the fixed width.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, kExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, Clock::time_point{}},
      {"Tue, 29 Feb 2000 23:59:59 GMT", true, Clock::time_point{951868799s}},
      {"Mon, 06 Nov 1994 08:49:37 GMT", false, {}},  // wrong weekday
      {"Sun, 31 Nov 1994 08:49:37 GMT", false, {}},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, {}},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false, {}},
      {"Sunday, 06-Nov-94 08:49:37 GMT", false, {}},
      {"Sun, 06 nov 1994 08:49:37 GMT", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseHTTPDate(c.Text);
    ASSERT_EQ(got.has_value(), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(*got, c.Want);
    EXPECT_EQ(FormatHTTPDate(*got), c.Text);
  }
}

}  // namespace
}  // namespace brinmor::platform::http
