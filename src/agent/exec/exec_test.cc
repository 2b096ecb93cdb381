/*
 * Exercises the exec registry, the typed decoding of an entry's config block, and the runner that
 * turns an entry into a command. A small settings record and fake execs stand in for a real exec
 * type, so a built exec shows through its config file path what was decoded and which type built
 * it. The runner tests capture the log in memory and check both the rendered command and the
 * logged events; one of them also starts a real shell and waits for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/exec/exec_type.h"
#include "agent/exec/runner.h"
#include "agent/exec/typed_exec_type.h"
#include "common/config/finding.h"
#include "common/util/home.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::exec {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
using common::config::Finding;
using common::config::NewCollector;
using ::testing::ElementsAre;
using platform::log::Level;
using platform::log::testing::CaptureWriter;
using platform::record::Record;

struct MaddyConfig {
  std::string Hostname;
  static const Record<MaddyConfig>& Fields() {
    static const auto fields = Record<MaddyConfig>().Field(BRINMOR_FIELD(Hostname), "hostname");
    return fields;
  }
};

// Hands back the string it was built with and touches no file, so the tests can use paths that
// need not exist.
class FakeExec : public Exec {
 public:
  explicit FakeExec(std::string file) : file_(std::move(file)) {}
  std::string ConfigFile() const override { return file_; }

 private:
  std::string file_;
};

// Adds the optional StderrLeveler interface to the fake, so the level the runner picks for
// standard error can be compared with the one for a plain FakeExec.
class QuietExec final : public FakeExec, public StderrLeveler {
 public:
  using FakeExec::FakeExec;
  Level StderrLevel() const override { return Level::Info; }
};

// The builder captures the tag and puts it before the decoded host name: Maddy("m") with hostname
// mx.example.test gives the config file "m:mx.example.test". Types made with different tags share
// the name "maddy" yet can be told apart.
ExecTypePtr Maddy(std::string tag) {
  NewExecFunc<MaddyConfig> build = [tag](Context, const ExecConfig&, std::shared_ptr<MaddyConfig> c) -> Result<ExecPtr> {
    return std::make_shared<FakeExec>(tag + ":" + c->Hostname);
  };
  return NewExecType<MaddyConfig>("maddy", build);
}

TEST(ExecRegistryTest, ASecondTypeOfOneNameIsRefusedAndTypesAreSorted) {
  Registry registry;
  ASSERT_TRUE(registry.Register(Maddy("first")));
  Status again = registry.Register(Maddy("second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrExecTypeAlreadyRegistered));
  EXPECT_EQ(again.error().Message(), "exec type already registered: \"maddy\"");
  // The first type must survive the refusal. With no config block the host name stays empty, so
  // the result is its tag and the colon alone.
  auto made = registry.Get("maddy")->NewExec(Background(), ExecConfig{});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->ConfigFile(), "first:");

  Registry sorted;
  // The names are registered out of order, so the sorted result cannot come from the order of
  // insertion.
  for (const char* name : {"b", "a", "c"}) {
    // Only the names matter here; the builder is not run, so a null exec is enough.
    NewExecFunc<MaddyConfig> none = [](Context, const ExecConfig&, std::shared_ptr<MaddyConfig>) -> Result<ExecPtr> {
      return ExecPtr();
    };
    ASSERT_TRUE(sorted.Register(NewExecType<MaddyConfig>(name, none)));
  }
  std::vector<std::string> names;
  for (const auto& t : sorted.Types()) names.push_back(t->Name());
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));
}

TEST(TypedExecTypeTest, SettingsAreDecodedFromTheEntrysConfigBlock) {
  auto type = Maddy("m");
  ExecConfig entry;
  entry.Config = agent::types::Block{{"hostname", "mx.example.test"}};
  auto made = type->NewExec(Background(), entry);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ((*made)->ConfigFile(), "m:mx.example.test");

  // The misspelt key must fail on both paths: NewExec returns one error that names the type, and
  // CheckConfig adds a finding at the key's full path below the entry.
  entry.Config = agent::types::Block{{"hostnam", "x"}};
  auto bad = type->NewExec(Background(), entry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "failed to decode maddy exec config: hostnam: unknown key");
  auto root = NewCollector();
  type->CheckConfig(entry, root.Field("exec").Index(0));
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"exec[0].config.hostnam", "unknown key"}));
}

// Writer must stay declared before Logger: members are initialised in the order of declaration,
// and Logger's initialiser reads Writer.
struct Logged {
  std::shared_ptr<CaptureWriter> Writer = std::make_shared<CaptureWriter>();
  platform::log::Logger Logger{Writer};
};

// Takes the config by value and puts that copy behind a shared const pointer, so a test may change
// its own ExecConfig afterwards and use it for another runner.
Runner MakeRunner(ExecConfig config, ExecPtr exec, const Logged& logged) {
  return NewRunner(std::make_shared<const ExecConfig>(std::move(config)), std::move(exec), logged.Logger);
}

TEST(RunnerTest, TheCommandAsRenderedFromTheConfiguration) {
  // The home folder is found once per process, so the expectations follow it rather than set it.
  const std::string home = common::util::HomeDir().value();
  ::setenv("BRINMOR_RUNNER_TEST_BIN", "/opt/mail", 1);
  struct Case {
    std::string Name;
    std::string Command;
    std::vector<std::string> Args;
    std::string WorkingDirectory;
    std::string Path;
    std::vector<std::string> Argv;
    std::string Dir;
  };
  // Path is expanded and cleaned, while the first argument keeps the command as configured. In the
  // second case the variable becomes /opt/mail, /opt/mail/./bin//maddy is cleaned to
  // /opt/mail/bin/maddy, and the folder /srv/../var becomes /var.
  const Case cases[] = {
      {"config file action", "~/bin/maddy", {"--config={{.ConfigFile}}", "run"}, "~/work", home + "/bin/maddy",
       {"~/bin/maddy", "--config=/etc/maddy.conf", "run"}, home + "/work"},
      {"variables and cleaning", "${BRINMOR_RUNNER_TEST_BIN}/./bin//maddy", {}, "/srv/../var", "/opt/mail/bin/maddy",
       {"${BRINMOR_RUNNER_TEST_BIN}/./bin//maddy"}, "/var"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExecConfig config;
    config.Command = c.Command;
    config.Args = c.Args;
    config.WorkingDirectory = c.WorkingDirectory;
    Logged logged;
    auto cmd = MakeRunner(config, std::make_shared<FakeExec>("/etc/maddy.conf"), logged).Cmd();
    ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
    EXPECT_EQ(cmd->Path, c.Path);
    EXPECT_EQ(cmd->Args, c.Argv);
    EXPECT_EQ(cmd->Dir, c.Dir);
  }
  ::unsetenv("BRINMOR_RUNNER_TEST_BIN");
}

TEST(RunnerTest, FailuresToRender) {
  struct Case {
    std::string Name;
    std::string Command;
    std::string Arg;
    std::string WorkingDirectory;
    std::string Message;
  };
  // Messages are matched as substrings, so the last two can stop after the colon and leave the
  // underlying cause open.
  const Case cases[] = {
      {"another value", "/bin/true", "--x={{.Other}}", "", "map has no entry for key \"Other\""},
      {"unclosed action", "/bin/true", "{{.ConfigFile", "", "unclosed action"},
      {"command of another user's home", "~nobody/bin/x", "", "", "failed to expand command path \"~nobody/bin/x\": "},
      {"working directory of another user's home", "/bin/true", "", "~nobody",
       "failed to expand working directory path \"~nobody\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExecConfig config;
    config.Command = c.Command;
    // An empty Arg stands for no arguments at all, not for one empty argument.
    if (!c.Arg.empty()) config.Args = {c.Arg};
    config.WorkingDirectory = c.WorkingDirectory;
    Logged logged;
    auto cmd = MakeRunner(config, std::make_shared<FakeExec>("/etc/x.conf"), logged).Cmd();
    ASSERT_FALSE(cmd.has_value());
    EXPECT_THAT(cmd.error().Message(), ::testing::HasSubstr(c.Message));
  }
}

TEST(RunnerTest, TheEnvironmentIsExactlyTheConfiguredOneAndOnlyItsNamesAreLogged) {
  ExecConfig config;
  config.Command = "/usr/bin/env";
  // A value may itself hold an equals sign: MODE with the value a=b must come out as "MODE=a=b".
  config.Environment = {{"TOKEN", "s3cret"}, {"MODE", "a=b"}};
  Logged logged;
  auto cmd = MakeRunner(config, std::make_shared<FakeExec>(""), logged).Cmd();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_THAT(cmd->Env, ::testing::UnorderedElementsAre("TOKEN=s3cret", "MODE=a=b"));
  auto runner = logged.Writer->WithMessage("runner");
  ASSERT_EQ(runner.size(), 1u);
  EXPECT_EQ(runner[0]["command"], "env");
  EXPECT_EQ(runner[0]["rendered_env"], nlohmann::ordered_json({"MODE", "TOKEN"}));
  EXPECT_EQ(runner[0]["rendered_args"], nlohmann::ordered_json({"/usr/bin/env"}));
  // Looks through every captured line, not just the runner event, so the value cannot slip out in
  // another message.
  for (const std::string& line : logged.Writer->Lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("s3cret")));

  // With nothing configured the command's environment must be empty, not a copy of the variables
  // this process runs with.
  config.Environment.clear();
  auto empty = MakeRunner(config, std::make_shared<FakeExec>(""), logged).Cmd();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Env.empty());
}

// Starts the command and waits for it on this loop.
asio::awaitable<void> StartAndWait(platform::process::Command cmd) {
  auto p = platform::process::Start(co_await asio::this_coro::executor, cmd);
  // The plain ASSERT macros leave by an ordinary return, which a coroutine does not allow; hence
  // the coroutine forms.
  BRINMOR_CO_ASSERT_OK(p);
  auto status = co_await (*p)->Wait(Background());
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_TRUE(status->Success()) << status->String();
}

TEST(RunnerTest, TheProcessOutputGoesToTheLogOneEventPerChunk) {
  struct Case {
    std::string Name;
    ExecPtr Exec;
    std::string StderrLevel;
  };
  const Case cases[] = {
      {"errors at error level", std::make_shared<FakeExec>("/etc/x.conf"), "error"},
      {"the exec's own level", std::make_shared<QuietExec>("/etc/x.conf"), "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExecConfig config;
    config.Command = "/bin/sh";
    // The shell expands $GREETING from the configured environment, while the template action is
    // filled in before the start, so standard output carries "hello /etc/x.conf". The second echo
    // goes to standard error.
    config.Args = {"-c", "echo \"$GREETING {{.ConfigFile}}\"; echo 'bad thing' >&2"};
    config.Environment = {{"GREETING", "hello"}};
    Logged logged;
    auto cmd = MakeRunner(config, c.Exec, logged).Cmd();
    ASSERT_TRUE(cmd.has_value());
    // The log is read only after the process has been waited for; earlier its output might not
    // have arrived.
    brinmor::testing::RunCoroutine(StartAndWait(*cmd));
    auto out = logged.Writer->WithMessage("hello /etc/x.conf");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["level"], "debug");
    EXPECT_EQ(out[0]["command"], "sh");
    auto err = logged.Writer->WithMessage("bad thing");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["level"], c.StderrLevel);
  }
}

}  // namespace
}  // namespace brinmor::agent::exec
