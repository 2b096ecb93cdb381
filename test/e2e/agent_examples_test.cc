// The example server types shared through the agent and server binaries: curl reaches the hello
// page with its configured message escaped, the echo of its own request, and the webhook page
// showing a posted hook with its credential masked.

#include <gtest/gtest.h>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentExamplesTest : public AgentE2ETest {
 protected:
  // A tunnel of an example type that terminates TLS with the test's certificate.
  std::string ExampleItem(const std::string& name, const std::string& type, const std::string& config) const {
    return "    - name: " + name + "\n      type: " + type + "\n      tls-server:\n        local:\n          cert: " +
           cert_.Cert + "\n          key: " + cert_.Key + "\n" + (config.empty() ? "" : "      config:\n" + config);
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
  CurlResult hello = CurlUntil(Host("hello"), traffic_, cert_.Cert, "Quarn Brinmor / Hello", seconds(60));
  ASSERT_EQ(hello.ExitCode, 0) << hello.Err << agent->Log() << server->Log();
  EXPECT_NE(hello.Body.find("\"&lt;b&gt;Hi&lt;/b&gt; from blue &amp;amp; &amp;lt;green&amp;gt;\""), std::string::npos)
      << hello.Body;
  EXPECT_EQ(hello.Body.find("<b>Hi"), std::string::npos);

  CurlResult echo = CurlUntil(Host("echo"), traffic_, cert_.Cert, "GET / HTTP/1.1", seconds(30));
  ASSERT_EQ(echo.ExitCode, 0) << echo.Err << agent->Log();
  CurlResult echoed = CurlPath(Host("echo"), traffic_, cert_.Cert, "/a/b?c=1", {"-H", "X-Trace: 42"});
  ASSERT_EQ(echoed.ExitCode, 0) << echoed.Err;
  EXPECT_TRUE(echoed.Body.starts_with("GET /a/b?c=1 HTTP/1.1\r\nHost: " + Host("echo") + ":" + std::to_string(traffic_) +
                                      "\r\n"))
      << echoed.Body;
  EXPECT_NE(echoed.Body.find("\r\nX-Trace: 42\r\n"), std::string::npos) << echoed.Body;

  CurlResult page = CurlUntil(Host("hooks"), traffic_, cert_.Cert, "Webhook Debug", seconds(30));
  ASSERT_EQ(page.ExitCode, 0) << page.Err << agent->Log();
  CurlResult posted = CurlPath(Host("hooks"), traffic_, cert_.Cert, "/hook",
                               {"-H", "Authorization: Bearer very-secret-token", "-H", "Content-Type: application/json",
                                "--data", "{\"event\":\"push\",\"id\":7}"});
  ASSERT_EQ(posted.ExitCode, 0) << posted.Err;
  CurlResult shown = Curl(Host("hooks"), traffic_, cert_.Cert);
  ASSERT_EQ(shown.ExitCode, 0) << shown.Err;
  EXPECT_NE(shown.Body.find("<b>Authorization:</b> Bearer *** |"), std::string::npos) << shown.Body;
  EXPECT_EQ(shown.Body.find("very-secret-token"), std::string::npos);
  EXPECT_NE(shown.Body.find("&#34;event&#34;: &#34;push&#34;"), std::string::npos) << shown.Body;

  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
