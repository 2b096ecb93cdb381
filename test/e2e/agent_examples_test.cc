// The example server types shared through the agent and server binaries: curl reaches the hello
// page with its configured message escaped, the echo of its own request, and the webhook page
// showing a posted hook with its credential masked.

#include <gtest/gtest.h>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace {

using std::chrono::seconds;

class AgentExamplesTest : public AgentE2ETest {
 protected:
  // A tunnel of an example type that terminates TLS with the test's certificate.
  std::string ExampleItem(const std::string& name, const std::string& type, const std::string& config) const {
    return "    - name: " + name + "\n      type: " + type + "\n      tls-server:\n        local:\n          cert: " +
           cert_.cert + "\n          key: " + cert_.key + "\n" + (config.empty() ? "" : "      config:\n" + config);
  }
};

TEST_F(AgentExamplesTest, CurlReachesHelloEchoAndWebhookDebugThroughTheTunnel) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  auto server = StartServer();
  auto agent = StartAgent(TunnelDefaults() + "traffic:\n  tunnels:\n" +
                          ExampleItem("hello", "hello", "        custom-message: \"<b>Hi</b> from {{.Extra.team}}\"\n"
                                                        "        metadata:\n          team: \"blue & <green>\"\n") +
                          ExampleItem("echo", "echo", "") + ExampleItem("hooks", "webhookdebug", "        history: 5\n"));

  // The message's own markup and the metadata value are both shown as text.
  CurlResult hello = CurlUntil(Host("hello"), traffic_, cert_.cert, "Quarn Brinmor / Hello", seconds(60));
  ASSERT_EQ(hello.exit_code, 0) << hello.err << agent->Log() << server->Log();
  EXPECT_NE(hello.body.find("\"&lt;b&gt;Hi&lt;/b&gt; from blue &amp;amp; &amp;lt;green&amp;gt;\""), std::string::npos)
      << hello.body;
  EXPECT_EQ(hello.body.find("<b>Hi"), std::string::npos);

  CurlResult echo = CurlUntil(Host("echo"), traffic_, cert_.cert, "GET / HTTP/1.1", seconds(30));
  ASSERT_EQ(echo.exit_code, 0) << echo.err << agent->Log();
  CurlResult echoed = CurlPath(Host("echo"), traffic_, cert_.cert, "/a/b?c=1", {"-H", "X-Trace: 42"});
  ASSERT_EQ(echoed.exit_code, 0) << echoed.err;
  EXPECT_TRUE(echoed.body.starts_with("GET /a/b?c=1 HTTP/1.1\r\nHost: " + Host("echo") + ":" + std::to_string(traffic_) +
                                      "\r\n"))
      << echoed.body;
  EXPECT_NE(echoed.body.find("\r\nX-Trace: 42\r\n"), std::string::npos) << echoed.body;

  CurlResult page = CurlUntil(Host("hooks"), traffic_, cert_.cert, "Webhook Debug", seconds(30));
  ASSERT_EQ(page.exit_code, 0) << page.err << agent->Log();
  CurlResult posted = CurlPath(Host("hooks"), traffic_, cert_.cert, "/hook",
                               {"-H", "Authorization: Bearer very-secret-token", "-H", "Content-Type: application/json",
                                "--data", "{\"event\":\"push\",\"id\":7}"});
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  CurlResult shown = Curl(Host("hooks"), traffic_, cert_.cert);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.body.find("<b>Authorization:</b> Bearer *** |"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("very-secret-token"), std::string::npos);
  EXPECT_NE(shown.body.find("&#34;event&#34;: &#34;push&#34;"), std::string::npos) << shown.body;

  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
