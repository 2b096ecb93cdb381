/*
 * Tests the ring buffer, the header masking and the whole server, from the smallest part to the
 * largest. The first two tests are tables of cases run against plain calls. The last one serves
 * the type over a real connection, sends hand-written POST requests and reads the recorded bodies
 * back out of the HTML page. Its steps build on each other, since every accepted post changes what
 * the later page shows.
 */
#include "servers/webhookdebug/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "servers/testing/serve.h"

namespace brinmor::servers::webhookdebug {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;
using common::httpserver::testing::RawExchange;

TEST(RingBufferTest, KeepsTheLastItemsOldestFirst) {
  struct Case {
    const char* Name;
    int64_t Size;
    // The values 1 to Added are pushed in turn, so a value is also its place in the order of
    // arrival.
    int Added;
    std::vector<int> All;
    std::optional<int> Last;
  };
  // The counts sit around the points where a buffer of three wraps: 3 fills it, 4 drops the first
  // item, 6 ends the second lap and 8 stops inside the third, leaving 6, 7 and 8.
  const Case cases[] = {
      {"keeps none", 0, 3, {}, std::nullopt},
      {"empty", 3, 0, {}, std::nullopt},
      {"not yet full", 3, 2, {1, 2}, 2},
      {"just full", 3, 3, {1, 2, 3}, 3},
      {"wrapped once", 3, 4, {2, 3, 4}, 4},
      {"wrapped to the end", 3, 6, {4, 5, 6}, 6},
      {"wrapped past the end", 3, 8, {6, 7, 8}, 8},
      {"one slot", 1, 5, {5}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RingBuffer<int> ring(c.Size);
    for (int i = 1; i <= c.Added; ++i) ring.Add(i);
    EXPECT_EQ(ring.GetAll(), c.All);
    // A buffer that holds nothing gives an error and no default value, whether its size is 0 or
    // nothing was added.
    auto last = ring.GetLast();
    if (c.Last) {
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(*last, *c.Last);
    } else {
      ASSERT_FALSE(last.has_value());
      EXPECT_EQ(last.error().Message(), "cache is empty");
    }
  }
  RingBuffer<int> ring(2);
  ring.Add(1);
  // Taken before the second Add. ServePage needs this independence, because it renders its list
  // while new requests may arrive.
  auto copy = ring.GetAll();
  ring.Add(2);
  EXPECT_EQ(copy, std::vector<int>{1}) << "a listing is a copy";
}

TEST(WebhookDebugTest, CredentialsAreMaskedWhenRecorded) {
  struct Case {
    const char* Name;
    const char* Header;
    const char* Value;
    const char* Shown;
  };
  // The odd spelling "x-api-KEY" shows that the word search ignores case, and the User-Agent case
  // that only the name is searched, never the value.
  const Case cases[] = {
      {"bearer", "Authorization", "Bearer abc.def", "Bearer ***"},
      {"basic on the proxy", "Proxy-Authorization", "Basic dXNlcjpwYXNz", "Basic ***"},
      {"no scheme word", "Authorization", "s3cret", "***"},
      {"cookies keep their names", "Cookie", "session=abc; theme=dark;x", "session=***; theme=***; x=***"},
      {"a token header", "X-Gitlab-Token", "glpat-123", "***"},
      {"a key header, any letter case", "x-api-KEY", "k-123", "***"},
      {"a signature header", "X-Hub-Signature-256", "sha256=ab", "***"},
      {"a secret header", "X-Webhook-Secret", "s", "***"},
      {"an auth header", "X-Auth-User", "admin:pw", "***"},
      {"a cookie being set", "Set-Cookie", "id=1; Path=/", "***"},
      {"others as sent", "X-Request-Id", "visible", "visible"},
      {"a word in a value says nothing", "User-Agent", "token key secret", "token key secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(internal::MaskHeaderValue(c.Header, c.Value), c.Shown);
  }
}

// The page's recorded requests: each one's data block, in page order.
std::vector<std::string> DataBlocks(const std::string& page) {
  // Stopping at the first "<" works because the page escapes that character in the data: a body
  // with "<x>" shows up as "&lt;x&gt;" and does not cut the block short.
  static const std::regex block(R"(<pre>([^<]*)</pre>)");
  std::vector<std::string> out;
  // A default-constructed iterator marks the end; submatch 1 is the text between the tags.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), block); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Written by hand so that a test can repeat a header. Each line in extra_headers must bring its
// own "\r\n". "Connection: close" makes the end of the stream the end of the answer.
std::string Post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: hooks.example.test\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Without a line break find gives npos and the whole answer is returned, so a failed comparison
// shows all of it.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

agent::types::ServerTypeSettings History(int n) { return {{"history", n}}; }

BRINMOR_CO_TEST_LIMIT(WebhookDebugTest, RecordsPostsBelowHookAndListsThemOldestFirst, 30 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);

  // The default keeps nothing, and still answers 200.
  auto none = co_await servers::testing::Serve(&tasks, NewServerType("webhookdebug"), {});
  BRINMOR_CO_ASSERT_OK(none);
  EXPECT_EQ(none->Tunnel->TrafficProtocol(), "https");
  const std::string none_addr = none->Addr;
  auto kept_none = co_await RawExchange(none_addr, Post("/hook", "{}"));
  BRINMOR_CO_ASSERT_OK(kept_none);
  EXPECT_EQ(StatusLine(*kept_none), "HTTP/1.1 200 OK");
  auto empty_page = co_await Fetch("GET", none->Url + "/");
  BRINMOR_CO_ASSERT_OK(empty_page);
  EXPECT_TRUE(DataBlocks(empty_page->Body).empty());

  auto served = co_await servers::testing::Serve(&tasks, NewServerType("webhookdebug"), History(3));
  BRINMOR_CO_ASSERT_OK(served);
  const std::string addr = served->Addr;
  // The members are out of order and one value holds markup, so this one body covers both the
  // sorting and the escaping.
  const std::string object = R"({"b":1,"a":{"z":true,"y":"<x>"}})";
  // The two X-Seen lines must come back under one name, as "one | two |".
  const std::string twice = "X-Seen: one\r\nX-Seen: two\r\nAuthorization: Bearer abc.def\r\n";
  auto a = co_await RawExchange(addr, Post("/hook", object, twice));
  BRINMOR_CO_ASSERT_OK(a);
  EXPECT_EQ(StatusLine(*a), "HTTP/1.1 200 OK");
  auto b = co_await RawExchange(addr, Post("/hook/any/below", "[1,2]"));
  BRINMOR_CO_ASSERT_OK(b);
  EXPECT_EQ(StatusLine(*b), "HTTP/1.1 200 OK");

  // Not kept: a body over the bound, and what is not a POST below /hook.
  auto large = co_await RawExchange(addr, Post("/hook", std::string(kMaxHookBody + 1, 'x')));
  BRINMOR_CO_ASSERT_OK(large);
  EXPECT_EQ(StatusLine(*large), "HTTP/1.1 413 Request Entity Too Large");
  // The hook resource owns this path for every method, so a GET gets its 405 and not the page.
  auto get = co_await Fetch("GET", served->Url + "/hook");
  BRINMOR_CO_ASSERT_OK(get);
  EXPECT_EQ(get->Status, 405);

  auto page = co_await Fetch("GET", served->Url + "/some/page");
  BRINMOR_CO_ASSERT_OK(page);
  EXPECT_EQ(page->Status, 200);
  const auto blocks = DataBlocks(page->Body);
  // Four requests went to "/hook" or below, but the 413 and the 405 must leave no entry.
  BRINMOR_CO_ASSERT(blocks.size() == 2u);
  // Members sorted and indented, escaped for the page; other bodies as sent.
  EXPECT_EQ(blocks[0], "{\n  &#34;a&#34;: {\n    &#34;y&#34;: &#34;&lt;x&gt;&#34;,\n    &#34;z&#34;: true\n  },\n  &#34;b&#34;: 1\n}");
  EXPECT_EQ(blocks[1], "[1,2]");
  EXPECT_NE(page->Body.find("<li><b>X-Seen:</b> one | two |</li>"), std::string::npos) << page->Body;
  EXPECT_NE(page->Body.find("<li><b>Authorization:</b> Bearer *** |</li>"), std::string::npos);
  EXPECT_EQ(page->Body.find("abc.def"), std::string::npos) << "the credential reached the page";
  EXPECT_NE(page->Body.find("<p>Source: 127.0.0.1:"), std::string::npos);
  std::smatch m;
  static const std::regex policy("style-src 'self' 'nonce-([A-Za-z0-9+/]{8})'");
  // Kept in a variable because the match results point into this string and are read further down.
  const std::string csp = page->Header.Get("Content-Security-Policy");
  BRINMOR_CO_ASSERT(std::regex_search(csp, m, policy));
  // The nonce in the policy must be the one on the style element, or a browser would drop the
  // styles.
  EXPECT_NE(page->Body.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos);
  EXPECT_EQ(page->Header.Get("X-Frame-Options"), "DENY");

  // Two more: the oldest goes.
  auto c = co_await RawExchange(addr, Post("/hook", "plain text"));
  BRINMOR_CO_ASSERT_OK(c);
  // The trailing slash is a path of its own and must be recorded too.
  auto d = co_await RawExchange(addr, Post("/hook/", "{\"d\":4}"));
  BRINMOR_CO_ASSERT_OK(d);
  auto after = co_await Fetch("GET", served->Url + "/");
  BRINMOR_CO_ASSERT_OK(after);
  const auto wrapped = DataBlocks(after->Body);
  // Two were kept and two more came, four for three places: the JSON object posted first is gone
  // and "[1,2]" is now the oldest.
  BRINMOR_CO_ASSERT(wrapped.size() == 3u);
  EXPECT_EQ(wrapped[0], "[1,2]");
  EXPECT_EQ(wrapped[1], "plain text");
  EXPECT_EQ(wrapped[2], "{\n  &#34;d&#34;: 4\n}");
  // Both servers were started in this group, so it is stopped before it goes out of scope.
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

}  // namespace
}  // namespace brinmor::servers::webhookdebug
