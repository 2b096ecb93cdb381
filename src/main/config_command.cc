/*
 * Builds the config command group, with its validate, schema and example commands, for both the
 * agent and the server. A Role holds what differs between the two, and shared builders turn it
 * into commands. A check gathers decoding, validation and reference problems into one joined
 * error; RunValidation then has NewValidationReport take that error apart and prints the problems
 * grouped by file. Schemas are generated from the configuration record types, and the example is
 * generated from the schema text, so both follow a change to those types.
 */
#include "main/config_command.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/exec/exec_type.h"
#include "agent/types.h"
#include "agent/types/config.h"
#include "agent/types/registry.h"
#include "common/cli/config.h"
#include "common/config/collector.h"
#include "common/config/file_error.h"
#include "common/config/finding.h"
#include "platform/record/example.h"
#include "platform/record/schema.h"
#include "server/config.h"

namespace brinmor::main {

namespace {

namespace record = platform::record;
using common::config::Collector;

// Ends in a slash because SchemaURL appends the file name as it is.
constexpr const char* kSchemaBase = "https://quarn.dev/brinmor/schema/";

// A join of independent errors, as Join makes it: no detail of its own, several causes, and its
// text theirs one a line.
bool IsJoin(const brinmor::Error& err) {
  if (err.Detail() != nullptr || err.Causes().size() < 2) return false;
  std::string text;
  for (const brinmor::Error& c : err.Causes()) {
    if (!text.empty()) text += '\n';
    text += c.Message();
  }
  // Causes "a" and "b" under the text "a\nb" are a join. The same causes under a text such as
  // "load failed" are not, and that error is kept whole so its own words are not lost.
  return text == err.Message();
}

// Flattens nested joins depth first and keeps their order: a join of (a, b) and c yields a, b, c.
// An error that is not a join is itself the single leaf.
void Leaves(const brinmor::Error& err, std::vector<brinmor::Error>& out) {
  if (IsJoin(err)) {
    for (const brinmor::Error& c : err.Causes()) Leaves(c, out);
    return;
  }
  out.push_back(err);
}

// An error that carries findings gives one line for each; any other gives its whole message as a
// single entry.
std::vector<std::string> Lines(const brinmor::Error& source) {
  if (const auto* findings = source.As<common::config::Error>()) {
    std::vector<std::string> out;
    for (const common::config::Finding& f : findings->Findings) out.push_back(f.String());
    return out;
  }
  return {source.Message()};
}

// Decoding findings, then the record's validation, then `more`, in that order.
template <class T>
brinmor::Error CheckFile(const std::string& path, T& cfg,
                         const std::function<brinmor::Error(const T&, const Collector&)>& more) {
  Status decoded = common::cli::DecodeConfigFile(path, &cfg);
  // A decoding error without findings ends the check and is returned alone. One with findings does
  // not: the checks below still run, so the user sees unknown keys and invalid settings in one go.
  if (!decoded && decoded.error().template As<common::config::Error>() == nullptr) return decoded.error();
  const Collector c = common::config::NewCollector();
  if (!decoded) c.Add(decoded.error());
  c.Add(cfg.Validate().Err());
  brinmor::Error references;
  // The server passes an empty function, and calling one would throw. The collector handed over
  // already holds the earlier findings.
  if (more) references = more(cfg, c);
  // The reference errors stay a separate cause, since they may belong to files other than the one
  // being checked; Leaves takes the two apart again.
  return Join({c.Err(), references});
}

record::SchemaOptions AgentSchemaOptions(std::string file, std::string title, std::string description) {
  record::SchemaOptions options{.Id = SchemaURL(file), .Title = std::move(title), .Description = std::move(description)};
  agent::types::Registry servers;
  agent::exec::Registry execs;
  (void)agent::RegisterTypes(servers, execs);
  std::vector<record::SchemaBranch> tunnels;
  // Each built-in tunnel type becomes one branch, pairing its name with the record type of its
  // config block. The branches are filed under the type name of ReverseConfig, the record they
  // apply to.
  for (const agent::types::ServerTypePtr& type : servers.Types())
    tunnels.push_back(record::SchemaBranch{.Name = type->Name(), .Config = type->ConfigRecordType()});
  options.Branches[record::InfoOf<agent::types::ReverseConfig>().TypeName] = std::move(tunnels);
  return options;
}

// Writes a schema or example text; a failed write is the command's error.
Status WriteOut(common::cli::Command& cmd, const std::string& text) {
  cmd.Out() << text;
  // Flushing first brings out a failure that buffering would hide, such as a full disk, before the
  // stream's state is tested.
  cmd.Out().flush();
  if (!cmd.Out()) return std::unexpected(brinmor::Error("write error"));
  return Ok();
}

// What sets the agent's config commands apart from the server's. The builders copy what their
// commands need, because a Role is a local of the function that makes the group and is gone by the
// time a command runs.
struct Role {
  std::string Name = {};     // agent or server
  std::string Article = {};  // an or a
  std::string DefaultConfigFile = {};
  // Returns an error that tests false when the file is valid.
  std::function<brinmor::Error(const std::string& path)> Check = {};
  std::string ValidateParagraph = {};  // added to the validate help; empty: none
  std::string ExampleParagraph = {};   // added to the example help; empty: none
  std::function<std::string()> Schema = {};
  // Names the schema the example refers to, so it has to match the file name that the Schema
  // function puts in the schema's id.
  std::string SchemaFile = {};
};

std::unique_ptr<common::cli::Command> NewValidateCommand(const Role& role) {
  std::string long_help = Sprintf(
      "Check %s %s config file without starting the %s.\n\nReports every key that matches no setting, with its "
      "full path (for example\na renamed or misspelled key), and every setting the %s would reject at\nstartup. "
      "Exits non-zero if any problem is found.\n\nWithout --config, checks the file \"brinmor %s\" would load.",
      role.Article, role.Name, role.Name, role.Name, role.Name);
  // The blank line is added here, so a validate paragraph starts directly with its text. An
  // example paragraph differs: it is inserted as it is and has to bring its own leading blank
  // line.
  if (!role.ValidateParagraph.empty()) long_help += "\n\n" + role.ValidateParagraph;
  auto cmd = std::make_unique<common::cli::Command>(
      "validate", Sprintf("Check %s %s config file for unknown keys and invalid settings", role.Article, role.Name),
      std::move(long_help));
  cmd->SetArgs(common::cli::NoArgs());
  cmd->AddStringFlag("config", "c", role.DefaultConfigFile, "config file to check");
  // The check function is copied into the closure, which outlives the role.
  cmd->SetRun([check = role.Check](Context, common::cli::Command& c, const std::vector<std::string>&) -> Status {
    const common::cli::Flag* config = c.LookupFlag("config");
    std::string path = config ? config->Text() : std::string();
    return RunValidation(c.Out(), path, check(path));
  });
  return cmd;
}

std::unique_ptr<common::cli::Command> NewExampleCommand(const Role& role) {
  std::string long_help = Sprintf(
      "Print an example %s config file that lists every setting %s %s\nconfig file can have, each with its "
      "description as a comment and its\ndefault value, or an empty value where it has no default.%s\n\nThe example "
      "is a reference to copy settings from, not a config to run as\nit is: some settings must be set to work. "
      "\"brinmor agent init\" writes a\nminimal agent config to start from.",
      role.Name, role.Article, role.Name, role.ExampleParagraph);
  auto cmd = std::make_unique<common::cli::Command>(
      "example", Sprintf("Print an example %s config file listing every setting", role.Name), std::move(long_help));
  cmd->SetArgs(common::cli::NoArgs());
  std::string intro = Sprintf(
      "Every setting of a brinmor %s config file, printed by \"brinmor %s config example\". A reference to copy "
      "settings from, not a config to run as it is.",
      role.Name, role.Name);
  // The schema function is captured, not its result, so the schema is built only when the example
  // is actually asked for.
  cmd->SetRun([schema = role.Schema, url = SchemaURL(role.SchemaFile), intro](
                  Context, common::cli::Command& c, const std::vector<std::string>&) -> Status {
    // The whole text is made before anything is written, so a failure here prints no partial
    // example.
    BRINMOR_TRY_ASSIGN(std::string text, record::Example(schema(), url, intro));
    return WriteOut(c, text);
  });
  return cmd;
}

// The schema command is passed in ready made because it is not the same for both roles: the
// agent's has an extra flag.
std::unique_ptr<common::cli::Command> NewConfigGroup(const Role& role, std::unique_ptr<common::cli::Command> schema) {
  auto group = std::make_unique<common::cli::Command>(
      "config", Sprintf("Check, describe and print examples of %s config files", role.Name));
  group->AddCommand(NewValidateCommand(role));
  group->AddCommand(std::move(schema));
  group->AddCommand(NewExampleCommand(role));
  return group;
}

}  // namespace

// Groups the findings by file, or returns nothing as soon as one leaf is not a finding about a
// file. The caller then reports the original error whole, so no cause is dropped from a partial
// report.
std::optional<ValidationReport> NewValidationReport(const std::string& path, const brinmor::Error& err) {
  std::vector<brinmor::Error> leaves;
  Leaves(err, leaves);
  // A vector of pairs and not a map, so files appear in the order they were first met and not
  // sorted by name.
  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  auto add = [&files](const std::string& file, std::vector<std::string> lines) {
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == file; });
    // A file met again adds to its existing entry: leaves for a.yaml, b.yaml and a.yaml give two
    // headings, with both of the a.yaml leaves under the first.
    if (it == files.end()) it = files.insert(files.end(), {file, {}});
    for (std::string& l : lines) it->second.push_back(std::move(l));
  };
  for (const brinmor::Error& leaf : leaves) {
    // A file error names its own file, while bare findings belong to the file being checked.
    if (const auto* file = leaf.As<common::config::FileError>()) {
      add(file->Path, Lines(file->Err));
    } else if (leaf.As<common::config::Error>() != nullptr) {
      add(path, Lines(leaf));
    } else {
      return std::nullopt;
    }
  }
  ValidationReport report;
  for (const auto& [file, lines] : files) {
    report.Text += file + ":\n";
    for (const std::string& l : lines) report.Text += "  " + l + "\n";
    // Counts lines, not files: two files with 2 and 1 findings make 3.
    report.Count += static_cast<int>(lines.size());
  }
  return report;
}

