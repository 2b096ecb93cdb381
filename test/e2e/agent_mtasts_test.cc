// An `mta-sts` tunnel through the agent and server binaries: curl fetches the policy on the
// tunnel's name, the configured MX hosts followed by the one of the tunnel's base domain.

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "test/e2e/agent_setup.h"
#include "test/e2e/harness.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentMTASTSTest : public AgentE2ETest {};

TEST_F(AgentMTASTSTest, CurlFetchesThePolicyThroughTheTunnel) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  auto server = StartServer();
  auto agent = StartAgent(
      "traffic:\n  tunnels:\n    - name: mta-sts\n      type: mta-sts\n      endpoint: " + Endpoint() +
      "\n      tls-client:\n        root-ca-file: " + control_cert_.Cert +
      "\n      tls-server:\n        local:\n          cert: " + cert_.Cert + "\n          key: " + cert_.Key +
      "\n      config:\n        mta-sts:\n          mode: enforce\n          mx:\n            - mail.example.org\n"
      "            - \"*.backup.example.net\"\n          max-age: 86400\n");

  // The body is compared whole at the end, so the order counts: the two configured hosts as
  // listed, then mx. plus the base domain, which the configuration never names.
  const std::string policy = "version: STSv1\nmode: enforce\nmx: mail.example.org\nmx: *.backup.example.net\nmx: mx." +
                             base_domain_ + "\nmax_age: 86400\n";
  CurlResult got;
  const auto deadline = Clock::now() + seconds(30);
  // The tunnel may not be up on the first try, so the fetch repeats for up to 30 seconds. Exit
  // code 0 alone does not end the loop, since curl can also exit 0 on an HTTP error answer.
  do {
    got = CurlPath(Host("mta-sts"), traffic_, cert_.Cert, "/.well-known/mta-sts.txt", {"-i"});
    if (got.ExitCode == 0 && got.Body.find("version: STSv1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  ASSERT_EQ(got.ExitCode, 0) << got.Err << agent->Log() << server->Log();
  const size_t split = got.Body.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << got.Body;
  // The + 2 keeps the line break that ends the last header, so the searches below, which want \r\n
  // on both sides, match a header in any position.
  std::string head = got.Body.substr(0, split + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(head.starts_with("http/1.1 200")) << head;
  // This is the lifetime of the HTTP answer, 3600 seconds, apart from the 86400 that the policy
  // text carries.
  EXPECT_NE(head.find("\r\ncache-control: max-age=3600\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_EQ(got.Body.substr(split + 4), policy);

  // The page itself is discarded and -w prints the status code, so the body starts with its three
  // digits.
  CurlResult other = CurlPath(Host("mta-sts"), traffic_, cert_.Cert, "/", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(other.Body.substr(0, 3), "404") << other.Body;
  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
