/*
 * Runs typed commands through a whole command tree and checks the record that reaches the run
 * function, or the error that keeps it from being called. The fixture's Run builds a new tree for
 * each call and leaves the record in got_ and the global log level in level_. Configuration files
 * come from a temporary folder when a flag names them, or from a folder under HOME when the search
 * has to find them. Tests over other records build their own tree and capture the result in a
 * local. The later tests look at the generated flags themselves: their order, kinds, defaults and
 * keys.
 */
#include "common/cli/typed_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/config/collector.h"
#include "common/config/finding.h"
#include "platform/base/defer.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/logger.h"
#include "platform/log/testing/scoped_log_state.h"

namespace brinmor::common::cli {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace log = platform::log;
namespace record = platform::record;

// The members have no initializers; the records that hold this section write "= {}", which gives
// both an empty value.
struct Defaults {
  std::string Endpoint;
  Duration Timeout;
  static const record::Record<Defaults>& Fields() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const auto fields = record::Record<Defaults>()
                                   .Field(BRINMOR_FIELD(Endpoint), "endpoint")
                                   .Field(BRINMOR_FIELD(Timeout), "timeout");
    return fields;
  }
};

// A role record as the agent and server records are made: the shared part squashed, top-level
// keys, a nested section and user maps.
struct RoleConfig {
  // Squashed in the table below, so its keys sit at the top of the file: "log:", not "common:"
  // with a log section inside. The initializers in this struct supply whatever RoleConfig{.Port =
  // 8080} leaves out.
  CommonConfig Common = {};
  std::string Name = {};
  int Port = 0;
  bool JSON = false;
  std::vector<std::string> Tags = {};
  std::map<std::string, std::string> Labels = {};
  Defaults TunnelDefaults = {};

  static const record::Record<RoleConfig>& Fields() {
    // Squash and Doc apply to the field named just before them. The order of the fields is also
    // the order of the flags, which FlagsComeFromTheFieldTable compares name by name.
    static const auto fields = record::Record<RoleConfig>()
                                   .Field(BRINMOR_FIELD(Common))
                                   .Squash()
                                   .Field(BRINMOR_FIELD(Name), "name")
                                   .Doc("the name")
                                   .Field(BRINMOR_FIELD(Port), "port")
                                   .Field(BRINMOR_FIELD(JSON), "json")
                                   .Field(BRINMOR_FIELD(Tags), "tags")
                                   .Field(BRINMOR_FIELD(Labels), "labels")
                                   .Field(BRINMOR_FIELD(TunnelDefaults), "tunnel-defaults");
    return fields;
  }

  // Gathers both findings instead of stopping at the first, so a file with a bad name and a bad
  // port reports the two together. CommandRunE passes this method on, but PrepareRun calls it only
  // when WithConfigValidation was given.
  Status Validate() const {
    auto findings = common::config::NewCollector();
    if (Name == "invalid") findings.Field("name").Errorf("must not be %q", Name);
    if (Port < 0) findings.Field("port").Errorf("must not be negative");
    return findings.Err();
  }
};

// A smaller record of a subcommand that reads the role's file.
struct SmallConfig {
  // With one key, this record does not know the port or log keys of a role's file; the strict
  // check as RoleConfig has to account for them.
  std::string Name;
  static const record::Record<SmallConfig>& Fields() {
    static const auto fields = record::Record<SmallConfig>().Field(BRINMOR_FIELD(Name), "name");
    return fields;
  }
};

// The program's names, then opts.
std::vector<CommandOption> WithNames(const std::vector<CommandOption>& opts = {}) {
  // The names come first because options are applied in order: an option in opts can still replace
  // them.
  std::vector<CommandOption> all = {SetOrgName("quarn"), SetAppName("brinmor")};
  all.insert(all.end(), opts.begin(), opts.end());
  return all;
}

// Sets environment variables for one test and removes them afterwards.
class Env {
 public:
  // Runs on an early return from a failed ASSERT too, so no variable leaks into the next test. The
  // variables are removed, not put back to an earlier value.
  ~Env() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

// The log state is the first member, so it is destroyed last, after the temporary folder.
class TypedCommandTest : public ::testing::Test {
 protected:
  // Running a command sets up the process's logging; the tests after these see it as before.
  log::testing::ScopedLogState log_state_;

