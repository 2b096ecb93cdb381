// The agent's operator commands on the real binary: `agent management set-password` typed into a
// pseudo-terminal, and `agent status` over an empty status folder, a running agent's status
// folder and console, and the clean-up of a killed agent's files.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test/e2e/agent_setup.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

// Runs the commands with a HOME inside dir_, so that default paths resolve there and not in the
// home of whoever runs the tests.
class AgentCliStatusTest : public AgentE2ETest {
 protected:
  std::string Home() const { return (dir_ / "home").string(); }
  // Where set-password writes when no --file is given; the failure tests look here to see that
  // nothing was written.
  std::filesystem::path UsersFile() const { return dir_ / "home" / ".config" / "quarn" / "brinmor" / "htpasswd"; }
  // Takes the flags alone; the arguments are a copy because the subcommand is put in front of
  // them.
  ProcessResult Status(std::vector<std::string> args) {
    args.insert(args.begin(), {"agent", "status"});
    return RunProcess(BrinmorBinary(), args, {{"HOME", Home()}, {"BRINMOR_AGENT_STATUS_DIR", ""}});
  }
};

// Prompts and entries go in lockstep: each entry is typed only after its prompt has appeared, so
// the steps cannot be reordered.
TEST_F(AgentCliStatusTest, SetPasswordOnATerminalAsksUntilTheEntryIsLongEnoughAndWritesABcryptEntry) {
  // The test creates neither folder, so the command has to, and the mode it gives the inner one is
  // checked at the end.
  const std::filesystem::path file = dir_ / "new" / "folder" / "htpasswd";
  PtyRun run({"agent", "management", "set-password", "--file", file.string(), "--username", "alice"}, Home());
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.ReadUntil("New password for \"alice\": ")) << run.Output();
  // One character short of the minimum of 8. A terminal's Enter key sends a carriage return, hence
  // \r and not \n.
  run.Type("seven77\r");
  ASSERT_TRUE(run.ReadUntil("*******")) << "every typed character shows as a star: " << run.Output();
  ASSERT_TRUE(run.ReadUntil("password must be at least 8 characters")) << run.Output();
  ASSERT_TRUE(run.ReadUntil("New password for \"alice\": ")) << run.Output();
  // Exactly 8 characters, the shortest entry that is accepted.
  run.Type("eight888\r");
  ASSERT_TRUE(run.ReadUntil("Confirm password: ")) << run.Output();
  run.Type("eight888\r");
  ASSERT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_NE(run.Output().find("Password for \"alice\" saved to " + file.string()), std::string::npos) << run.Output();
  // The output holds what the terminal showed during the whole run, so this covers both the entry
  // and its confirmation.
  EXPECT_EQ(run.Output().find("eight888"), std::string::npos) << "the password was echoed: " << run.Output();

  const std::string content = ReadFile(file);
  // "$2b$" opens a bcrypt hash, so the password was not stored as typed.
  EXPECT_TRUE(content.starts_with("alice:$2b$")) << content;
  // One newline means one entry, with its line ended.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without --username and --file the command falls back to "admin" and the file under HOME. Entries
// that differ end the command with status 1, whereas a password that is too short is asked for
// again.
TEST_F(AgentCliStatusTest, SetPasswordWithEntriesThatDifferFailsAndWritesNothing) {
  PtyRun run({"agent", "management", "set-password"}, Home());
  ASSERT_TRUE(run.ReadUntil("New password for \"admin\": ")) << run.Output();
  run.Type("first-password\r");
  ASSERT_TRUE(run.ReadUntil("Confirm password: ")) << run.Output();
  run.Type("other-password\r");
  ASSERT_EQ(run.Wait(), 1) << run.Output();
  EXPECT_NE(run.Output().find("Error: passwords do not match"), std::string::npos) << run.Output();
  EXPECT_FALSE(std::filesystem::exists(UsersFile()));
}

// Run without a pseudo-terminal, the command has to refuse before any prompt: the whole of its
// error output is the one line compared here.
TEST_F(AgentCliStatusTest, SetPasswordWithoutATerminalFails) {
  ProcessResult r = RunProcess(BrinmorBinary(), {"agent", "management", "set-password"}, {{"HOME", Home()}});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "Error: standard input is not a terminal\n");
  EXPECT_FALSE(std::filesystem::exists(UsersFile()));
}

