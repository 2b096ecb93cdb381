// The web console in a real browser, on the real agent: each test starts the agent (and the
// tunnel server or the identity provider it needs), then runs one script of test/browser under
// node, which drives Debian's chromium through playwright-core against the agent's console.
// Screenshots are written to the build's test-artefacts/console folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "test/e2e/agent_setup.h"
#include "test/e2e/process.h"
#include "test/fakes/device_issuer.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

// The hash of "open-sesame" at bcrypt's least cost, so that a sanitizer build stays quick.
constexpr const char* kAdminLine = "admin:$2b$04$abcdefghijklmnopqrstuuXcjcm5avyCiJoD2uS24xa2lb6fjMB3G\n";

std::string Chromium() {
  const char* named = std::getenv("BRINMOR_CHROMIUM");
  return named != nullptr && *named != '\0' ? named : "/usr/bin/chromium";
}

class ConsoleBrowserTest : public AgentE2ETest {
 protected:
  void SetUp() override {
    AgentE2ETest::SetUp();
    console_ = FreePort();
    ASSERT_GT(console_, 0);
  }

  // Whether node, the browser and the driver are there (in CI their absence fails the test).
  static bool HaveBrowser() {
    return HaveTool("/usr/bin/node") && HaveTool(Chromium()) &&
           HaveTool(std::string(BRINMOR_SOURCE_DIR) + "/test/browser/node_modules/playwright-core/cli.js");
  }

  std::filesystem::path UsersFile() const { return dir_ / "home" / ".config" / "quarn" / "brinmor" / "htpasswd"; }
  void WriteAdmin() const {
    std::filesystem::create_directories(UsersFile().parent_path());
    WriteFile(UsersFile(), kAdminLine);
    ::chmod(UsersFile().c_str(), 0600);
  }
  std::string Management() const {
    return "management:\n  listen-address: 127.0.0.1:" + std::to_string(console_) + "\n";
  }
  // Until the console answers its open status route.
  void AwaitConsole(Child& agent) const {
    const std::string ask = "GET /api/agent-status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(console_) +
                            "\r\nConnection: close\r\n\r\n";
    const std::string got = AskUntil(console_, ask, "HTTP/1.1 200", seconds(30));
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got << "\n--- agent:\n" << agent.Log();
  }

  // Runs test/browser/<script>.test.mjs against the console; its report is the failure message.
  void RunScript(const std::string& script, const Child& agent, std::map<std::string, std::string> env = {},
                 bool with_admin = true) const {
    env["BRINMOR_CONSOLE_URL"] = "http://127.0.0.1:" + std::to_string(console_);
    env["BRINMOR_ARTEFACTS"] = BRINMOR_ARTEFACT_DIR;
    env["BRINMOR_CHROMIUM"] = Chromium();
    if (with_admin) {
      env["BRINMOR_CONSOLE_USER"] = "admin";
      env["BRINMOR_CONSOLE_PASSWORD"] = "open-sesame";
    }
    const std::string file = std::string(BRINMOR_SOURCE_DIR) + "/test/browser/" + script + ".test.mjs";
    ProcessResult r = RunProcess("/usr/bin/node", {"--test", "--test-reporter=spec", file}, env, seconds(150));
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err << "\n--- agent:\n" << agent.Log();
  }

  int console_ = 0;
};

TEST_F(ConsoleBrowserTest, FirstRunSetupMakesTheAdminAndOpensTheConsole) {
  if (!HaveBrowser()) GTEST_SKIP() << "node, chromium or playwright-core is missing";
  auto agent = StartAgent(Management());
  AwaitConsole(*agent);
  RunScript("setup", *agent, {}, /*with_admin=*/false);
  StopCleanly(*agent);
}

TEST_F(ConsoleBrowserTest, TheTunnelListFollowsTheAgentLive) {
  if (!HaveBrowser()) GTEST_SKIP() << "node, chromium or playwright-core is missing";
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  WriteAdmin();
  auto server = StartServer();
  auto agent = StartAgent(Management() + TunnelDefaults() + "traffic:\n  tunnels:\n" +
                          TunnelItems({{.Name = "app", .TargetPort = target.Port()},
                                       {.Name = "db", .TargetPort = target.Port()}},
                                      4));
  AwaitConsole(*agent);
  RunScript("tunnels", *agent);
  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(ConsoleBrowserTest, TheExtensionTabShowsTheServerTypesElement) {
  if (!HaveBrowser()) GTEST_SKIP() << "node, chromium or playwright-core is missing";
  WriteAdmin();
  auto server = StartServer();
  auto agent = StartAgent(Management() + TunnelDefaults() + "traffic:\n  tunnels:\n" +
                          "    - name: greeter\n      type: dynamichello\n      tls-server:\n        local:\n"
                          "          cert: " + cert_.Cert + "\n          key: " + cert_.Key + "\n");
  AwaitConsole(*agent);
  RunScript("extension", *agent);
  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(ConsoleBrowserTest, TheWizardSignsTheAgentInWithADeviceCode) {
  if (!HaveBrowser()) GTEST_SKIP() << "node, chromium or playwright-core is missing";
  // A token the test server accepts, handed out after a few polls so the page shows the code first.
  test::fakes::DeviceIssuer idp({.AccessToken = MintToken(dir_, kPrincipal), .PendingPolls = 3});
  ASSERT_TRUE(idp.Ok());
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  WriteAdmin();
  auto server = StartServer();
  // The sign-in writes the file into a folder that exists (it makes none).
  const std::filesystem::path token = dir_ / "signed-in" / "token.json";
  std::filesystem::create_directories(token.parent_path());
  const std::filesystem::path file = dir_ / "agent.yaml";
  WriteFile(file, "log:\n  level: debug\nidentity:\n  url: " + idp.URL() + "\n  token-file: " + token.string() +
                      "\nshutdown-timeout: 4s\n" + Management() + TunnelDefaults() + "traffic:\n  tunnels:\n" +
                      TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));
  Child agent(dir_, "agent", {"agent", "-c", file.string()});
  ASSERT_TRUE(agent.Started());
  AwaitConsole(agent);
  RunScript("signin", agent, {{"BRINMOR_DEVICE_USER_CODE", "WDJB-MJHT"}});
  EXPECT_TRUE(std::filesystem::exists(token)) << "the sign-in keeps its token";
  ASSERT_FALSE(idp.DeviceRequests().empty());
  StopCleanly(agent);
  StopCleanly(*server);
}

// Before any admin exists, a console that other hosts reach would let the first visitor choose
// the password: the agent refuses to start.
TEST_F(ConsoleBrowserTest, ANonLoopbackConsoleWithoutAnAdminRefusesToStart) {
  auto agent = StartAgent("management:\n  listen-address: 0.0.0.0:" + std::to_string(console_) + "\n");
  std::optional<int> code = agent->WaitExit(std::chrono::milliseconds(20000));
  ASSERT_EQ(code, std::optional<int>(1)) << agent->Log();
  EXPECT_NE(agent->Log().find("management.listen-address \"0.0.0.0:" + std::to_string(console_) +
                              "\" is not loopback and no local admin account exists yet, so anyone who can "
                              "reach it could choose the admin password"),
            std::string::npos)
      << agent->Log();
  EXPECT_FALSE(std::filesystem::exists(UsersFile()));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::e2e
