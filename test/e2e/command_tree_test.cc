/*
 * Runs the program's commands as a user would and checks exit codes, standard output and standard
 * error. Help texts are cut into name and text pairs by ListedCommands, and InOrder then looks for
 * the expected pairs among them, so further commands do not break the test. Errors are compared
 * whole instead, down to the last line break. The tests share no state beyond the fixture, whose
 * Write supplies the configuration files and whose Run returns once the program has ended.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/harness.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

class CommandTreeTest : public BinaryTest {};

// The "Commands:" block of a help text: each command's name and short text, in the listed order.
std::vector<std::pair<std::string, std::string>> ListedCommands(const std::string& help) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // Only a line that is exactly this heading opens the block; everything above it is skipped.
    if (line == "Commands:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    // The first empty line closes the block, so sections further down the help are not taken for
    // commands.
    if (line.empty()) break;
    std::istringstream words(line);
    std::string name;
    // Reading the name skips the line's indent, and std::ws skips the padding before the text, so
    // the column widths do not matter. A line "  sign   Write it" gives "sign" and "Write it"; a
    // name standing alone gets an empty text.
    words >> name;
    std::string text;
    std::getline(words >> std::ws, text);
    out.emplace_back(name, text);
  }
  return out;
}

// Whether `want` appears in `got` in its own order (commands of other branches may stand between).
bool InOrder(const std::vector<std::pair<std::string, std::string>>& got,
             const std::vector<std::pair<std::string, std::string>>& want) {
  // Index of the wanted entry looked for now; it moves on only when name and text both match. With
  // a, x, b listed and a, b wanted it goes 1, 1, 2 and the result is true. With b, a wanted it
  // stops at 1, because a came before b, and the result is false. An empty want is found in
  // anything.
  size_t next = 0;
  for (const auto& entry : got)
    if (next < want.size() && entry == want[next]) ++next;
  return next == want.size();
}

// A group without its subcommand prints its help and succeeds; every group lists its commands
// with their short texts in the tree's order.
TEST_F(CommandTreeTest, EachGroupPrintsItsCommandsWithTheirShortTexts) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::pair<std::string, std::string>> Want;
  };
  // The empty argument list is the bare program. The agent and server cases need --help because
  // those commands start the role when run by themselves, while management and plugin are plain
  // groups and print their help without it.
  const std::vector<Case> cases = {
      {{},
       {{"version", "Show version information (use --json for detailed output)"},
        {"agent", "Starts the quarn-brinmor agent"},
        {"server", "Starts the quarn-brinmor server"},
        {"plugin", "Sign, verify and inspect external tunnel server plugins"}}},
      {{"agent", "--help"},
       {{"init", "Interactively create an agent configuration file"},
        {"status", "Show status of running tunnels"},
        {"auth", "Authenticate with a provider"},
        {"management", "Manage the agent's local management-interface authentication"},
        {"mail", "A command for configuring mail"},
        {"config", "Check, describe and print examples of agent config files"},
        {"share", "Instantly share a local file or directory via a secure tunnel"}}},
      {{"server", "--help"}, {{"config", "Check, describe and print examples of server config files"}}},
      {{"agent", "management"},
       {{"set-password", "Set or change the local admin password for the management interface"}}},
      {{"plugin"},
       {{"keygen", "Generate an ed25519 key pair for signing plugin releases"},
        {"sign", "Write and sign the manifest for a plugin release directory"},
        {"verify", "Verify a plugin release as the agent would"},
        {"inspect", "Print a plugin release's manifest"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    ProcessResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // Help that was asked for, or shown for want of a subcommand, goes to standard output and
    // leaves standard error empty.
    EXPECT_EQ(r.Err, "");
    EXPECT_TRUE(InOrder(ListedCommands(r.Out), c.Want)) << r.Out;
  }
  ProcessResult root = Run({"--help"});
  EXPECT_TRUE(root.Out.starts_with("brinmor securely exposes local services, files and TCP ports")) << root.Out;
  EXPECT_NE(root.Out.find("\"brinmor agent init\""), std::string::npos) << root.Out;
}

// `agent mail` reads the agent's file as strictly as the agent does, and reports through the
// entry like every command.
TEST_F(CommandTreeTest, AgentMailChecksTheAgentFileAndItsOptions) {
  // The key is misspelled on purpose: the command has to refuse it rather than ignore the section.
  const std::string unknown = Write("unknown.yaml", "managment: {listen-address: '127.0.0.1:4444'}\n");
  // Holds no unknown key, so the second case fails on its options and not on the file.
  const std::string known = Write("agent.yaml", "traffic: {tunnels: [{name: web, type: hello}]}\n");
  struct Case {
    std::vector<std::string> Args;
    std::string WantErr;
  };
  const std::vector<Case> cases = {
      {{"agent", "mail", "-c", unknown}, "Error: invalid configuration in " + unknown + ":\nmanagment: unknown key\n"},
      {{"agent", "mail", "-c", known, "--password-stdin"}, "Error: --password-stdin needs --address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    ProcessResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, c.WantErr);
  }
  ProcessResult help = Run({"agent", "mail", "--help"});
  EXPECT_NE(help.Out.find("--password-stdin"), std::string::npos) << help.Out;
  EXPECT_NE(help.Out.find("Read the password from the first line of standard input (needs --address)"),
            std::string::npos)
      << help.Out;
}

// A console that nothing would guard off loopback stops the agent at its configuration check,
// whatever its identity, until the operator allows it.
TEST_F(CommandTreeTest, TheAgentRefusesAnUnguardedConsoleOffLoopback) {
  const std::string file = Write("agent.yaml",
                                 "identity: {token-file: /t.yaml}\n"
                                 "management: {listen-address: '0.0.0.0:4444', local-auth-disabled: true}\n");
  // An accepted configuration would leave the agent running; Run gets its result here because the
  // check ends the process.
  ProcessResult r = Run({"agent", "-c", file});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err,
            "Error: invalid configuration in " + file +
                ":\nmanagement.listen-address: \"0.0.0.0:4444\" is not loopback and the management interface has "
                "no authentication (local-auth-disabled is set and the agent has no console login); bind to "
                "loopback, enable local auth, or set allow-unauthenticated-non-loopback if a trusted TLS terminator "
                "sits in front of it\n");
}

}  // namespace
}  // namespace brinmor::e2e