Status RunValidation(std::ostream& out, const std::string& path, const brinmor::Error& check) {
  if (!check) {
    out << path << " is valid\n";
    return Ok();
  }
  std::optional<ValidationReport> report = NewValidationReport(path, check);
  // An error that cannot be shown as findings goes back unchanged, with nothing printed.
  if (!report) return std::unexpected(check);
  out << report->Text;
  out.flush();
  if (!out) return std::unexpected(brinmor::Error("write error"));
  // The report is already printed, yet an error is still returned so that the command fails. The
  // message names the checked file, but its count covers the findings of every file in the report.
  return std::unexpected(Errorf("%s: %d configuration problem(s) found", path, report->Count));
}

std::string SchemaURL(std::string_view file) { return kSchemaBase + std::string(file); }

brinmor::Error CheckAgentConfigFile(const std::string& path) {
  // The loaded record is thrown away; this form is for callers that only want the verdict.
  agent::Config cfg;
  return CheckAndLoadAgentConfigFile(path, cfg);
}

// The record may be filled in part even when an error comes back, so callers have to look at the
// error before using it.
brinmor::Error CheckAndLoadAgentConfigFile(const std::string& path, agent::Config& loaded) {
  return CheckFile<agent::Config>(
      path, loaded, [](const agent::Config& cfg, const Collector& c) { return agent::CheckReferences(cfg, c).Err(); });
}