// The same empty folder is asked about in three ways. The listings treat "no agent" as a normal
// answer with status 0, while --ready turns it into a failure that a script can test.
TEST_F(AgentCliStatusTest, AnEmptyStatusFolderListsNothingAndIsNotReady) {
  const std::string empty = (dir_ / "empty.d").string();
  ProcessResult json = Status({"--json", "--source", "files", "--status-directory", empty});
  EXPECT_EQ(json.ExitCode, 0) << json.Err;
  EXPECT_EQ(json.Out, "[]\n");

  ProcessResult text = Status({"--status-directory", empty});
  EXPECT_EQ(text.ExitCode, 0) << text.Err;
  EXPECT_EQ(text.Out, "no running agent found in " + empty + "\n");

  ProcessResult ready = Status({"--ready", "--status-directory", empty});
  EXPECT_EQ(ready.ExitCode, 1);
  EXPECT_EQ(ready.Out, "");
  // Only the beginning is compared; what follows "on" is left open.
  EXPECT_TRUE(ready.Err.starts_with("Error: no running agent found in " + empty + " on ")) << ready.Err;
}

// The steps build on one another: the live agent is read through its files and its console, a
// prune must spare it, and only then is it killed, its files aged, and the prune repeated.
TEST_F(AgentCliStatusTest, ARunningAgentIsListedFromItsStatusFileAndItsConsoleAndPrunedOnceKilled) {
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  // Chosen before the agent starts because the address goes into its configuration and into the
  // texts expected later.
  const int console = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(console);
  auto server = StartServer();
  auto agent = StartAgent(StatusSection() + "management:\n  listen-address: " + address + "\n" +
                          "traffic:\n  tunnels:\n" + TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));
  // The agent signs in and brings its tunnel up after it has started, so its status document is
  // polled until both show; the commands below would otherwise race with it.
  std::optional<nlohmann::json> doc = DocumentUntil(
      [](const nlohmann::json& d) {
        // The order of the tests matters: operator[] on a const json is undefined for a missing
        // key, so contains comes first, and the size check guards index 0.
        return d.value("ready", false) && d.contains("tunnels") && d["tunnels"].size() == 1 &&
               d["tunnels"][0].value("state", "") == "running";
      },
      seconds(30));
  ASSERT_TRUE(doc.has_value()) << agent->Log();
  // Taken from the status document, so the listings below are held against the agent's own id.
  const std::string id = doc->value("instance_id", "");

  ProcessResult json = Status({"--json", "--source", "files", "--status-directory", StatusDir().string()});
  ASSERT_EQ(json.ExitCode, 0) << json.Err;
  nlohmann::json tunnels = nlohmann::json::parse(json.Out);
  ASSERT_EQ(tunnels.size(), 1u) << json.Out;
  EXPECT_EQ(tunnels[0]["instance_id"], id);
  EXPECT_EQ(tunnels[0]["tunnel_config"]["name"], "app");
  EXPECT_EQ(tunnels[0]["state"], "running");
  EXPECT_EQ(tunnels[0]["stats"]["established"], true);

  ProcessResult text = Status({"--status-directory", StatusDir().string()});
  ASSERT_EQ(text.ExitCode, 0) << text.Err;
  // The text form shortens the id to its first 8 characters; the process id and the configuration
  // path tie the line to this very agent.
  EXPECT_TRUE(text.Out.starts_with("agent " + id.substr(0, 8) + " (pid " + std::to_string(agent->Pid()) + ", " +
                                   (dir_ / "agent.yaml").string() + ") - signed in, ready\n"))
      << text.Out;
  EXPECT_NE(text.Out.find("  management console: http://" + address + "\n"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("  1. app (tcp) - running\n"), std::string::npos) << text.Out;

  ProcessResult ready = Status({"--ready", "--status-directory", StatusDir().string()});
  EXPECT_EQ(ready.ExitCode, 0) << ready.Err;
  // Success is silent with --ready: the exit status is the whole answer.
  EXPECT_EQ(ready.Out, "");

  // The console has local accounts but no admin yet: the command says so and stops there.
  ProcessResult http = Status({"--source", "http", "--management-listen-address", address});
  EXPECT_EQ(http.ExitCode, 0) << http.Err;
  EXPECT_EQ(http.Out, "management enabled at " + address + "\nlocal auth enabled: true\nconfigured: false\n" +
                          "setup not yet complete - visit http://" + address + "/ui to finish first-run setup\n");
  // Readiness does not depend on the first-run setup: the same console that has just reported
  // "configured: false" passes here.
  ProcessResult http_ready = Status({"--source", "http", "--ready", "--management-listen-address", address});
  EXPECT_EQ(http_ready.ExitCode, 0) << http_ready.Err;

  // A running agent is never pruned.
  ProcessResult keep = Status({"--prune", "--status-directory", StatusDir().string()});
  EXPECT_EQ(keep.ExitCode, 0) << keep.Err;
  EXPECT_EQ(keep.Out, "no stopped agents' status files to remove in " + StatusDir().string() + "\n");
  // Both of the agent's files are still there, the lock file among them.
  EXPECT_EQ(StatusFiles().size(), 2u);

  // SIGKILL cannot be caught, so the agent gets no chance to remove its files, and they stay
  // behind for the prune.
  agent->Signal(SIGKILL);
  // The process has to be gone before the next commands, or they could still find a running agent.
  ASSERT_TRUE(agent->WaitExit(std::chrono::seconds(20)).has_value());
  // A lock file touched in the last seconds may belong to an agent that is starting; this one is
  // made old instead of waiting.
  for (const std::string& name : StatusFiles()) {
    const std::string path = (StatusDir() / name).string();
    // The first value is the access time and the second the modification time, both set to a
    // moment in 2001, far outside the last seconds.
    timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), old), 0) << path;
  }
  // Leftover files alone do not count as a running agent: the plain listing passes over them, and
  // --all brings them back, marked as no longer running.
  ProcessResult stale = Status({"--status-directory", StatusDir().string()});
  EXPECT_EQ(stale.Out, "no running agent found in " + StatusDir().string() + "\n");
  ProcessResult all = Status({"--all", "--status-directory", StatusDir().string()});
  EXPECT_NE(all.Out.find("no longer running"), std::string::npos) << all.Out;

  ProcessResult prune = Status({"--prune", "--status-directory", StatusDir().string()});
  EXPECT_EQ(prune.ExitCode, 0) << prune.Err;
  // Named by the same 8 characters as in the listing, which shows that the killed agent is the one
  // removed.
  EXPECT_EQ(prune.Out, "removed agent " + id.substr(0, 8) + "\n");
  // The lock file has to go along with the status document.
  EXPECT_TRUE(StatusFiles().empty()) << testing::PrintToString(StatusFiles());
  // The agent was killed above, so only the server is left to stop.
  StopCleanly(*server);
}

