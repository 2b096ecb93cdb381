// `brinmor agent init` typed into a pseudo-terminal: the wizard's file is one the agent accepts
// and starts with, its admin password lands in the users file, and the preset mode sets the
// password in the file a shipped configuration names and signs in with the identity it names.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test/e2e/harness.h"
#include "test/fakes/device_issuer.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

// Plays a user at a terminal: each test starts the init command in a pseudo-terminal, waits for
// its output, and then checks the files it left behind. Every run gets its home directory and
// environment from the same two helpers, which keep default paths inside the test's directory.
// Where answers are typed, each waits for its prompt, and files are read only after Wait has
// returned the exit code. The first test goes on to start an agent with the file the wizard wrote.
class AgentInitTest : public BinaryTest {
 protected:
  std::string Home() const { return (dir_ / "home").string(); }
  // Nothing of the test's own environment decides where files go or whom the agent asks.
  std::map<std::string, std::string> Env(const std::string& issuer) const {
    // An empty XDG_CONFIG_HOME counts as unset, so the users file is looked for under .config in
    // Home().
    return {{"XDG_CONFIG_HOME", ""},
            {"BRINMOR_AGENT_CONFIG_FILE", (dir_ / "default-agent.yaml").string()},
            {"BRINMOR_AGENT_FALLBACK_CONFIG_FILE", ""},
            {"BRINMOR_PRESET_CONFIG", ""},
            {"BRINMOR_AGENT_OIDC_ISSUER", issuer}};
  }
  // Permission bits only, without the file type. A path that cannot be read gives 0, which fails a
  // comparison with 0600 or 0700.
  static mode_t Mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Types a password at both entries.
  static void TypePassword(PtyRun& run, const std::string& password) {
    // ASSERT returns from this helper alone, so after a missed prompt the calling test still runs
    // on to its own Wait.
    ASSERT_TRUE(run.ReadUntil("  Local admin password: ")) << run.Output();
    // Enter on a terminal sends a carriage return, not a newline.
    run.Type(password + "\r");
    ASSERT_TRUE(run.ReadUntil("  Confirm password: ")) << run.Output();
    run.Type(password + "\r");
  }
};

TEST_F(AgentInitTest, TheWizardWritesAFileTheAgentStartsWith) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::filesystem::path file = dir_ / "conf" / "agent.yaml";
  // A loopback issuer that refuses: the agent asks no one outside this machine.
  PtyRun run({"agent", "init", "--skip-auth", "--management-listen-address", "127.0.0.1:" + std::to_string(port),
              "--output-file", file.string()},
             Home(), Env("http://127.0.0.1:1/realm"));
  ASSERT_TRUE(run.Started());
  // The total is still open here because it depends on the tunnel type; once TCP is chosen the
  // prompts count to 3.
  ASSERT_TRUE(run.ReadUntil("Step 1/? — What type of tunnel do you want to expose?")) << run.Output();
  ASSERT_TRUE(run.ReadUntil("TCP")) << run.Output();
  // Three cursor-down sequences, then Enter. This relies on TCP being three entries below the one
  // the menu starts on, so a reordered menu needs a different count.
  run.Type("\x1b[B\x1b[B\x1b[B\r");
  // The check mark and the green colour code tell the confirmed choice from the plain TCP entry in
  // the menu.
  ASSERT_TRUE(run.ReadUntil("✓ \x1b[32mTCP")) << run.Output();
  ASSERT_TRUE(run.ReadUntil("Step 2/3 — Target address [127.0.0.1:22]: ")) << run.Output();
  run.Type("\r");
  ASSERT_TRUE(run.ReadUntil("Step 3/3 — Choose a password for the management console (user \"admin\")"))
      << run.Output();
  TypePassword(run, "a-fine-password");
  ASSERT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_NE(run.Output().find("✓ Config written to " + file.string()), std::string::npos) << run.Output();
  EXPECT_NE(run.Output().find("  brinmor agent auth"), std::string::npos) << run.Output();
  EXPECT_EQ(run.Output().find("a-fine-password"), std::string::npos) << "the password was echoed";

  const std::string text = ReadFile(file);
  EXPECT_TRUE(text.starts_with("# $schema: https://quarn.dev/brinmor/schema/agent.schema.json\n")) << text;
  EXPECT_NE(text.find("  - config:\n      target-address: 127.0.0.1:22\n    name: tcp\n    type: tcp\n"), std::string::npos) << text;
  EXPECT_EQ(Mode(file), 0600u);
  // The test does not create conf itself, so this mode is the one init gave the directory.
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  const std::filesystem::path users = dir_ / "home" / ".config" / "quarn" / "brinmor" / "htpasswd";
  const std::string hashes = ReadFile(users);
  // $2b$ is the bcrypt prefix. The hash is salted and differs on every run, so only its start can
  // be compared.
  EXPECT_TRUE(hashes.starts_with("admin:$2b$")) << hashes;
  EXPECT_EQ(Mode(users), 0600u);

  ProcessResult valid = Run({"agent", "config", "validate", "-c", file.string()});
  EXPECT_EQ(valid.ExitCode, 0) << valid.Out << valid.Err;

  // The tunnel's endpoint points at loopback too, so that nothing leaves the machine.
  Child agent(dir_, "agent",
              {"agent", "-c", file.string(), "--tunnel-defaults-endpoint", "https://127.0.0.1:1/brinmor/https"});
  ASSERT_TRUE(agent.Started());
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The management listener comes up some time after the process does, hence the repeated asking.
  // The request carries no credentials, so the status has to be readable without signing in.
  const std::string answer =
      AskUntil(port, "GET /api/agent-status HTTP/1.0\r\nHost: " + host + "\r\n\r\n", "HTTP/1.0 200", seconds(30));
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer << agent.Log();
  EXPECT_NE(answer.find("\"local_auth_enabled\":true"), std::string::npos) << answer;
  agent.Signal(SIGTERM);
  // Exit code 0 means the agent handled SIGTERM and shut down by itself.
  EXPECT_EQ(agent.WaitExit(std::chrono::seconds(20)), 0) << agent.Log();
}