brinmor::Error CheckServerConfigFile(const std::string& path) {
  server::Config cfg;
  return CheckFile<server::Config>(path, cfg, {});
}

std::string AgentSchema() {
  // Built on the first call and kept for the life of the process; later calls return copies. The
  // language makes this first initialisation happen once even with several threads.
  static const std::string text = record::JsonSchema(
      record::TypeOf<agent::Config>(),
      AgentSchemaOptions("agent.schema.json", "brinmor agent config",
                         "The configuration file of the brinmor agent, which shares local services through tunnels."));
  return text;
}

std::string DiscoverySchema() {
  // Keeps just the traffic key of the agent's record, with the same tunnel branches as the full
  // schema, so a tunnel entry is described alike in both kinds of file.
  static const std::string text = record::JsonSchemaOfKeys(
      record::TypeOf<agent::Config>(), {"traffic"},
      AgentSchemaOptions("discovery.schema.json", "brinmor agent discovery file",
                         "A file of tunnels that an agent's discovery.file entries name and the agent watches."));
  return text;
}

std::string ServerSchema() {
  // No branches are set here, unlike in the agent's schemas.
  static const std::string text = record::JsonSchema(
      record::TypeOf<server::Config>(),
      record::SchemaOptions{.Id = SchemaURL("server.schema.json"),
                            .Title = "brinmor server config",
                            .Description = "The configuration file of the brinmor server, which agents open tunnels to."});
  return text;
}

