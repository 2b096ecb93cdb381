/*
 * Runs the config subcommands of both roles (validate, schema and example) and checks what they
 * print and how they exit. For validate the output is split: the problems go to standard output
 * under the name of the file that holds them, and their count goes to standard error. Most tests
 * write a YAML file into the fixture's folder, run the command on it and compare the report. The
 * commands are also held against each other, as when an example is fed back to validate and its
 * first line is matched with the schema's id.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/e2e/harness.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

// Its Run hides the one in BinaryTest, so an unqualified call in these tests gets the two
// variables set as below. A test that needs other variables has to call BinaryTest::Run by its
// full name.
class ConfigCommandTest : public BinaryTest {
 protected:
  // No agent file of the environment's: the tests name theirs.
  ProcessResult Run(const std::vector<std::string>& args) const {
    return BinaryTest::Run(args, {{"BRINMOR_AGENT_CONFIG_FILE", ""}, {"BRINMOR_AGENT_FALLBACK_CONFIG_FILE", ""}});
  }
};

// Reads the file from the source tree, which must therefore be present when the tests run. A file
// that cannot be opened gives an empty text, not an error.
std::string ServerValidFile() {
  std::ifstream in(BRINMOR_SOURCE_DIR "/src/server/testdata/valid.yaml");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ConfigCommandTest, AMisspelledTopLevelKeyIsOneProblem) {
  std::string file = Write("agent.yaml", "managment: {}\n");
  ProcessResult r = Run({"agent", "config", "validate", "-c", file});
  EXPECT_EQ(r.ExitCode, 1);
  // The shape of every report: the file's name with a colon, then one line for each problem,
  // indented by two spaces.
  EXPECT_EQ(r.Out, file + ":\n  managment: unknown key\n");
  EXPECT_EQ(r.Err, "Error: " + file + ": 1 configuration problem(s) found\n");
}

TEST_F(ConfigCommandTest, EveryProblemOfAnAgentFileIsReportedAtOnce) {
  // Breaks a rule at each stage of the check, so that a stage which stopped the later ones would
  // lose problems. The plug-in folder named at the end is never created.
  std::string file = Write("agent.yaml", R"(managment: {}
identity:
  token-file: token
shutdown-timeout: soon
traffic:
  tunnels:
    - name: web
      type: no-such-type
      endpoint: https://tunnel.example.com/brinmor/https
    - name: db
      type: tcp
      endpoint: https://tunnel.example.com/brinmor/https
plugins:
  directory: )" + (dir_ / "no-plugins").string() + "\n");
  ProcessResult r = Run({"agent", "config", "validate", "--config", file});
  EXPECT_EQ(r.ExitCode, 1);
  // Decoding first (sorted by path), then the record's rules, then the types and plug-ins.
  const std::vector<std::string> want = {
      "managment: unknown key",
      "traffic.tunnels[1].config.target-address: is required: the tunnel's connections are passed on to this "
      "host:port",
      "traffic.tunnels[0].type: unknown tunnel type \"no-such-type\"",
  };
  // The indent and both line breaks are part of the search, so each text must fill a line of its
  // own; where it stands in the report is left open.
  for (const std::string& line : want) EXPECT_NE(r.Out.find("\n  " + line + "\n"), std::string::npos) << line << "\n" << r.Out;
  // Here and for the plug-ins only the key is fixed, not the wording after it.
  EXPECT_NE(r.Out.find("\n  shutdown-timeout: "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\n  plugins: "), std::string::npos) << r.Out;
  EXPECT_TRUE(r.Out.starts_with(file + ":\n  managment: unknown key\n")) << r.Out;
  // The five are the unknown key, the duration, db's missing target-address, web's type and the
  // plug-in folder. Tunnel web has no target-address either, but with an unknown type that is not
  // counted.
  EXPECT_EQ(r.Err, "Error: " + file + ": 5 configuration problem(s) found\n") << r.Out;
}

// A discovery file's problems are listed under its own name; one that cannot be read is a
// problem of the entry that names it.
TEST_F(ConfigCommandTest, DiscoveryFilesAreCheckedUnderTheirOwnNames) {
  std::string tunnels = Write("tunnels.yaml", R"(traffic:
  tunnels:
    - name: web
      type: no-such-type
      endpoint: https://tunnel.example.com/brinmor/https
      bogus: 1
)");
  std::string missing = (dir_ / "missing.yaml").string();
  std::string file = Write("agent.yaml", "discovery:\n  file:\n    - path: " + tunnels + "\n    - path: " + missing + "\n");
  ProcessResult r = Run({"agent", "config", "validate", "-c", file});
  EXPECT_EQ(r.ExitCode, 1);
  // Entries count from 0, so [1] is the second path, the one never written. What follows the file
  // name in the message is left open.
  EXPECT_TRUE(r.Out.starts_with(file + ":\n  discovery.file[1].path: parsing tunnel config file " + missing)) << r.Out;
  EXPECT_NE(r.Out.find("\n" + tunnels + ":\n  traffic.tunnels[0].bogus: unknown key\n"), std::string::npos) << r.Out;
  // Two problems, the missing file and the bogus key. The unknown type in the same tunnel is not
  // among them, because that file did not decode.
  EXPECT_EQ(r.Err, "Error: " + file + ": 2 configuration problem(s) found\n") << r.Out;

  // Once the file decodes, its tunnels' types are looked up.
  ReplaceFile(tunnels, "traffic:\n  tunnels:\n    - {name: web, type: no-such-type, endpoint: "
                       "'https://tunnel.example.com/brinmor/https'}\n");
  // A new agent file without the missing entry, so that the tunnel's type is the only problem
  // left.
  std::string one = Write("one.yaml", "discovery:\n  file:\n    - path: " + tunnels + "\n");
  r = Run({"agent", "config", "validate", "-c", one});
  EXPECT_EQ(r.ExitCode, 1);
  // The whole output: an agent file with no problem of its own is not named, and the tunnel's
  // index counts within the discovery file.
  EXPECT_EQ(r.Out, tunnels + ":\n  traffic.tunnels[0].type: unknown tunnel type \"no-such-type\"\n");
}

// The README's minimal files stay files the roles accept.
TEST_F(ConfigCommandTest, TheReadmesFilesAreValid) {
  std::ifstream in(BRINMOR_SOURCE_DIR "/README.md");
  std::ostringstream readme;
  readme << in.rdbuf();
  const std::string text = readme.str();
  for (const std::string role : {"server", "agent"}) {
    SCOPED_TRACE(role);
    // The role's file name is part of the opening fence, so other YAML blocks in the README are
    // passed over.
    const std::string fence = "```yaml " + role + ".yaml\n";
    size_t start = text.find(fence);
    ASSERT_NE(start, std::string::npos) << "the README has no " << role << ".yaml block";
    // Moves past the opening fence before the closing one is searched for; from the old position
    // the search would find the opening backticks again. The text cut out below then holds the
    // lines between the fences only.
    start += fence.size();
    size_t end = text.find("```", start);
    ASSERT_NE(end, std::string::npos);
    std::string file = Write("readme-" + role + ".yaml", text.substr(start, end - start));
    ProcessResult r = Run({role, "config", "validate", "-c", file});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, file + " is valid\n");
  }
}

TEST_F(ConfigCommandTest, ServerFilesAreValidOrListTheirProblems) {
  std::string valid = Write("server.yaml", ServerValidFile());
  ProcessResult ok = Run({"server", "config", "validate", "-c", valid});
  EXPECT_EQ(ok.ExitCode, 0) << ok.Out << ok.Err;
  EXPECT_EQ(ok.Out, valid + " is valid\n");
  EXPECT_EQ(ok.Err, "");

  // The added text starts in the first column, which makes it a new top-level key as long as the
  // valid file ends with a line break. The unknown section counts as one problem; the key inside
  // it is not listed.
  std::string bad = Write("bad.yaml", ServerValidFile() + "extra-section:\n  x: 1\n");
  ProcessResult r = Run({"server", "config", "validate", "-c", bad});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, bad + ":\n  extra-section: unknown key\n");
  EXPECT_EQ(r.Err, "Error: " + bad + ": 1 configuration problem(s) found\n");
}

TEST_F(ConfigCommandTest, AFileThatCannotBeReadHasNoReport) {
  for (const char* role : {"agent", "server"}) {
    SCOPED_TRACE(role);
    std::string missing = (dir_ / "missing.yaml").string();
    ProcessResult r = Run({role, "config", "validate", "-c", missing});
    EXPECT_EQ(r.ExitCode, 1);
    // The exit code is 1 here as it is for a file with problems; the empty standard output is what
    // tells the two apart.
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(r.Err.starts_with("Error: reading config file: ")) << r.Err;
  }
}

TEST_F(ConfigCommandTest, SchemasCarryTheirTitlesAndDescribeEveryRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string title;
    std::string id_suffix;
  };
  // The flag given as false must print the same schema as no flag at all; only the bare flag
  // selects the discovery file's. Of each id just the end is compared, so its host may change.
  const Case cases[] = {
      {{"agent", "config", "schema"}, "brinmor agent config", "/brinmor/schema/agent.schema.json"},
      {{"agent", "config", "schema", "--discovery-file=false"}, "brinmor agent config",
       "/brinmor/schema/agent.schema.json"},
      {{"agent", "config", "schema", "--discovery-file"}, "brinmor agent discovery file",
       "/brinmor/schema/discovery.schema.json"},
      {{"server", "config", "schema"}, "brinmor server config", "/brinmor/schema/server.schema.json"},
  };
  for (const Case& c : cases) {
    // Adds the last argument because the first two cases share a title.
    SCOPED_TRACE(c.title + " " + c.args.back());
    ProcessResult r = Run(c.args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(r.Out.ends_with("}\n"));
    // With exceptions turned off, output that is not JSON gives a discarded value, which fails the
    // next assertion instead of throwing.
    nlohmann::ordered_json schema = nlohmann::ordered_json::parse(r.Out, nullptr, false);
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema.value("title", ""), c.title);
    EXPECT_EQ(schema.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_TRUE(schema.value("$id", "").ends_with(c.id_suffix));
    ASSERT_TRUE(schema["$defs"].is_object());
    for (const auto& [name, def] : schema["$defs"].items()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(def.value("type", ""), "object");
      // Every record is closed to further keys, in line with validate reporting unknown ones.
      EXPECT_EQ(def["additionalProperties"], false);
    }
  }
  ProcessResult discovery = Run({"agent", "config", "schema", "--discovery-file"});
  nlohmann::ordered_json d = nlohmann::ordered_json::parse(discovery.Out, nullptr, false);
  ASSERT_TRUE(d["properties"].is_object());
  // A discovery file may hold the traffic section and nothing else at its top level.
  EXPECT_EQ(d["properties"].size(), 1u);
  EXPECT_TRUE(d["properties"].contains("traffic"));
}

// The example holds every key with a value of its type: checking it finds rule problems only
// (settings an example leaves empty), never a key or a value the file cannot hold.
TEST_F(ConfigCommandTest, ExamplesUseOnlyKeysAndValuesTheRoleAccepts) {
  // The introduction wrapped at 78 columns.
  const std::pair<std::string, std::string> cases[] = {
      {"agent",
       "#\n# Every setting of a brinmor agent config file, printed by \"brinmor agent config\n# example\". A reference "
       "to copy settings from, not a config to run as it is.\n---\n"},
      {"server",
       "#\n# Every setting of a brinmor server config file, printed by \"brinmor server\n# config example\". A "
       "reference to copy settings from, not a config to run as it\n# is.\n---\n"},
  };
  // The two introductions break at different words because the role's name is in them. Not
  // counting "# ", the agent's first line is exactly 78 columns up to "config"; the server's would
  // reach 80 there, so the word moves to the next line.
  for (const auto& [role, header] : cases) {
    SCOPED_TRACE(role);
    ProcessResult example = Run({role, "config", "example"});
    ASSERT_EQ(example.ExitCode, 0) << example.Err;
    ProcessResult schema = Run({role, "config", "schema"});
    nlohmann::ordered_json s = nlohmann::ordered_json::parse(schema.Out, nullptr, false);
    // The id is taken from the schema command's output rather than written out here, so the two
    // commands have to agree on it.
    EXPECT_TRUE(example.Out.starts_with("# $schema: " + s.value("$id", "") + "\n" + header))
        << example.Out.substr(0, 300);
    std::string file = Write(role + "-example.yaml", example.Out);
    ProcessResult r = Run({role, "config", "validate", "-c", file});
    // The exit code is not checked, since rule problems are allowed. This check is needed because
    // a file that could not be read has an empty report, and the four searches below would then
    // pass without having tested anything.
    EXPECT_EQ(r.Err.find("reading config file"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find("unknown key"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("cannot parse"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("expected type"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("invalid duration"), std::string::npos) << r.Out;
  }
}

TEST_F(ConfigCommandTest, ConfigGroupsWithoutASubcommandPrintTheirHelp) {
  for (const char* role : {"agent", "server"}) {
    SCOPED_TRACE(role);
    ProcessResult r = Run({role, "config"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // Only the subcommands' names are looked for, not their texts or order.
    for (const char* sub : {"validate", "schema", "example"}) EXPECT_NE(r.Out.find(sub), std::string::npos) << r.Out;
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::e2e