// The counterpart of the console without an admin: once an account exists, a query without
// credentials has to fail instead of pointing to the setup.
TEST_F(AgentCliStatusTest, AConsoleWithAnAdminAccountRefusesTheUncredentialedSearch) {
  std::filesystem::create_directories(UsersFile().parent_path());
  {
    // The account is made before the agent starts, and the inner scope ends this run first.
    PtyRun run({"agent", "management", "set-password"}, Home());
    ASSERT_TRUE(run.ReadUntil("New password for \"admin\": ")) << run.Output();
    run.Type("an-admin-password\r");
    ASSERT_TRUE(run.ReadUntil("Confirm password: ")) << run.Output();
    run.Type("an-admin-password\r");
    ASSERT_EQ(run.Wait(), 0) << run.Output();
    // A file under HOME is reported with "~", while a path outside it, as in the first test, is
    // printed in full.
    EXPECT_NE(run.Output().find("Password for \"admin\" saved to ~/.config/quarn/brinmor/htpasswd"), std::string::npos)
        << run.Output();
  }
  const int console = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(console);
  // No tunnels are configured, so no server is started; readiness rests on the console alone.
  auto agent = StartAgent(StatusSection() + "management:\n  listen-address: " + address + "\n");
  // The agent is ready once its console listens.
  ASSERT_TRUE(DocumentUntil([](const nlohmann::json& d) { return d.value("ready", false); }, seconds(30)))
      << agent->Log();
  ProcessResult http = Status({"--source", "http", "--management-listen-address", address});
  EXPECT_EQ(http.ExitCode, 1);
  // The sign-in state is printed before the refused query, so standard output carries these lines
  // even though the command fails.
  EXPECT_EQ(http.Out, "management enabled at " + address + "\nlocal auth enabled: true\nconfigured: true\n");
  EXPECT_TRUE(http.Err.starts_with("Error: failed to query metadata endpoint: ")) << http.Err;
  StopCleanly(*agent);
}