std::unique_ptr<common::cli::Command> NewAgentConfigCommand(std::string default_config_file) {
  Role role{
      .Name = "agent",
      .Article = "an",
      .DefaultConfigFile = std::move(default_config_file),
      .Check = &CheckAgentConfigFile,
      .ValidateParagraph =
          "Each tunnel's own config: block is checked against its type, and each\ntunnel's and exec's type must be "
          "built in or provided by a plugin.\nPlugin manifests are read and verified, but no plugin is run, so the\n"
          "config: blocks of tunnel types a plugin provides are not checked.",
      .ExampleParagraph = "\n\nTunnels are listed once per built-in tunnel type, each with that type's\nown config: "
                          "block; the first lists every key a tunnel entry can set.",
      .Schema = &AgentSchema,
      .SchemaFile = "agent.schema.json",
  };
  auto schema = std::make_unique<common::cli::Command>(
      "schema", "Print the JSON Schema of an agent config file",
      "Print the JSON Schema of an agent config file, for an editor or a validator.\n\nThe schema checks each key "
      "and the type of each value, including each built-in\ntunnel type's own config: block. It does not check the "
      "further rules of\n\"brinmor agent config validate\" (such as references between entries), and it\nleaves "
      "open the config: blocks of plugin tunnel types.\n\nWith --discovery-file it prints the schema of a file that "
      "a discovery.file[]\nentry names.");
  schema->SetArgs(common::cli::NoArgs());
  schema->AddBoolFlag("discovery-file", "", false, "print the schema of a discovery file");
  schema->SetRun([](Context, common::cli::Command& c, const std::vector<std::string>&) -> Status {
    const common::cli::Flag* discovery = c.LookupFlag("discovery-file");
    // Without the flag the command falls back to the schema of the full agent configuration.
    bool want_discovery = discovery != nullptr && discovery->Bool();
    return WriteOut(c, want_discovery ? DiscoverySchema() : AgentSchema());
  });
  return NewConfigGroup(role, std::move(schema));
}

std::unique_ptr<common::cli::Command> NewServerConfigCommand(std::string default_config_file) {
  // The two help paragraphs are left out and so stay empty, which adds nothing to the shared help
  // texts.
  Role role{
      .Name = "server",
      .Article = "a",
      .DefaultConfigFile = std::move(default_config_file),
      .Check = &CheckServerConfigFile,
      .Schema = &ServerSchema,
      .SchemaFile = "server.schema.json",
  };
  auto schema = std::make_unique<common::cli::Command>(
      "schema", "Print the JSON Schema of a server config file",
      "Print the JSON Schema of a server config file, for an editor or a validator.\n\nThe schema checks each key "
      "and the type of each value. It does not check the\nfurther rules of \"brinmor server config validate\".");
  schema->SetArgs(common::cli::NoArgs());
  schema->SetRun([](Context, common::cli::Command& c, const std::vector<std::string>&) -> Status {
    return WriteOut(c, ServerSchema());
  });
  return NewConfigGroup(role, std::move(schema));
}

}  // namespace brinmor::main
