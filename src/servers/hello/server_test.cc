/*
 * Serves the hello server type for real and reads what a client gets back. Each case's settings
 * block goes through servers::testing::Serve, and the resulting URL is fetched twice, so that one
 * answer can be compared with the next. Successful answers are checked for the message block,
 * title and security headers, failed ones for the plain error body and the log lines behind it.
 * One task group is shared by the cases and stopped after the last.
 */
#include "servers/hello/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "servers/testing/serve.h"

namespace brinmor::servers::hello {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;
using agent::types::ServerTypeSettings;

// The message block of the page, without its quotes; "!" when the page has none.
std::string MessageOf(const std::string& page) {
  std::smatch m;
  // The class [^] also matches line breaks, which a dot would not, and the lazy repeat stops at
  // the first closing quote and tag. An empty message gives an empty string, so "!" keeps a
  // missing block distinct from it.
  static const std::regex block(R"re(<div class="message">"([^]*?)"</div>)re");
  return std::regex_search(page, m, block) ? m[1].str() : "!";
}

struct Case {
  // More than a label: the check of the logs reads its first words to choose the expected line.
  std::string Name;
  ServerTypeSettings Block;
  int Status;
  std::string Message;  // the message block's text (200 only)
};

std::vector<Case> Cases() {
  // Messages are compared as the raw HTML of the answer. An ampersand in a metadata value is &amp;
  // after the first escape and &amp;amp; after the second, while one typed in the message itself
  // would be escaped once.
  return {
      {"an empty message: only the quotes", {}, 200, ""},
      {"the tunnel's identifier from the metadata", {{"custom-message", "tunnel {{.ID}} says hi"}}, 200,
       "tunnel tun-example-1 says hi"},
      {"extra metadata from the settings", {{"custom-message", "team {{.Extra.team}}"}, {"metadata", {{"team", "blue"}}}},
       200, "team blue"},
      {"the traffic protocol the type marked", {{"custom-message", "{{.TrafficProtocol}}"}}, 200, "https"},
      // Escaped when the message renders it, and once more by the page.
      {"markup in a value", {{"custom-message", "{{.Extra.x}}"}, {"metadata", {{"x", "<b>&"}}}}, 200,
       "&amp;lt;b&amp;gt;&amp;amp;"},
      {"markup in the message shows as text", {{"custom-message", "<i>hi</i>"}}, 200, "&lt;i&gt;hi&lt;/i&gt;"},
      {"a syntax error answers 500", {{"custom-message", "{{.ID"}}, 500, ""},
      {"an execution error answers 500", {{"custom-message", "{{template \"none\"}}"}}, 500, ""},
  };
}

BRINMOR_CO_TEST_LIMIT(HelloTest, ServesTheGreetingOverTheTunnelsMetadata, 30 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.Name);
    auto served = co_await servers::testing::Serve(&tasks, NewServerType("hello"), c.Block);
    BRINMOR_CO_ASSERT_OK(served);
    EXPECT_EQ(served->Tunnel->TrafficProtocol(), "https");
    std::string nonces[2];
    for (std::string& nonce : nonces) {
      auto got = co_await Fetch("GET", served->Url + "/any/path");
      BRINMOR_CO_ASSERT_OK(got);
      EXPECT_EQ(got->Status, c.Status);
      if (c.Status != 200) {
        EXPECT_EQ(got->Body, "Internal Server Error\n");
        continue;
      }
      EXPECT_EQ(MessageOf(got->Body), c.Message);
      EXPECT_NE(got->Body.find("<title>Quarn Brinmor / Hello</title>"), std::string::npos);
      std::smatch m;
      // Kept in a named string because the match results point into it.
      const std::string csp = got->Header.Get("Content-Security-Policy");
      static const std::regex policy(
          "default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self' 'nonce-([A-Za-z0-9+/]{8})'; "
          "object-src 'none'");
      BRINMOR_CO_ASSERT(std::regex_match(csp, m, policy));
      nonce = m[1].str();
      EXPECT_NE(got->Body.find("<style nonce=\"" + nonce + "\">"), std::string::npos) << "the page's style block";
      EXPECT_EQ(got->Header.Get("Content-Type"), "text/html");
      EXPECT_EQ(got->Header.Get("Referrer-Policy"), "same-origin");
      EXPECT_EQ(got->Header.Get("Strict-Transport-Security"), "max-age=63072000; includeSubdomains; preload");
      EXPECT_EQ(got->Header.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(got->Header.Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(got->Header.Get("X-XSS-Protection"), "1; mode=block");
    }
    if (c.Status == 200) {
      EXPECT_NE(nonces[0], nonces[1]) << "a fresh nonce for every answer";
    }
    // The settings' entries are in the tunnel's own metadata, not only in the page's snapshot.
    if (auto extra = c.Block.find("metadata"); extra != c.Block.end()) {
      for (const auto& [key, value] : extra->second.items()) {
        EXPECT_EQ(served->Tunnel->Metadata().GetExtraMetadata(key), value.get<std::string>());
      }
    }
    if (c.Status == 500) {
      const bool parse = c.Name.starts_with("a syntax");
      // Two fetches, two log lines: a bad template does not stop the server from starting, it
      // fails each request anew.
      EXPECT_EQ(served->Logs->WithMessage(parse ? "failed to parse message template" : "failed to execute template").size(),
                2u);
    }
  }
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

}  // namespace
}  // namespace brinmor::servers::hello