TEST_F(AgentInitTest, ThePresetModeSetsThePasswordInTheFileThePresetNames) {
  const std::filesystem::path users = dir_ / "shipped" / "users";
  const std::string preset = Write("preset.yaml", "management:\n  listen-address: 127.0.0.1:4444\n  local-auth:\n"
                                                  "    htpasswd-file: " + users.string() + "\n");
  PtyRun run({"agent", "init", "--preset-config", preset, "--skip-auth"}, Home(), Env(""));
  ASSERT_TRUE(run.ReadUntil("This agent's config is ready-made (" + preset + ")")) << run.Output();
  ASSERT_TRUE(run.ReadUntil("Choose a password for the management console (user \"admin\")")) << run.Output();
  TypePassword(run, "shipped-password");
  ASSERT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_NE(run.Output().find("You're ready! Start the agent with: brinmor agent"), std::string::npos) << run.Output();
  EXPECT_TRUE(ReadFile(users).starts_with("admin:$2b$")) << ReadFile(users);
  // The YAML written above has no admin entry, so finding one would mean init had put the user
  // there.
  EXPECT_EQ(ReadFile(preset).find("admin"), std::string::npos) << "the preset itself is never written";
  // Env names this path as the default configuration, so a run that fell through to the ordinary
  // wizard would show up here.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "default-agent.yaml"));
}

TEST_F(AgentInitTest, ThePresetModeSignsInWithTheIdentityThePresetNames) {
  test::fakes::DeviceIssuer idp({.AccessToken = "at-from-init", .PendingPolls = 1});
  ASSERT_TRUE(idp.Ok());
  const std::filesystem::path token = dir_ / "tokens" / "auth.yaml";
  std::filesystem::create_directories(token.parent_path());
  const std::string preset = Write("preset.yaml", "management:\n  local-auth-disabled: true\nidentity:\n  url: " +
                                                      idp.URL() + "\n  client-id: shipped-client\n  token-file: " +
                                                      token.string() + "\n");
  // Without --skip-auth the run includes the sign-in, and with local auth disabled there is no
  // password to type, so the test goes straight to Wait.
  PtyRun run({"agent", "init", "--preset-config", preset}, Home(), Env(""));
  ASSERT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_NE(run.Output().find("Go to " + idp.VerificationURI() + " and enter code WDJB-MJHT"), std::string::npos)
      << run.Output();
  EXPECT_NE(run.Output().find("Saved token to " + token.string()), std::string::npos) << run.Output();
  EXPECT_EQ(run.Output().find("Choose a password"), std::string::npos) << run.Output();
  // Asserted rather than expected, because the next lines index the first request.
  ASSERT_EQ(idp.DeviceRequests().size(), 1u);
  EXPECT_EQ(idp.DeviceRequests()[0].Get("client_id"), "shipped-client");
  // The preset sets no scope, so this is the one init asks for by default.
  EXPECT_EQ(idp.DeviceRequests()[0].Get("scope"), "openid microprofile-jwt");
  EXPECT_NE(ReadFile(token).find("at-from-init"), std::string::npos);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::e2e
