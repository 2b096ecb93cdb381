// `brinmor agent auth` against a loopback device-flow issuer: the code is shown, the token is
// saved to a file only its owner can read, and an agent that reads that file signs its tunnels
// in with it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/e2e/agent_setup.h"
#include "test/fakes/device_issuer.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentAuthTest : public AgentE2ETest {};

TEST_F(AgentAuthTest, TheSavedTokenSignsTheAgentsTunnelsIn) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  // The token the issuer hands out once the user has approved: one the test server accepts.
  test::fakes::DeviceIssuer idp({.AccessToken = MintToken(dir_, kPrincipal), .PendingPolls = 1});
  ASSERT_TRUE(idp.Ok());
  const std::filesystem::path saved = dir_ / "signed-in" / "auth.yaml";
  std::filesystem::create_directories(saved.parent_path());

  ProcessResult auth = RunProcess(BrinmorBinary(), {"agent", "auth", "--file", saved.string()},
                                  {{"HOME", (dir_ / "home").string()},
                                   {"BRINMOR_AGENT_OIDC_ISSUER", idp.URL()},
                                   {"BRINMOR_AGENT_CONFIG_FILE", (dir_ / "no-agent.yaml").string()}},
                                  seconds(30));
  ASSERT_EQ(auth.ExitCode, 0) << auth.Out << auth.Err;
  EXPECT_EQ(auth.Out, "Go to " + idp.VerificationURI() + " and enter code WDJB-MJHT\n" +
                          "Saved token to " + saved.string() + "\n")
      << auth.Err;
  // The built-in client, its scopes, and a poll refused while the user had not yet approved.
  ASSERT_EQ(idp.DeviceRequests().size(), 1u);
  EXPECT_EQ(idp.DeviceRequests()[0].Get("client_id"), "brinmor-cli");
  EXPECT_EQ(idp.DeviceRequests()[0].Get("scope"), "openid microprofile-jwt");
  EXPECT_EQ(idp.TokenRequests().size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written through a rename: nothing beside it stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(saved.parent_path()), {}), 1);

  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  auto server = StartServer();
  token_file_ = saved;
  auto agent = StartAgent("traffic:\n  tunnels:\n" + TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));
  CurlResult app = CurlUntil(Host("app"), traffic_, cert_.Cert, "hello from the local service", seconds(30));
  EXPECT_EQ(app.ExitCode, 0) << app.Err << agent->Log() << server->Log();
  EXPECT_EQ(app.Body, "hello from the local service\n");
  StopCleanly(*agent);
  StopCleanly(*server);
  // The log names the sign-in, never the token.
  const std::string log = agent->Log();
  EXPECT_NE(log.find("obtained agent identity token"), std::string::npos) << log;
  EXPECT_EQ(log.find(MintToken(dir_, kPrincipal).substr(0, 40)), std::string::npos);
}

TEST_F(AgentAuthTest, AnUnknownProviderFailsAndWritesNothing) {
  const std::filesystem::path saved = dir_ / "auth.yaml";
  ProcessResult auth = RunProcess(BrinmorBinary(), {"agent", "auth", "--provider", "GitHub", "--file", saved.string()},
                                  {{"HOME", (dir_ / "home").string()},
                                   {"BRINMOR_AGENT_CONFIG_FILE", (dir_ / "no-agent.yaml").string()}},
                                  seconds(20));
  EXPECT_EQ(auth.ExitCode, 1) << auth.Out << auth.Err;
  EXPECT_EQ(auth.Err, "Error: unknown provider GitHub\n");
  EXPECT_FALSE(std::filesystem::exists(saved));
}

}  // namespace
}  // namespace brinmor::e2e
