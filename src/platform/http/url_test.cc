#include "platform/http/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/header.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

TEST(HeaderTest, MatchesNamesWithoutCaseAndWritesThemCanonical) {
  Header h;
  h.Add("x-request-id", "a");
  h.Add("X-REQUEST-ID", "b");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-Request-ID"), "a");
  EXPECT_EQ(h.Values("x-request-id"), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> names;
  for (const auto& [k, v] : h) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Request-Id", "X-Request-Id", "Content-Type"}));
  h.Set("X-Request-Id", "c");
  EXPECT_EQ(h.Values("x-request-id"), (std::vector<std::string>{"c"}));
  h.Del("X-REQUEST-ID");
  EXPECT_FALSE(h.Has("x-request-id"));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  // A name no header may carry is left as written.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
}

TEST(URLTest, ParsesAndPrints) {
  struct Case {
    const char* In;
    const char* Scheme;
    const char* Host;
    const char* Path;
    const char* RawQuery;
    const char* Out;
  };
  const Case cases[] = {
      {"http://example.com/a/b?x=1#f", "http", "example.com", "/a/b", "x=1", "http://example.com/a/b?x=1#f"},
      {"HTTPS://[::1]:8443", "https", "[::1]:8443", "", "", "https://[::1]:8443"},
      {"/a%20b/c%2Fd", "", "", "/a b/c/d", "", "/a%20b/c%2Fd"},
      {"http://u:p%40ss@h/", "http", "h", "/", "", "http://u:p%40ss@h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto u = URL::Parse(c.In);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Scheme, c.Scheme);
    EXPECT_EQ(u->Host, c.Host);
    EXPECT_EQ(u->Path, c.Path);
    EXPECT_EQ(u->RawQuery, c.RawQuery);
    EXPECT_EQ(u->String(), c.Out);
  }
  auto u = URL::Parse("http://user:secret@h:8080/x");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@h:8080/x");
  EXPECT_EQ(*u->Password, "secret");
  EXPECT_EQ(u->Hostname(), "h");
  EXPECT_EQ(u->Port(), "8080");
}

TEST(URLTest, RefusesMalformed) {
  struct Case {
    const char* In;
    const char* Message;
  };
  const Case cases[] = {
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"a:b/c", ""},  // a scheme "a" with an opaque part: accepted
      {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/\x7f", "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto u = URL::Parse(c.In);
    if (std::string(c.Message).empty()) {
      EXPECT_TRUE(u.has_value());
      continue;
    }
    ASSERT_FALSE(u.has_value());
    EXPECT_THAT(u.error().Message(), ::testing::HasSubstr(c.Message));
  }
  EXPECT_FALSE(URL::ParseRequestURI("relative/path").has_value());
  EXPECT_TRUE(URL::ParseRequestURI("*").has_value());
}

TEST(URLTest, QueryAndResolve) {
  auto q = ParseQuery("a=1&b=x+y&a=2&c=%41&bad=%zz");
  EXPECT_EQ(q.Values.Get("a"), "1");
  EXPECT_EQ(q.Values.Find("a")->size(), 2u);
  EXPECT_EQ(q.Values.Get("b"), "x y");
  EXPECT_EQ(q.Values.Get("c"), "A");
  EXPECT_FALSE(q.Values.Has("bad"));
  EXPECT_TRUE(q.Err);
  EXPECT_EQ(q.Values.Encode(), "a=1&a=2&b=x+y&c=A");

  auto base = URL::Parse("http://h/a/b/c?q=1");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* Ref;
    const char* Want;
  };
  for (const Case& c : {Case{"d", "http://h/a/b/d"}, Case{"../d", "http://h/a/d"}, Case{"/x/./y", "http://h/x/y"},
                        Case{"//other/z", "http://other/z"}, Case{"?r=2", "http://h/a/b/c?r=2"}}) {
    SCOPED_TRACE(c.Ref);
    auto ref = URL::Parse(c.Ref);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.Want);
  }
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
}

}  // namespace
}  // namespace brinmor::platform::http
