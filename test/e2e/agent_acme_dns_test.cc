// The agent's acme-dns update API on its loopback listener: served only when an account is
// configured, and answering "/update" as the update operation does before any value is taken.

#include <gtest/gtest.h>

#include <thread>

#include "test/e2e/agent_setup.h"
#include "test/e2e/harness.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentACMEDNSTest : public AgentE2ETest {
 protected:
  // The DNS tunnel that the configuration rules ask for beside acme-dns accounts.
  std::string DNSTunnel(int port) const {
    return "    - name: dns\n      type: coredns\n      endpoint: " + Endpoint() +
           "\n      tls-client:\n        root-ca-file: " + control_cert_.Cert +
           "\n      config:\n        listen-address: 127.0.0.1:" + std::to_string(port) +
           "\n        tls-server:\n          local:\n            cert: " + cert_.Cert + "\n            key: " +
           cert_.Key + "\n";
  }
};

// curl's status line and body for one request to the update API.
struct AcmeAnswer {
  int ExitCode = -1;
  std::string Status;  // "405"
  std::string Body;
};

AcmeAnswer AcmeRequest(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-sS", "--max-time", "5", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + "/update");
  ProcessResult r = RunProcess("/usr/bin/curl", args, {}, seconds(10));
  AcmeAnswer out;
  out.ExitCode = r.ExitCode;
  size_t at = r.Out.rfind('\n');
  if (at == std::string::npos) return out;
  out.Body = r.Out.substr(0, at);
  out.Status = r.Out.substr(at + 1);
  return out;
}

TEST_F(AgentACMEDNSTest, TheUpdateRouteAnswersOnTheConfiguredListener) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  const int api = FreePort(), dns = FreePort();
  ASSERT_NE(api, 0);
  ASSERT_NE(dns, 0);
  auto server = StartServer();
  auto agent = StartAgent("acme-dns:\n  listen-address: 127.0.0.1:" + std::to_string(api) +
                          "\n  accounts:\n    - {username: mail, subdomain: sub, domain: " + base_domain_ +
                          "}\ntraffic:\n  tunnels:\n" + DNSTunnel(dns));

  // Listening once the agent has started its services.
  AcmeAnswer get;
  const auto deadline = Clock::now() + seconds(30);
  do {
    get = AcmeRequest(api, {});
    if (get.ExitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  ASSERT_EQ(get.ExitCode, 0) << agent->Log();
  EXPECT_EQ(get.Status, "405");
  EXPECT_EQ(get.Body, "method not allowed\n");

  const std::string body = "{\"subdomain\":\"sub\",\"txt\":\"v\"}";
  AcmeAnswer unknown = AcmeRequest(api, {"-H", "X-Api-User: nobody", "-H", "X-Api-Key: k", "--data", body});
  EXPECT_EQ(unknown.Status, "401");
  EXPECT_EQ(unknown.Body, "unknown username\n");
  AcmeAnswer wrong = AcmeRequest(api, {"-H", "X-Api-User: mail", "-H", "X-Api-Key: " + std::string(48, 'f'),
                                       "--data", body});
  EXPECT_EQ(wrong.Status, "401");
  EXPECT_EQ(wrong.Body, "invalid api key\n");
  EXPECT_EQ(agent->Log().find(std::string(48, 'f')), std::string::npos) << "the key was logged";
  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
