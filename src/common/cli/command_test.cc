/*
 * Runs whole command lines against small command trees and checks the outcome: which command ran
 * and with which arguments, what its flags hold, and what was written to the output and error
 * streams. Tree sends both streams into buffers and has its run functions note their call, so a
 * test runs a line and then reads these back. The tests build their commands afresh, so nothing
 * passes from one to another; runs that share a tree inside one test rely on Execute returning the
 * flags to their defaults.
 */
#include "common/cli/command.h"
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brinmor::common::cli {
namespace BRINMOR_UNITY_ID {

// A small tree: root > serve (flags of every kind) and root > group > leaf.
struct Tree {
  Tree() {
    // Set on the root alone; the subcommands reach these buffers through their parents. Both are
    // declared after Root, but all members exist by the time the constructor's body runs.
    Root.SetOut(&out);
    Root.SetErr(&err);
    auto s = std::make_unique<Command>("serve <dir>", "Serve a folder");
    s->AddStringFlag("config", "c", "/etc/x.yaml", "config file");
    s->AddBoolFlag("json", "", false, "print JSON");
    s->AddFlag(FlagSpec{.Name = "port", .Shorthand = "p", .Usage = "port", .Kind = FlagKind::kInt, .Defaults = {"8080"}});
    s->AddFlag(FlagSpec{.Name = "wait", .Usage = "wait", .Kind = FlagKind::kDuration, .Defaults = {"5s"}});
    s->AddFlag(FlagSpec{.Name = "tag", .Usage = "tags", .Kind = FlagKind::kStringList, .Defaults = {"a", "b"}});
    s->AddFlag(FlagSpec{.Name = "secret-mode", .Usage = "hidden", .Kind = FlagKind::kString, .Hidden = true});
    s->AddFlag(FlagSpec{.Name = "old", .Usage = "old flag", .Kind = FlagKind::kBool, .Deprecated = "use --json"});
    // No argument policy is set, so any positional arguments, or none, are accepted. The lambda
    // holds this, so the Tree must stay where it was built.
    s->SetRun([this](brinmor::Context, Command& cmd, const std::vector<std::string>& args) -> Status {
      Ran = cmd.CommandPath();
      GotArgs = args;
      return Ok();
    });
    Serve = Root.AddCommand(std::move(s));
    // Has no run function, so it prints its help when named alone and reports a word other than
    // leaf as an unknown command.
    Command* group = Root.AddCommand(std::make_unique<Command>("group", "A group"));
    auto l = std::make_unique<Command>("leaf", "A leaf");
    l->SetArgs(NoArgs());
    l->SetRun([this](brinmor::Context, Command& cmd, const std::vector<std::string>&) -> Status {
      Ran = cmd.CommandPath();
      return Error("leaf failed");
    });
    group->AddCommand(std::move(l));
  }

  Status Run(std::vector<std::string> args) { return Root.Execute(Background(), args); }

  Command Root{"prog", "A program"};
  Command* Serve = nullptr;
  std::ostringstream out, err;
  std::string Ran;
  std::vector<std::string> GotArgs;
};

TEST(CommandTest, FlagsTakeTheirValuesAndDefaults) {
  Tree t;
  // The flag --tag arrives as the texts "x" and "y,z", and Set splits the second at its comma,
  // which makes three elements. The word dir follows a complete --tag=y,z and so stays positional.
  ASSERT_TRUE(t.Run({"serve", "-c", "/tmp/a.yaml", "--json", "-p", "9000", "--tag", "x", "--tag=y,z", "dir"}).has_value());
  EXPECT_EQ(t.Ran, "prog serve");
  EXPECT_EQ(t.GotArgs, std::vector<std::string>{"dir"});
  const Command& s = *t.Serve;
  EXPECT_EQ(s.LookupFlag("config")->Text(), "/tmp/a.yaml");
  EXPECT_TRUE(s.LookupFlag("json")->Bool());
  EXPECT_EQ(s.LookupFlag("port")->Text(), "9000");
  EXPECT_TRUE(s.LookupFlag("port")->Changed());
  // The first use replaces the default list, later ones append.
  EXPECT_EQ(s.LookupFlag("tag")->Values(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_FALSE(s.LookupFlag("wait")->Changed());
  EXPECT_EQ(s.LookupFlag("wait")->Text(), "5s");

  // A second run starts from the defaults again.
  ASSERT_TRUE(t.Run({"serve", "--json=false", "--config="}).has_value());
  EXPECT_FALSE(s.LookupFlag("json")->Bool());
  EXPECT_TRUE(s.LookupFlag("config")->Changed());
  // Given but empty: the text is "" and not the default "/etc/x.yaml", which only an unchanged
  // flag shows.
  EXPECT_EQ(s.LookupFlag("config")->Text(), "");
  EXPECT_EQ(s.LookupFlag("tag")->Values(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.LookupFlag("port")->Changed());
  EXPECT_TRUE(t.GotArgs.empty());

  // An empty list value empties the list; after "--" an empty assignment is an argument.
  ASSERT_TRUE(t.Run({"serve", "--tag=", "--", "--config="}).has_value());
  EXPECT_TRUE(s.LookupFlag("tag")->Changed());
  EXPECT_TRUE(s.LookupFlag("tag")->Values().empty());
  EXPECT_FALSE(s.LookupFlag("config")->Changed());
  EXPECT_EQ(t.GotArgs, std::vector<std::string>{"--config="});
}

TEST(CommandTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  };
  // The rows cover refusals from different stages: stray words, an argument policy, flag texts and
  // a failing run function. In {"extra", "serve"} the stray word sits on the root while serve is
  // the target, so the message names the root. With "--json=" before "dir" the empty value must
  // stay empty and not swallow the next word.
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"prog\""},
      {{"group", "bogus"}, "unknown command \"bogus\" for \"prog group\""},
      {{"extra", "serve"}, "unknown command \"extra\" for \"prog\""},
      {{"group", "leaf", "x"}, "\"prog group leaf\" accepts no arguments, received 1"},
      {{"serve", "-p", "ten"}, "invalid argument \"ten\" for \"-p, --port\" flag"},
      {{"serve", "--wait", "5"}, "invalid argument \"5\" for \"--wait\" flag: time: missing unit in duration \"5\""},
      {{"serve", "--json=maybe"}, "invalid argument \"maybe\" for \"--json\" flag"},
      {{"serve", "--json="}, "invalid argument \"\" for \"--json\" flag"},
      {{"serve", "--json=", "dir"}, "invalid argument \"\" for \"--json\" flag"},
      {{"serve", "--port="}, "invalid argument \"\" for \"-p, --port\" flag"},
      {{"group", "leaf"}, "leaf failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    Tree t;
    Status s = t.Run(c.Args);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.Want);
  }
  // The parser's own refusals are errors too, worded by it.
  for (std::vector<std::string> args : {std::vector<std::string>{"serve", "--bogus"}, {"serve", "-c"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree t;
    Status s = t.Run(args);
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(s.error().Message().empty());
    // An empty Ran shows that the refusal came before any run function was called.
    EXPECT_EQ(t.Ran, "");
  }
}

TEST(CommandTest, HelpListsVisibleFlagsAndCommands) {
  Tree t;
  ASSERT_TRUE(t.Run({"serve", "--help"}).has_value());
  EXPECT_EQ(t.Ran, "");
  std::string help = t.out.str();
  EXPECT_NE(help.find("Serve a folder"), std::string::npos) << help;
  EXPECT_NE(help.find("prog serve <dir> [flags]"), std::string::npos) << help;
  EXPECT_NE(help.find("-c, --config string"), std::string::npos) << help;
  EXPECT_NE(help.find("config file (default \"/etc/x.yaml\")"), std::string::npos) << help;
  EXPECT_NE(help.find("--tag strings"), std::string::npos) << help;
  // A hidden flag has no row in the help, though the command line still takes it.
  EXPECT_EQ(help.find("secret-mode"), std::string::npos) << help;

  // A command that cannot run prints its help when given nothing to do.
  Tree g;
  ASSERT_TRUE(g.Run({"group"}).has_value());
  EXPECT_NE(g.out.str().find("leaf"), std::string::npos) << g.out.str();
}

TEST(CommandTest, DeprecatedFlagPrintsItsNotice) {
  Tree t;
  ASSERT_TRUE(t.Run({"serve", "--old"}).has_value());
  // The notice goes to serve's error stream, which is the root's buffer; the run itself still
  // succeeds.
  EXPECT_EQ(t.err.str(), "Flag --old has been deprecated, use --json\n");
}

TEST(CommandTest, ExecuteMainPrintsTheErrorAndFails) {
  Tree t;
  const char* argv[] = {"prog", "group", "leaf"};
  EXPECT_EQ(ExecuteMain(t.Root, Background(), 3, argv), 1);
  EXPECT_EQ(t.err.str(), "Error: leaf failed\n");
  const char* ok[] = {"prog", "serve"};
  EXPECT_EQ(ExecuteMain(t.Root, Background(), 2, ok), 0);
}

TEST(CommandTest, ExecuteMainTakesTheStatusOfAnExitStatusErrorInTheChain) {
  Tree t;
  Command* leaf = t.Root.AddCommand(std::make_unique<Command>("later", "Not built yet"));
  leaf->SetRun([](brinmor::Context, Command&, const std::vector<std::string>&) -> Status {
    // Wrapped with %w, so the status is found by searching the chain and not on the outermost
    // error, while the message keeps both parts.
    return Errorf("running: %w", Error::Make<ExitStatusError>(3, "not built yet"));
  });
  const char* argv[] = {"prog", "later"};
  EXPECT_EQ(ExecuteMain(t.Root, Background(), 2, argv), 3);
  EXPECT_EQ(t.err.str(), "Error: running: not built yet\n");
}

TEST(CommandTest, PreRunMaySetFlagsAndTheContext) {
  // Static, so that both lambdas can use the key without capturing it.
  static constexpr ContextKey<std::string> kKey{"test"};
  Command root("prog");
  auto c = std::make_unique<Command>("share <path>");
  c->SetArgs(ExactArgs(1));
  c->AddFlag(FlagSpec{.Name = "path", .Kind = FlagKind::kString, .Hidden = true});
  c->SetPreRun([](brinmor::Context ctx, Command& cmd, const std::vector<std::string>& args) -> Status {
    // The index is valid because ExactArgs(1) has passed before the pre-run is called.
    BRINMOR_TRY(cmd.LookupFlag("path")->Set({args[0]}));
    cmd.SetContext(WithValue(ctx, kKey, std::string("pre")));
    return Ok();
  });
  std::string seen;
  c->SetRun([&seen](brinmor::Context ctx, Command& cmd, const std::vector<std::string>&) -> Status {
    seen = *ctx.Value(kKey) + ":" + cmd.LookupFlag("path")->Text();
    return Ok();
  });
  root.AddCommand(std::move(c));
  ASSERT_TRUE(root.Execute(Background(), {"share", "/srv"}).has_value());
  EXPECT_EQ(seen, "pre:/srv");
  // Refused by the argument policy, so neither the pre-run nor the run function is reached.
  Status none = root.Execute(Background(), {"share"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "accepts 1 arg(s), received 0");
}

}  // namespace
}  // namespace brinmor::common::cli