// Covers where the settings come from: a good file, a bad one, none at all, and the command group
// called without a subcommand.
TEST_F(AgentCliStatusTest, TheAgentFileIsCheckedStrictlyAndItsStatusFolderIsUsed) {
  const std::string folder = (dir_ / "from-file.d").string();
  const std::string good = (dir_ / "good.yaml").string();
  WriteFile(good, "status:\n  directory: " + folder + "\n");
  ProcessResult r = Status({"-c", good});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // No --status-directory was passed, so the folder named here can only have come from the file.
  EXPECT_EQ(r.Out, "no running agent found in " + folder + "\n");

  const std::string bad = (dir_ / "bad.yaml").string();
  WriteFile(bad, "not-an-agent-key: 1\n");
  // The flag already names a folder, yet the unknown key still stops the command: the file is
  // checked even when its setting would not be needed.
  ProcessResult refused = Status({"-c", bad, "--status-directory", folder});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_TRUE(refused.Err.starts_with("Error: invalid configuration in " + bad + ":\n")) << refused.Err;

  // No agent file at the default place: the command runs without one.
  ProcessResult none = Status({"--json"});
  EXPECT_EQ(none.ExitCode, 0) << none.Err;
  EXPECT_EQ(none.Out, "[]\n");

  // A group without a subcommand is no error: it exits with 0 and names its subcommands on
  // standard output.
  ProcessResult group = RunProcess(BrinmorBinary(), {"agent", "management"}, {{"HOME", Home()}});
  EXPECT_EQ(group.ExitCode, 0) << group.Err;
  EXPECT_NE(group.Out.find("set-password"), std::string::npos) << group.Out;
}

// With local accounts disabled the console answers without credentials, so this test reaches the
// tunnel list that the two consoles above withheld.
TEST_F(AgentCliStatusTest, AConsoleWithoutLocalAccountsListsTheTunnels) {
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  auto server = StartServer();
  auto agent = StartAgent(StatusSection() + "management:\n  listen-address: " + address +
                          "\n  local-auth-disabled: true\n" + "traffic:\n  tunnels:\n" +
                          TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));
  // Waits for more than the "running" state: the tunnel must be established and have a URL,
  // because the output below is expected to show "up" and that URL.
  std::optional<nlohmann::json> doc = DocumentUntil(
      [](const nlohmann::json& d) {
        return d.value("ready", false) && d.contains("tunnels") && d["tunnels"].size() == 1 &&
               d["tunnels"][0].value("established", false) && !d["tunnels"][0].value("endpoint_urls", nlohmann::json::array()).empty();
      },
      seconds(30));
  ASSERT_TRUE(doc.has_value()) << agent->Log();
  // Read from the status document and later looked for in the console's answers, so both sources
  // have to agree.
  const std::string url = (*doc)["tunnels"][0]["endpoint_urls"][0];

  // No live agent in this folder, and a console address: the console is asked.
  const std::string empty = (dir_ / "empty.d").string();
  ProcessResult text = Status({"--status-directory", empty, "--management-listen-address", address});
  ASSERT_EQ(text.ExitCode, 0) << text.Err;
  // Stops after "app/" because the rest of the name is not fixed; the remainder of the line is
  // looked for separately.
  const std::string head = "management enabled at " + address + "\nlocal auth enabled: false\n1. app/";
  EXPECT_TRUE(text.Out.starts_with(head)) << text.Out;
  EXPECT_NE(text.Out.find(" (tcp) - up\n  " + url + "\n"), std::string::npos) << text.Out;

  ProcessResult json = Status({"--source", "http", "--json", "--management-listen-address", address});
  ASSERT_EQ(json.ExitCode, 0) << json.Err;
  ASSERT_TRUE(json.Out.starts_with("management enabled at " + address + "\nlocal auth enabled: false\n")) << json.Out;
  // Two plain lines come before the array, so the whole output is not valid JSON. Parsing starts
  // at the first "[", and neither of those lines contains one.
  nlohmann::json list = nlohmann::json::parse(json.Out.substr(json.Out.find('[')));
  ASSERT_EQ(list.size(), 1u) << json.Out;
  EXPECT_EQ(list[0]["tunnel_config"]["name"], "app");
  EXPECT_EQ(list[0]["state"], "running");

  ProcessResult urls = Status({"--source", "http", "--json", "--endpoint-urls", "--management-listen-address", address});
  ASSERT_EQ(urls.ExitCode, 0) << urls.Err;
  // With --endpoint-urls the array holds bare strings instead of tunnel objects; the leading
  // newline shows that it starts on a line of its own.
  EXPECT_TRUE(urls.Out.ends_with("\n[\"" + url + "\"]\n")) << urls.Out;
  // The agent goes first, so that it does not lose its server while still running.
  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::e2e
