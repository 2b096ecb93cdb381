/*
 * Runs a dynamichello tunnel and a second HTTP server that carries its extension, then takes both
 * through a scripted list of steps. Each step sends one request to the extension and then fetches
 * the public page, so a change made on one side is checked on the other. The steps share one
 * running service and so depend on their order. What does not fit the list is checked afterwards:
 * the panel's nonce and script, the redirect of /api and the methods of the public page.
 */
#include "servers/dynamichello/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "servers/testing/serve.h"

namespace brinmor::servers::dynamichello {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;
using Json = nlohmann::ordered_json;

// The message block of the public page, without its quotes; "!" when the page has none.
std::string MessageOf(const std::string& page) {
  std::smatch m;
  // [^] matches line breaks too, unlike the dot, and the lazy repeat stops at the first closing
  // quote and tag, so a later block is not swallowed.
  static const std::regex block(R"re(<div class="message">"([^]*?)"</div>)re");
  return std::regex_search(page, m, block) ? m[1].str() : "!";
}

// The metadata entry is what the template in the message looks up, so the page starts out with "hi
// blue".
agent::types::ServerTypeSettings Settings() {
  return {{"custom-message", "hi {{.Extra.team}}"}, {"metadata", {{"team", "blue"}}}};
}

// One request to the extension and the page expected after it; PageMessage is compared only when
// PageStatus is 200.
struct Step {
  std::string Name;
  std::string method, path;  // below the extension's mount
  std::string Body;
  int Status;
  std::string Answer;  // the JSON answer or the text's start, when not empty
  int PageStatus;     // the public page afterwards
  std::string PageMessage;
};

// Each row starts from the message the row before it left. The object without a member leaves an
// empty message, which still gives a 200 page; the unclosed "{{.ID" makes the page a 500 for three
// rows, until the DELETE restores "hi blue".
std::vector<Step> Steps() {
  return {
      {"the message as configured", "GET", "/api/message", "", 200, R"({"message":"hi {{.Extra.team}}"})", 200, "hi blue"},
      {"rendered with the metadata", "GET", "/api/rendered", "", 200, R"({"message":"hi blue"})", 200, "hi blue"},
      {"set: the page follows", "POST", "/api/message", R"({"message":"hey {{.ID}}"})", 204, "", 200, "hey tun-example-1"},
      {"not JSON: unchanged", "POST", "/api/message", "hey", 400, "", 200, "hey tun-example-1"},
      {"a message that is not text: unchanged", "POST", "/api/message", R"({"message":7})", 400, "", 200,
       "hey tun-example-1"},
      {"an object without the member sets it empty", "POST", "/api/message", "{}", 204, "", 200, ""},
      {"a syntax error is kept as sent", "POST", "/api/message", R"({"message":"{{.ID"})", 204, "", 500, ""},
      {"it reads back as sent", "GET", "/api/message", "", 200, R"({"message":"{{.ID"})", 500, ""},
      {"it does not render", "GET", "/api/rendered", "", 500, R"({"error":"failed to render message"})", 500, ""},
      {"reset brings the configured one back", "DELETE", "/api/message", "", 204, "", 200, "hi blue"},
      {"the panel's page", "GET", "/ui/", "", 200, "<!DOCTYPE html>", 200, "hi blue"},
      {"the panel's script", "GET", "/ui/element.js", "", 200, "// The management panel", 200, "hi blue"},
      {"other paths of the extension", "GET", "/other", "", 404, "", 200, "hi blue"},
  };
}

BRINMOR_CO_TEST_LIMIT(DynamicHelloTest, TheExtensionChangesWhatThePageShows, 30 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto served = co_await servers::testing::Serve(&tasks, NewServerType("dynamichello"), Settings());
  BRINMOR_CO_ASSERT_OK(served);
  BRINMOR_CO_ASSERT(served->Extension != nullptr);
  EXPECT_EQ(served->Tunnel->TrafficProtocol(), "https");
  EXPECT_EQ(served->Tunnel->Metadata().GetExtraMetadata("team"), "blue");
  // Mounted as the management interface mounts it.
  auto console = common::httpserver::NewServer(common::httpserver::Config{});
  console->AddResource(std::string("/extensions/") + servers::testing::kTunnelID, served->Extension);
  auto running = co_await common::httpserver::testing::Start(tasks, console);
  BRINMOR_CO_ASSERT_OK(running);
  const std::string mount = running->Url + "/extensions/" + servers::testing::kTunnelID;

  for (const Step& s : Steps()) {
    SCOPED_TRACE(s.Name);
    std::optional<std::string> body;
    // An empty Body in a step means that the request is sent with no body at all.
    if (!s.Body.empty()) body = s.Body;
    auto got = co_await Fetch(s.method, mount + s.path, {}, body);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, s.Status) << got->Body;
    if (s.Answer.starts_with("{")) {
      // Compared as parsed values, so spacing in the answer does not matter.
      EXPECT_EQ(Json::parse(got->Body, nullptr, false), Json::parse(s.Answer)) << got->Body;
    } else if (!s.Answer.empty()) {
      EXPECT_TRUE(got->Body.starts_with(s.Answer)) << got->Body;
    }
    if (s.Status == 204) {
      EXPECT_TRUE(got->Body.empty());
    }
    auto page = co_await Fetch("GET", served->Url + "/any/path");
    BRINMOR_CO_ASSERT_OK(page);
    EXPECT_EQ(page->Status, s.PageStatus);
    if (s.PageStatus == 200) {
      EXPECT_EQ(MessageOf(page->Body), s.PageMessage);
    }
  }
  size_t failed_pages = 0;
  for (const Step& s : Steps()) failed_pages += s.PageStatus == 500;
  // Three rows expect a 500 page, and each of those fetches logs this message once. The failing
  // GET of /api/rendered logs a different text and so adds nothing to the count.
  EXPECT_EQ(served->Logs->WithMessage("failed to get custom message").size(), failed_pages);

  // The panel's page carries its nonce on its script and mounts the panel by its tag.
  auto ui = co_await Fetch("GET", mount + "/ui/");
  BRINMOR_CO_ASSERT_OK(ui);
  std::smatch m;
  static const std::regex nonce("'nonce-([A-Za-z0-9+/=]+)'");
  // The match keeps iterators into this string, so it has to be a named one that lives as long as
  // m is read.
  const std::string csp = ui->Header.Get("Content-Security-Policy");
  BRINMOR_CO_ASSERT(std::regex_search(csp, m, nonce));
  // The nonce captured from the policy header must be the very one on the script tag, or a browser
  // would not run the script.
  EXPECT_NE(ui->Body.find("<script type=\"module\" nonce=\"" + m[1].str() + "\">"), std::string::npos) << ui->Body;
  EXPECT_NE(ui->Body.find("document.createElement(\"dynamichello-panel\")"), std::string::npos);
  auto script = co_await Fetch("GET", mount + "/ui/element.js");
  BRINMOR_CO_ASSERT_OK(script);
  EXPECT_EQ(script->Header.Get("Content-Type"), "text/javascript; charset=utf-8");
  // The tag the script exports has to equal the one the page creates above; otherwise the panel
  // would stay an unknown, empty element.
  EXPECT_NE(script->Body.find("export const tagName = \"dynamichello-panel\";"), std::string::npos);
  // The bare prefixes redirect to the slash.
  auto bare = co_await Fetch("GET", mount + "/api");
  BRINMOR_CO_ASSERT_OK(bare);
  EXPECT_EQ(bare->Status, 301);

  // The public page: HEAD like GET without a body, other methods refused.
  auto head = co_await Fetch("HEAD", served->Url + "/");
  BRINMOR_CO_ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_TRUE(head->Body.empty());
  auto put = co_await Fetch("PUT", served->Url + "/", {}, std::string("x"));
  BRINMOR_CO_ASSERT_OK(put);
  EXPECT_EQ(put->Status, 405);
  co_await common::httpserver::testing::Stop(tasks, *running);
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

}  // namespace
}  // namespace brinmor::servers::dynamichello
