/*
 * Tests the configuration checks from three sides. The first tests feed hand-made errors to the
 * report builder and to RunValidation and compare exact text and counts. The fixture tests write
 * small YAML files to a temporary directory, run the agent and server checks on them, and compare
 * the resulting problem lines. The last tests generate the annotated examples from the schemas and
 * read them back, so that schema, example printer and decoder have to agree with each other.
 */
#include "main/config_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/exec/exec_type.h"
#include "agent/types.h"
#include "agent/types/registry.h"
#include "common/cli/config.h"
#include "common/config/file_error.h"
#include "common/config/finding.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/record/example.h"
#include "platform/record/yaml.h"
#include "server/config.h"

namespace brinmor::main {
namespace BRINMOR_UNITY_ID {

using common::config::Finding;

brinmor::Error ConfigFindings(std::vector<Finding> findings) { return common::config::NewError(std::move(findings)); }

// Grouping follows first appearance, not adjacency: in the "three files" row d1.yaml comes second
// and fourth among the joined errors, yet has one heading with its later problems appended under
// it.
TEST(ValidationReport, ProblemsAreGroupedByFileInTheOrderFilesFirstAppear) {
  struct Case {
    const char* name;
    brinmor::Error err;
    std::string want;
    // Counts problem lines and not files: the "three files" row has one line for main.yaml, three
    // for d1.yaml and one for d2.yaml, so 5. A plain error inside a file error counts as one
    // problem too.
    int count;
  };
  const Case cases[] = {
      {"one finding", ConfigFindings({{"managment", "unknown key"}}), "main.yaml:\n  managment: unknown key\n", 1},
      {"a finding without a path", ConfigFindings({{"", "no tunnels"}}), "main.yaml:\n  no tunnels\n", 1},
      {"three files, one not adjacent",
       Join({ConfigFindings({{"a", "one"}}),
             common::config::NewFileError("d1.yaml", ConfigFindings({{"traffic.tunnels[0].type", "two"}})),
             common::config::NewFileError("d2.yaml", brinmor::Error("reading discovery file: gone")),
             common::config::NewFileError("d1.yaml", ConfigFindings({{"traffic", "three"}, {"", "four"}}))}),
       "main.yaml:\n  a: one\nd1.yaml:\n  traffic.tunnels[0].type: two\n  traffic: three\n  four\n"
       "d2.yaml:\n  reading discovery file: gone\n",
       5},
      {"a discovery file first",
       Join({common::config::NewFileError("d1.yaml", ConfigFindings({{"x", "one"}})),
             Join({ConfigFindings({{"y", "two"}}), ConfigFindings({{"z", "three"}})})}),
       "d1.yaml:\n  x: one\nmain.yaml:\n  y: two\n  z: three\n", 3},
      {"findings wrapped in an error", Errorf("checking: %w", ConfigFindings({{"k", "bad"}})), "main.yaml:\n  k: bad\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ValidationReport> report = NewValidationReport("main.yaml", c.err);
    // Fatal on purpose, because the next lines dereference the optional.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->Text, c.want);
    EXPECT_EQ(report->Count, c.count);
  }
}

// One part that is neither a finding nor a file error spoils the whole report: the second case
// holds a good finding joined with a plain error and still gets no report. RunValidation then
// hands back the very same error and prints nothing, so no half list reaches the user.
TEST(ValidationReport, AnErrorThatIsNoProblemListIsShownAsItIs) {
  const brinmor::Error plain("reading config file: open main.yaml: no such file or directory");
  const brinmor::Error cases[] = {plain, Join({ConfigFindings({{"a", "one"}}), plain})};
  for (const brinmor::Error& err : cases) {
    SCOPED_TRACE(err.Message());
    EXPECT_FALSE(NewValidationReport("main.yaml", err).has_value());
    std::ostringstream out;
    Status s = RunValidation(out, "main.yaml", err);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().SameAs(err));
    EXPECT_EQ(out.str(), "");
  }
}

// The two halves of a failure go to different places: the grouped problem lines are written to the
// stream, while the count travels in the returned error.
TEST(RunValidation, AValidFileSaysSoAndProblemsEndInTheirCount) {
  std::ostringstream valid;
  EXPECT_TRUE(RunValidation(valid, "a.yaml", {}).has_value());
  EXPECT_EQ(valid.str(), "a.yaml is valid\n");

  std::ostringstream bad;
  Status s = RunValidation(bad, "a.yaml", ConfigFindings({{"x", "one"}, {"y", "two"}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "a.yaml: 2 configuration problem(s) found");
  EXPECT_EQ(bad.str(), "a.yaml:\n  x: one\n  y: two\n");
}

// GoogleTest builds a new fixture object for each test, so each one has a directory of its own and
// file names such as agent.yaml can be reused between tests.
class ConfigCheckTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is returned to a caller that reads it.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_.Path() / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // Turns an error into bare problem lines: the report is made for the path "f", its "f:" heading
  // is dropped and the two-blank indentation cut off, so "f:\n  x: one\n" becomes {"x: one"}. An
  // error with no report yields one line holding its message, which makes a mismatch readable.
  std::vector<std::string> Lines(const brinmor::Error& err) {
    std::optional<ValidationReport> report = NewValidationReport("f", err);
    if (!report) return {"not a report: " + err.Message()};
    std::vector<std::string> out;
    std::istringstream in(report->Text);
    for (std::string line; std::getline(in, line);)
      if (line != "f:") out.push_back(line.substr(2));
    return out;
  }

  brinmor::testing::TempDir dir_;
};

TEST_F(ConfigCheckTest, AgentChecksFindUnknownTypesOnceAndPluginDirectoryFailures) {
  // Indented by four blanks so that it continues the keys of the tunnel list item it is appended
  // to.
  const std::string endpoint = "    endpoint: https://tunnel.example.com/brinmor/https\n";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;
  };
  // Each row sets a token file, so the identity section adds no finding of its own and the list
  // shows just what the row is about. In the last row an unknown key and a bad duration are both
  // listed, so decoding does not stop at the first problem.
  const Case cases[] = {
      {"a valid file", "identity:\n  token-file: t\ntraffic:\n  tunnels:\n  - name: a\n    type: hello\n" + endpoint, {}},
      {"an unknown tunnel type", "identity:\n  token-file: t\ntraffic:\n  tunnels:\n  - name: a\n    type: nope\n" + endpoint,
       {"traffic.tunnels[0].type: unknown tunnel type \"nope\""}},
      // A built-in type's own finding is reported once, by the record's rules.
      {"a built-in type's setting",
       "identity:\n  token-file: t\ntraffic:\n  tunnels:\n  - name: a\n    type: tcp\n" + endpoint,
       {"traffic.tunnels[0].config.target-address: is required: the tunnel's connections are passed on to this "
        "host:port"}},
      {"an unknown exec type", "identity:\n  token-file: t\nservices:\n  exec:\n  - name: a\n    type: nope\n",
       {"services.exec[0].type: unknown exec type \"nope\""}},
      {"unknown key and decoding first", "identity:\n  token-file: t\nbogus: 1\nshutdown-timeout: soon\n",
       {"bogus: unknown key", "shutdown-timeout: time: invalid duration \"soon\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brinmor::Error err = CheckAgentConfigFile(Write("agent.yaml", c.file));
    // An empty list means no error at all, which is tested on the error itself; the other rows
    // compare the whole list, so a finding reported twice would fail.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_EQ(Lines(err), c.want);
  }
  // A missing plug-in directory is the one finding at plugins.
  brinmor::Error err = CheckAgentConfigFile(
      Write("plugins.yaml", "identity:\n  token-file: t\nplugins:\n  directory: " + dir_.Path().string() + "/none\n"));
  std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 1u) << err.Message();
  EXPECT_TRUE(lines[0].starts_with("plugins: ")) << lines[0];
}

// The unknown key must come first and at least one validation finding after it. The number of
// further findings is left open, so a new required server setting does not break the test. An
// unreadable file gives its read error instead of findings.
TEST_F(ConfigCheckTest, ServerChecksDecodeThenValidate) {
  brinmor::Error err = CheckServerConfigFile(Write("server.yaml", "bogus: 1\n"));
  std::vector<std::string> lines = Lines(err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "bogus: unknown key");
  brinmor::Error missing = CheckServerConfigFile(dir_.Path().string() + "/missing.yaml");
  EXPECT_TRUE(missing.Message().starts_with("reading config file: ")) << missing.Message();
}

// Every key the examples print is a setting and every value decodes: the strict decoder finds
// nothing in them.
TEST_F(ConfigCheckTest, ExamplesDecodeStrictlyWithoutFindings) {
  // Only decoding is tested here: the examples go straight to the strict decoder, without the
  // record's own validation.
  Result<std::string> agent_example = platform::record::Example(AgentSchema(), "u", "intro");
  ASSERT_TRUE(agent_example.has_value()) << agent_example.error().Message();
  agent::Config agent_cfg;
  Status a = common::cli::DecodeConfigFile(Write("agent.yaml", *agent_example), &agent_cfg);
  EXPECT_TRUE(a.has_value()) << a.error().Message();

  Result<std::string> server_example = platform::record::Example(ServerSchema(), "u", "intro");
  ASSERT_TRUE(server_example.has_value()) << server_example.error().Message();
  server::Config server_cfg;
  Status s = common::cli::DecodeConfigFile(Write("server.yaml", *server_example), &server_cfg);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
}

// The expected list is read from the registry that RegisterTypes fills, so a newly registered type
// must also appear in the example, in the same order.
TEST_F(ConfigCheckTest, TheAgentExampleListsOneTunnelPerBuiltInType) {
  Result<std::string> text = platform::record::Example(AgentSchema(), "u", "intro");
  ASSERT_TRUE(text.has_value());
  Result<nlohmann::ordered_json> doc = platform::record::ParseYaml(*text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  agent::types::Registry servers;
  agent::exec::Registry execs;
  ASSERT_TRUE(agent::RegisterTypes(servers, execs).has_value());
  std::vector<std::string> want;
  for (const auto& type : servers.Types()) want.push_back(type->Name());
  // Indexing the mutable document creates missing keys as null, so an example without tunnels
  // shows up as size 0 in the next assertion.
  const nlohmann::ordered_json& tunnels = (*doc)["traffic"]["tunnels"];
  ASSERT_EQ(tunnels.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(tunnels[i]["type"], want[i]);
    EXPECT_EQ(tunnels[i]["name"], want[i]);
    EXPECT_TRUE(tunnels[i]["config"].is_object());
    std::set<std::string> keys;
    for (const auto& [k, v] : tunnels[i].items()) keys.insert(k);
    // Only the first tunnel spells out the settings shared by all types; the later ones keep to
    // name, type and config so that the example stays short.
    if (i == 0) {
      EXPECT_GT(keys.size(), 3u);
    } else {
      EXPECT_EQ(keys, (std::set<std::string>{"name", "type", "config"}));
    }
  }
  // Forward entries have no per-type blocks: one entry with every key, its block left open.
  const nlohmann::ordered_json& forward = (*doc)["traffic"]["forward-tunnels"];
  // Must be fatal: indexing a constant JSON array past its end is undefined behaviour.
  ASSERT_EQ(forward.size(), 1u);
  EXPECT_EQ(forward[0]["config"], nlohmann::ordered_json::object());
  EXPECT_TRUE(forward[0].contains("endpoint"));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::main