  void SetUp() override {
    const char* home = std::getenv("HOME");
    // A fatal failure here keeps the test body from running, so no test writes to a path built
    // from a null HOME.
    ASSERT_NE(home, nullptr);
    search_dir_ = fs::path(home) / ".config" / "quarn" / "brinmor";
    fs::create_directories(search_dir_);
  }
  // Removes the folder with everything in it, whoever wrote it, so a file searched for in one test
  // is not found by the next.
  void TearDown() override { fs::remove_all(search_dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The unnamed stream closes at the end of the statement, so the text is on disk before a
    // command reads it. Writing the same name again replaces the old text, which the table tests
    // rely on.
    std::ofstream(p) << text;
    return p.string();
  }
  // A file where the search finds the file of the command "brinmor role".
  std::string WriteSearched(const std::string& name, const std::string& text) {
    fs::path p = search_dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Runs "brinmor role <args>" built over RoleConfig with these options.
  Status Run(const std::vector<std::string>& args, const std::vector<CommandOption>& opts,
             RoleConfig prototype = RoleConfig{.Port = 8080}) {
    // A new tree for each call keeps flag values given in one run from showing up in the next. The
    // default prototype has port 8080 where the record's own default is 0, so that flag's default
    // is laid over the load.
    Command root("brinmor");
    std::ostringstream out;
    root.SetOut(&out);
    root.AddCommand(NewCommand<RoleConfig>(
        std::make_unique<Command>("role", "A role"),
        [this](brinmor::Context ctx, RoleConfig& cfg) -> Status {
          // Copied because CommandRunE owns the record and destroys it when the run ends. The
          // level is read here too, after PrepareRun has set up logging.
          got_ = cfg;
          level_ = log::GlobalLevel();
          // TheRunGetsTheConfiguredLoggerInItsContext looks for this message; at the default level
          // of Warn it would be dropped.
          log::FromContext(ctx).Debug().Msg("from the run");
          return Ok();
        },
        prototype, WithNames(opts)));
    // Without the reset, a run that fails early would leave the previous record here and look like
    // a success. level_ is not reset and keeps the value of the last run that got through.
    got_.reset();
    std::vector<std::string> argv = {"role"};
    argv.insert(argv.end(), args.begin(), args.end());
    return root.Execute(Background(), argv);
  }

  brinmor::testing::TempDir dir_{"cli-typed"};
  fs::path search_dir_;
  // Empty means the run function was not called.
  std::optional<RoleConfig> got_;
  log::Level level_ = log::Level::NoLevel;
};

TEST_F(TypedCommandTest, WithoutAFileFlagDefaultsAndVariablesOfFlagKeysApply) {
  ASSERT_TRUE(Run({}, {}).has_value());
  ASSERT_TRUE(got_);
  // 8080 is the prototype's port, arriving as the default of --port; no file or variable gives one
  // here.
  EXPECT_EQ(got_->Port, 8080);
  EXPECT_EQ(got_->Name, "");

  // Declared after the first run, so that run sees none of these variables.
  Env env;
  env.Set("BRINMOR_PORT", "9090");
  env.Set("BRINMOR_NAME", "from-env");
  env.Set("BRINMOR_TAGS", "a,b");
  // Keys of sections that no file sets cannot be brought in through variables.
  env.Set("BRINMOR_TUNNEL_DEFAULTS_ENDPOINT", "https://example.test");
  env.Set("BRINMOR_LOG_LEVEL", "debug");
  ASSERT_TRUE(Run({}, {}).has_value());
  EXPECT_EQ(got_->Port, 9090);
  EXPECT_EQ(got_->Name, "from-env");
  EXPECT_EQ(got_->Tags, std::vector<std::string>{"a,b"});  // never split at commas
  EXPECT_EQ(got_->TunnelDefaults.Endpoint, "");
  // The variable asked for debug, but log.level lies in a section and no file sets it, so the
  // default level stands.
  EXPECT_EQ(level_, log::Level::Warn);
}

TEST_F(TypedCommandTest, VariableOfTheLogLevelTakesEffectOnlyWhenTheFileSetsTheKey) {
  Env env;
  env.Set("BRINMOR_LOG_LEVEL", "info");
  std::string with_level = Write("with.yaml", "log:\n  level: debug\n");
  // The log section is present here but without the level, which shows that the section alone does
  // not let the variable in; the key itself must be in the file.
  std::string without_level = Write("without.yaml", "log:\n  max-size: 5\nname: x\n");
  struct Case {
    std::string File;
    log::Level Want;
  };
  // With the key in the file the variable's info replaces the file's debug. Without it the
  // variable is ignored and the level is Warn.
  for (const Case& c : {Case{with_level, log::Level::Info}, Case{without_level, log::Level::Warn}}) {
    SCOPED_TRACE(c.File);
    ASSERT_TRUE(Run({"--config", c.File}, {WithConfigFlag("")}).has_value());
    EXPECT_EQ(level_, c.Want);
  }
  // A flag of a section's key sets that key, over the variable.
  ASSERT_TRUE(Run({"--config", with_level, "--logging-level", "trace"}, {WithConfigFlag("")}).has_value());
  EXPECT_EQ(level_, log::Level::Trace);
  // Unlike the variable, the flag needs no key in the file: RegisterFlags gives it the key path of
  // its field, and that key is set directly.
  ASSERT_TRUE(Run({"--config", without_level, "--logging-level", "error"}, {WithConfigFlag("")}).has_value());
  EXPECT_EQ(level_, log::Level::Error);
}

TEST_F(TypedCommandTest, FlagOverVariableOverFileOverFlagDefault) {
  // Each run below adds a stronger source over the same file, so a wrong order shows up as the
  // value of a weaker one.
  std::string file = Write("role.yaml", "name: from-file\nport: 1000\ntags: [x]\n");
  ASSERT_TRUE(Run({"-c", file}, {WithConfigFlag("")}).has_value());
  EXPECT_EQ(got_->Name, "from-file");
  EXPECT_EQ(got_->Port, 1000);

  Env env;
  env.Set("BRINMOR_NAME", "from-env");
  env.Set("BRINMOR_PORT", "");  // set but empty counts as unset
  ASSERT_TRUE(Run({"-c", file}, {WithConfigFlag("")}).has_value());
  EXPECT_EQ(got_->Name, "from-env");
  // An empty variable that counted as set would have displaced the file's 1000.
  EXPECT_EQ(got_->Port, 1000);

  // All sources are present in this run: the name is in the file, the variable and the flag, and
  // the flag wins. Port is given in the "--port=7" form to cover both ways of writing a value.
  ASSERT_TRUE(Run({"-c", file, "--name", "from-flag", "--tags", "a,b", "--port=7"}, {WithConfigFlag("")}).has_value());
  EXPECT_EQ(got_->Name, "from-flag");
  EXPECT_EQ(got_->Port, 7);
  // A flag's text is split at commas, while the same text in a variable stays one element.
  EXPECT_EQ(got_->Tags, (std::vector<std::string>{"a", "b"}));

  // A key written without a value sets nothing: the flag's default stands.
  std::string empty_port = Write("empty.yaml", "port:\n");
  ASSERT_TRUE(Run({"-c", empty_port}, {WithConfigFlag("")}).has_value());
  // 8080 rather than 0: the empty key does not hide the prototype's default.
  EXPECT_EQ(got_->Port, 8080);
}

TEST_F(TypedCommandTest, KeysMatchFieldsWithoutRegardToCaseAndUserMapsKeepTheirKeys) {
  std::string file = Write("role.yaml",
                           "NAME: upper\nJson: true\nLabels:\n  MyKey: v\n  other: w\nTunnel-Defaults:\n  Timeout: 90s\n");
  Env env;
  // Variable names are upper case, so this one has to match the file's MyKey without regard to
  // case.
  env.Set("BRINMOR_LABELS_MYKEY", "from-env");
  // The strict check is on as well, so it too must accept NAME, Json and Tunnel-Defaults as known
  // keys.
  ASSERT_TRUE(Run({"-c", file}, {WithConfigFlag(""), WithStrictConfigFile<RoleConfig>()}).has_value());
  EXPECT_EQ(got_->Name, "upper");
  EXPECT_TRUE(got_->JSON);
  // The value comes from the variable but the key keeps the spelling of the file. A lower-cased
  // "mykey", or a second entry beside MyKey, would fail this comparison.
  EXPECT_EQ(got_->Labels, (std::map<std::string, std::string>{{"MyKey", "from-env"}, {"other", "w"}}));
  EXPECT_EQ(got_->TunnelDefaults.Timeout, 90 * Second);

  // A flag replaces the key whatever case the file wrote it in.
  ASSERT_TRUE(Run({"-c", file, "--json=false", "--name", "flag"}, {WithConfigFlag("")}).has_value());
  // The file says "Json: true". A flag stored under a separate "json" key beside it could leave
  // the file's value in force.
  EXPECT_FALSE(got_->JSON);
  EXPECT_EQ(got_->Name, "flag");
}

TEST_F(TypedCommandTest, ConfigFlagChoosesTheFileAndEmptyMeansSearch) {
  std::string searched = WriteSearched("brinmor-role.yaml", "name: searched\n");
  std::string explicit_file = Write("explicit.yaml", "name: explicit\n");
  Env env;
  // BRINMOR_CONFIG is the name that the variable for the config flag would have, following
  // BRINMOR_PORT for port.
  env.Set("BRINMOR_CONFIG", explicit_file);

  ASSERT_TRUE(Run({}, {WithConfigFlag("")}).has_value());
  EXPECT_EQ(got_->Name, "searched");  // the variable does not choose the file
  // The flag is given but empty, which overrides the non-empty default and so goes back to the
  // search.
  ASSERT_TRUE(Run({"--config="}, {WithConfigFlag(explicit_file)}).has_value());
  EXPECT_EQ(got_->Name, "searched");
  ASSERT_TRUE(Run({}, {WithConfigFlag(explicit_file)}).has_value());
  EXPECT_EQ(got_->Name, "explicit");

  std::string missing = (dir_ / "missing.yaml").string();
  // The strict check cannot read the file either and stays silent, leaving the loader to report
  // the error. The message therefore has no "invalid configuration" heading.
  Status s = Run({"--config", missing}, {WithConfigFlag(""), WithStrictConfigFile<RoleConfig>()});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "fatal error reading config file: open " + missing + ": No such file or directory");
}

TEST_F(TypedCommandTest, SearchTriesTheExtensionsInOrderAndReadsYaml) {
  // YAML content in a file named .json: a searched file is always YAML.
  WriteSearched("brinmor-role.json", "name: json-named\n");
  WriteSearched("brinmor-role.yaml", "name: yaml\n");
  // Both files exist, so json-named shows that .json is tried before .yaml. Its text is not JSON,
  // so reading it at all shows that the extension did not choose the parser.
  ASSERT_TRUE(Run({}, {}).has_value());
  EXPECT_EQ(got_->Name, "json-named");
  fs::remove(search_dir_ / "brinmor-role.json");
  ASSERT_TRUE(Run({}, {}).has_value());
  EXPECT_EQ(got_->Name, "yaml");
  fs::remove(search_dir_ / "brinmor-role.yaml");
  // A file without an extension is found too, once the two others are gone.
  WriteSearched("brinmor-role", "name: bare\n");
  ASSERT_TRUE(Run({}, {}).has_value());
  EXPECT_EQ(got_->Name, "bare");
}

TEST_F(TypedCommandTest, ExplicitFileIsReadByItsExtension) {
  struct Case {
    std::string name, text;
    // An empty WantName selects the error branch in the loop below, so a case that should load
    // must expect a name.
    std::string WantName;  // empty: the read fails with want_error
    std::string WantError;
  };
  // An explicit file takes its format from its extension, unlike a searched one. The .env case has
  // an upper-case key, an export prefix and quotes, and must still give the name env. The .ini and
  // .txt cases fail with different messages: one type is known but has no reader, the other is not
  // supported.
  const Case cases[] = {
      {"a.yml", "name: yml\n", "yml", ""},
      {"a.json", R"({"name": "json", "port": 3})", "json", ""},
      {"a.env", "# comment\nexport NAME=\"env\"\nport=4\n", "env", ""},
      {"a.dotenv", "name=dotenv\n", "dotenv", ""},
      {"a.toml", "name = 'toml'\nport = 5\n[log]\nlevel = 'info'\n", "toml", ""},
      {"a.ini", "name=x\n", "", "fatal error reading config file: no reader for config type \"ini\""},
      {"a.txt", "name: x\n", "", "fatal error reading config file: unsupported config type \"txt\""},
      {"noext", "name: x\n", "", "fatal error reading config file: unsupported config type \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Write(c.name, c.text);
    Status s = Run({"-c", file}, {WithConfigFlag("")});
    if (c.WantName.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.WantError);
    } else {
      ASSERT_TRUE(s.has_value()) << s.Err().Message();
      EXPECT_EQ(got_->Name, c.WantName);
    }
  }

  // A folder is no configuration file, whatever its name says.
  fs::path folder = dir_ / "folder.yaml";
  // The .yaml ending gets past the check of the type, so the error has to come from reading the
  // folder.
  fs::create_directories(folder);
  Status s = Run({"-c", folder.string()}, {WithConfigFlag("")});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "fatal error reading config file: read " + folder.string() + ": is a directory");
  // Run cleared got_ first, so an empty value proves that the command stopped before its run
  // function.
  EXPECT_FALSE(got_.has_value());
}

TEST_F(TypedCommandTest, StrictCheckAndValidationFindings) {
  struct Case {
    std::string Label;
    std::string Text;
    bool Validate;
    std::string Want;  // after "invalid configuration in <file>:\n"; empty: runs
  };
  // In the second case the file has zzz before log, but the findings come out sorted by path. In
  // the third, the unknown key comes from the strict check and leads, followed by the two findings
  // of Validate. The fourth has a name that Validate refuses, and runs because nobody asked for
  // validation.
  const Case cases[] = {
      {"misspelled nested key", "tunnel-defaults:\n  endpont: x\n", true, "tunnel-defaults.endpont: unknown key"},
      {"sorted strict findings", "zzz: 1\nlog:\n  levl: x\n", false, "log.levl: unknown key\nzzz: unknown key"},
      {"validation after the strict findings", "name: invalid\nport: -1\nextra: 1\n", true,
       "extra: unknown key\nname: must not be \"invalid\"\nport: must not be negative"},
      {"validation only when asked for", "name: invalid\n", false, ""},
      {"valid", "name: fine\nlog:\n  level: info\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string file = Write("role.yaml", c.Text);
    // The file is given as the default of --config, so the command line stays empty.
    std::vector<CommandOption> opts = {WithConfigFlag(file), WithStrictConfigFile<RoleConfig>()};
    if (c.Validate) opts.push_back(WithConfigValidation());
    Status s = Run({}, opts);
    if (c.Want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.Err().Message();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(got_.has_value());
    EXPECT_EQ(s.error().Message(), "invalid configuration in " + file + ":\n" + c.Want);
    // The heading with the file name wraps the findings, and callers can still get at the typed
    // error inside.
    ASSERT_NE(s.error().As<common::config::Error>(), nullptr);
  }
}

TEST_F(TypedCommandTest, StrictFindingsWinOverTheLoadersMessage) {
  std::string file = Write("role.yaml", "port: abc\n");
  // Without the strict check the failure is the loader's own error, which carries no findings.
  Status lenient = Run({"-c", file}, {WithConfigFlag("")});
  ASSERT_FALSE(lenient.has_value());
  EXPECT_EQ(lenient.error().As<common::config::Error>(), nullptr);

  // PrepareRun checks the file before loading it. When the load fails as well, it returns the
  // findings already in hand, and skips Validate because the record was not fully loaded.
  Status strict = Run({"-c", file}, {WithConfigFlag(""), WithStrictConfigFile<RoleConfig>()});
  ASSERT_FALSE(strict.has_value());
  const std::string prefix = "invalid configuration in " + file + ":\nport: ";
  // Only the start is compared: the file and the key are fixed here, while the words after them
  // belong to the decoder.
  EXPECT_EQ(strict.error().Message().substr(0, prefix.size()), prefix) << strict.error().Message();
  const auto* findings = strict.error().As<common::config::Error>();
  // A fatal check, because the next lines read through the pointer.
  ASSERT_NE(findings, nullptr);
  ASSERT_EQ(findings->Findings.size(), 1u);
  EXPECT_EQ(findings->Findings[0].Path, "port");
}

TEST_F(TypedCommandTest, StrictCheckAsTheRolesRecord) {
  // The command decodes a smaller record; the file is checked as the role's.
  std::string file = Write("role.yaml", "name: x\nport: 1\nbogus: 2\n");
  // Run is tied to RoleConfig, so this test builds its own tree over the smaller record.
  Command root("brinmor");
  std::string seen;
  root.AddCommand(NewCommand<SmallConfig>(
      std::make_unique<Command>("status"),
      [&seen](brinmor::Context, SmallConfig& cfg) -> Status {
        seen = cfg.Name;
        return Ok();
      },
      SmallConfig{}, WithNames({WithConfigFlag(file), WithStrictConfigFile<RoleConfig>()})));
  brinmor::Context ctx = Background();
  Status s = root.Execute(ctx, {"status"});
  ASSERT_FALSE(s.has_value());
  // Port is unknown to SmallConfig but known to RoleConfig, so bogus is the single finding.
  EXPECT_EQ(s.error().Message(), "invalid configuration in " + file + ":\nbogus: unknown key");

  // Replaces the file under the same tree. Each run makes a new record and reads the file again,
  // so the second Execute sees the corrected text, and the load itself passes over the port that
  // SmallConfig lacks.
  std::ofstream(file) << "name: x\nport: 1\n";
  ASSERT_TRUE(root.Execute(ctx, {"status"}).has_value());
  EXPECT_EQ(seen, "x");
}

TEST_F(TypedCommandTest, TheRunGetsTheConfiguredLoggerInItsContext) {
  std::string log_file = (dir_ / "logs" / "role.log").string();
  // The level must be debug for the message from Run to be written.
  std::string file = Write("role.yaml", "log:\n  level: debug\n  file: " + log_file + "\n");
  ASSERT_TRUE(Run({"-c", file}, {WithConfigFlag("")}).has_value());
  std::ifstream in(log_file);
  std::string line;
  // One line is read, so the run's message must be the first in the file; an earlier debug line
  // from the setup would break this test.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::ordered_json::parse(line)["message"], "from the run");
}

TEST_F(TypedCommandTest, TheNamesAreRequiredCheckedAndTheLastGivenCounts) {
  // An optional tells a run with an empty name from no run at all.
  std::optional<std::string> ran;  // the name the run was given
  auto run = [&ran](const std::vector<CommandOption>& opts) {
    Command root("brinmor");
    root.AddCommand(NewCommand<SmallConfig>(
        std::make_unique<Command>("small"),
        [&ran](brinmor::Context, SmallConfig& cfg) -> Status {
          ran = cfg.Name;
          return Ok();
        },
        SmallConfig{}, opts));
    return root.Execute(Background(), {"small"});
  };
  // The tree builds without an application name; the error appears when the command is executed,
  // since PrepareRun is where the names are required.
  Status s = run({SetOrgName("quarn")});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "cli: org name and app name must be set in context via SetOrgName/SetAppName");
  EXPECT_FALSE(ran);

  Status bad = run({SetOrgName("quarn"), SetAppName("brin mor")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "error validating org and app name: invalid appName: name must not contain spaces");
  EXPECT_FALSE(ran);

  // The names choose where the file is searched for: the last of each given is the one used.
  WriteSearched("brinmor-small.yaml", "name: searched\n");
  // SetOrgName appears twice: "first" is replaced by "quarn", so the search goes to the fixture's
  // folder. Had the first one counted, the file would not be found and the name would be empty.
  Status last = run({SetOrgName("first"), SetAppName("brinmor"), SetOrgName("quarn"), WithConfigFlag(""),
                     WithStrictConfigFile<SmallConfig>()});
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(ran, "searched");
}

TEST_F(TypedCommandTest, StrictCheckAndValidationAccumulateInEitherOrder) {
  std::string file = Write("role.yaml", "name: invalid\nextra: 1\n");
  // The options come in the reverse of the usual order. They merely fill CommandOptions, and
  // PrepareRun then works in its own fixed order, so the strict findings still lead.
  Status s = Run({}, {WithConfigValidation(), WithStrictConfigFile<RoleConfig>(), WithConfigFlag(file)});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "invalid configuration in " + file + ":\nextra: unknown key\nname: must not be \"invalid\"");
}

TEST_F(TypedCommandTest, FlagsComeFromTheFieldTable) {
  // The prototype differs from the record's own defaults in name, port and tags, and leaves json
  // alone; the checks below depend on both kinds.
  auto cmd = NewCommand<RoleConfig>(
      std::make_unique<Command>("role"), [](brinmor::Context, RoleConfig&) { return Ok(); },
      RoleConfig{.Name = "proto", .Port = 8080, .Tags = {"a", "b"}}, WithNames());
  std::vector<std::string> names;
  for (const auto& f : cmd->Flags()) names.push_back(f->Name());
  // The flags of the shared part start with "logging-" although their keys start with "log.".
  // There is no config flag because WithConfigFlag was not given.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "logging-level", "logging-file", "logging-max-size", "logging-max-age", "logging-max-backups",
                       "logging-local-time", "logging-compress", "logging-mode", "name", "port", "json", "tags",
                       "labels", "tunnel-defaults-endpoint", "tunnel-defaults-timeout"}));
  EXPECT_EQ(cmd->LookupFlag("name")->Text(), "proto");
  EXPECT_EQ(cmd->LookupFlag("name")->Spec().Usage, "the name");
  EXPECT_EQ(cmd->LookupFlag("port")->Spec().Kind, FlagKind::kInt);
  // The default list passes through text, as "a,b", and is split again into two elements.
  EXPECT_EQ(cmd->LookupFlag("tags")->Values(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cmd->LookupFlag("tunnel-defaults-timeout")->Spec().Kind, FlagKind::kDuration);
  EXPECT_EQ(cmd->LookupFlag("logging-local-time")->Spec().Kind, FlagKind::kBool);
  // Only defaults that differ from the record's own are laid over a load.
  EXPECT_TRUE(cmd->LookupFlag("port")->Spec().LayDefault);
  // The prototype's json is false, the same as in a fresh record, so there is nothing to lay over
  // the load.
  EXPECT_FALSE(cmd->LookupFlag("json")->Spec().LayDefault);

  // Flag texts are checked as the field's type.
  Command root("brinmor");
  // Moves cmd into the tree, so the lookups above have to come before this line.
  root.AddCommand(std::move(cmd));
  // The text is refused while the command line is parsed, by the check that RegisterFlags attaches
  // to each flag, so the message names the flag.
  Status s = root.Execute(Background(), {"role", "--tunnel-defaults-timeout", "soon"});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("invalid argument \"soon\" for \"--tunnel-defaults-timeout\" flag: "))
      << s.error().Message();
}

