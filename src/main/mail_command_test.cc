/*
 * Runs the mail command inside a small command tree, as a command line would, and checks the text
 * of the error each set of arguments ends in. The command has no successful outcome here, so the
 * cases differ in which error comes first: the strict check of the file, the option check in Exec
 * or the final refusal. Each case builds its own tree over files in one shared temporary
 * directory.
 */
#include "main/mail_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/scoped_log_state.h"

namespace brinmor::main::mail {
namespace BRINMOR_UNITY_ID {

// A copy of the text Exec returns; the two must change together.
constexpr const char* kMailNoMaddy = "mail accounts need an exec of type \"maddy\", which this build does not provide";

// The command as the tree holds it: the file is checked against the whole agent record, not only
// the keys this command reads, and the options are checked before anything else.
TEST(MailCommandTest, TheAgentFileIsCheckedStrictlyAndTheOptionsBeforeTheRun) {
  platform::log::testing::ScopedLogState log_state;
  brinmor::testing::TempDir dir("brinmor-mail");
  // `traffic` is not in the mail Config, so reaching Exec with this file shows that the check
  // accepts keys the command does not read.
  const std::string agent_file =
      dir.Write("agent.yaml", "management: {listen-address: '127.0.0.1:4444'}\ntraffic: {tunnels: [{name: web}]}\n");
  const std::string unknown = dir.Write("unknown.yaml", "managment: {listen-address: '127.0.0.1:4444'}\n");
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Want;  // the error's text contains this
  };
  const std::vector<Case> cases = {
      {"a key the agent does not know", {"-c", unknown}, "managment: unknown key"},
      {"keys of the agent this command does not read", {"-c", agent_file}, kMailNoMaddy},
      {"a password from standard input for no account", {"-c", agent_file, "--password-stdin"},
       "--password-stdin needs --address"},
      {"an account and its password from standard input",
       {"-c", agent_file, "--address", "alice", "--password-stdin"}, kMailNoMaddy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh tree for each case keeps option values from carrying over to the next.
    common::cli::Command root("brinmor");
    std::ostringstream out;
    root.SetOut(&out);
    root.SetErr(&out);
    common::cli::Command* agent = root.AddCommand(std::make_unique<common::cli::Command>("agent", "agent"));
    agent->AddCommand(NewCommand("quarn", "brinmor", dir.Write("default.yaml", "")));
    std::vector<std::string> args = {"agent", "mail"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Status ran = root.Execute(Background(), args);
    // Has to stop the test on success, since there would be no error to read below.
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().Message(), ::testing::HasSubstr(c.Want));
  }
}

}  // namespace
}  // namespace brinmor::main::mail