struct HelpConfig {
  // Its one field would become the flag --help, the name that RegisterFlags refuses.
  std::string Help;
  static const record::Record<HelpConfig>& Fields() {
    static const auto fields = record::Record<HelpConfig>().Field(BRINMOR_FIELD(Help), "help");
    return fields;
  }
};

struct KindsConfig {
  // A 16-bit field gives a flag of the unsigned kind, yet its check still applies the narrower
  // range.
  uint16_t Count = 0;
  std::vector<std::string> Names = {};
  static const record::Record<KindsConfig>& Fields() {
    static const auto fields =
        record::Record<KindsConfig>().Field(BRINMOR_FIELD(Count), "count").Field(BRINMOR_FIELD(Names), "names");
    return fields;
  }
};

TEST_F(TypedCommandTest, FlagTextsAreCheckedAsTheFieldsType) {
  std::optional<KindsConfig> got;
  std::ostringstream out;
  // Takes the arguments by value because it puts the subcommand in front of them.
  auto run = [&](std::vector<std::string> args) {
    Command root("brinmor");
    root.SetOut(&out);
    root.AddCommand(NewCommand<KindsConfig>(
        std::make_unique<Command>("kinds"),
        [&got](brinmor::Context, KindsConfig& cfg) -> Status {
          got = cfg;
          return Ok();
        },
        KindsConfig{}, WithNames()));
    got.reset();
    args.insert(args.begin(), "kinds");
    return root.Execute(Background(), args);
  };
  // An empty default list is no element, not one empty name.
  ASSERT_TRUE(run({}).has_value());
  // SplitCommas gives no parts for an empty text; otherwise the list would hold one empty string.
  EXPECT_TRUE(got->Names.empty());
  ASSERT_TRUE(run({"--count", "7", "--names", "a,b"}).has_value());
  EXPECT_EQ(got->Count, 7);
  EXPECT_EQ(got->Names, (std::vector<std::string>{"a", "b"}));
  // An unsigned field refuses a sign at the command line.
  Status s = run({"--count", "-1"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "invalid argument \"-1\" for \"--count\" flag: value -1 is out of range for uint16");
  // Help names the kinds, and an empty list has no default to show.
  ASSERT_TRUE(run({"--help"}).has_value());
  // out is shared by all the runs above and only grows, so the searches look for text that the
  // help prints.
  std::string help = out.str();
  EXPECT_NE(help.find("--count uint "), std::string::npos) << help;
  size_t names = help.find("--names strings");
  ASSERT_NE(names, std::string::npos) << help;
  // Cuts out the single line of --names, so a default shown for another flag cannot affect the
  // check.
  std::string line = help.substr(names, help.find('\n', names) - names);
  EXPECT_EQ(line.find("(default"), std::string::npos) << line;
}

// The failure comes while the command is built, so no names and no Execute are needed.
// EXPECT_DEATH runs the statement in a child process, since the failed check stops the process.
TEST(NewCommandDeathTest, AFlagNamedHelpStopsTheTreeBuild) {
  // Every command has --help of its own; a second one would only fail once a command line is parsed.
  EXPECT_DEATH(NewCommand<HelpConfig>(
                   std::make_unique<Command>("x"), [](brinmor::Context, HelpConfig&) { return Ok(); },
                   HelpConfig{}),
               "cli: failed to register flags from config type: flag redefined: help");
}

TEST_F(TypedCommandTest, DecodeConfigFileIsStrict) {
  RoleConfig cfg;
  std::string missing = (dir_ / "missing.yaml").string();
  Status none = DecodeConfigFile(missing, &cfg);
  ASSERT_FALSE(none.has_value());
  // Here the message starts with "reading config file", without the "fatal error" that a command's
  // load puts in front.
  EXPECT_EQ(none.error().Message(), "reading config file: open " + missing + ": No such file or directory");

  std::string file = Write("role.yaml", "name: x\nlog:\n  levl: debug\n");
  Status s = DecodeConfigFile(file, &cfg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "log.levl: unknown key");
  // The name is filled in although the file has an unknown key: decoding goes on past a finding,
  // so a failed call can still change cfg.
  EXPECT_EQ(cfg.Name, "x");
}

// A record with a section the help shows and one it hides.
struct SectionsConfig {
  Defaults Shown = {};
  // The same section type as Shown, so the two differ only in the table's Hidden mark.
  Defaults Hidden = {};
  static const record::Record<SectionsConfig>& Fields() {
    // Hidden applies to the field just before it, so the shown section keeps visible flags.
    static const auto fields = record::Record<SectionsConfig>()
                                   .Field(BRINMOR_FIELD(Shown), "shown")
                                   .Field(BRINMOR_FIELD(Hidden), "hidden")
                                   .Hidden();
    return fields;
  }
};

TEST_F(TypedCommandTest, AShownSectionFlagSetsItsKeyAndAHiddenOneChangesNothing) {
  std::string file = Write("sections.yaml", "shown:\n  endpoint: from-file\nhidden:\n  endpoint: from-file\n");
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string WantShown;
    std::string WantHidden;
  };
  // The flags behave differently because RegisterFlags gives a key to a visible leaf inside a
  // section and none to a hidden one. So --shown-endpoint sets shown.endpoint over the file, while
  // --hidden-endpoint is parsed and leaves hidden.endpoint at from-file.
  const Case cases[] = {
      {"no flags", {}, "from-file", "from-file"},
      {"the shown section's flag", {"--shown-endpoint", "from-flag"}, "from-flag", "from-file"},
      {"the hidden section's flag", {"--hidden-endpoint", "from-flag"}, "from-file", "from-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Command root("brinmor");
    std::optional<SectionsConfig> got;
    root.AddCommand(NewCommand<SectionsConfig>(
        std::make_unique<Command>("sections"),
        [&got](brinmor::Context, SectionsConfig& cfg) -> Status {
          got = cfg;
          return Ok();
        },
        SectionsConfig{}, WithNames({WithConfigFlag(file)})));
    std::vector<std::string> argv = {"sections"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    // The hidden flag must be accepted without an error, even though it has no effect.
    ASSERT_TRUE(root.Execute(Background(), argv).has_value());
    ASSERT_TRUE(got.has_value());
    // Both sections are compared in each case, so a flag that reached the wrong one would be
    // noticed.
    EXPECT_EQ(got->Shown.Endpoint, c.WantShown);
    EXPECT_EQ(got->Hidden.Endpoint, c.WantHidden);
  }
}

}  // namespace
}  // namespace brinmor::common::cli
