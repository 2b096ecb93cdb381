#pragma once

// The `config` commands of both roles: `validate` checks a file without starting the role and
// reports every problem grouped by file; `schema` prints the file's JSON Schema; `example` prints
// an annotated example file made from that schema.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/cli/command.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::agent {
struct Config;
}  // namespace brinmor::agent

namespace brinmor::main {

// The report of a failed check: the problems grouped by file, and their number.
struct ValidationReport {
  std::string Text;  // per file: "file:" then each problem on a line indented by two spaces
  int Count = 0;     // the number of problem lines
};

// The report of the error of a check of `path`: problems from configuration findings belong to
// `path`, those inside a FileError to that file. Nothing when some part of the error is neither,
// so the error is shown as it is.
std::optional<ValidationReport> NewValidationReport(const std::string& path, const brinmor::Error& err);

// "<path> is valid" when `check` is no error; else the report, then "%s: %d configuration
// problem(s) found"; an error with no report is returned unchanged.
Status RunValidation(std::ostream& out, const std::string& path, const brinmor::Error& check);

// The checks of one file: decoding findings, then the record's own validation; for the agent
// also the tunnel and exec types with the plug-ins' types registered (a plug-in directory that
// cannot be used is a finding at `plugins`). A file that cannot be read is its error alone.
brinmor::Error CheckAgentConfigFile(const std::string& path);
// The same, leaving the decoded record in loaded.
brinmor::Error CheckAndLoadAgentConfigFile(const std::string& path, agent::Config& loaded);
brinmor::Error CheckServerConfigFile(const std::string& path);

// The published URL of a schema file ("agent.schema.json"): the $id of the schema printed.
std::string SchemaURL(std::string_view file);

// The schemas, made from the configuration records.
std::string AgentSchema();
std::string DiscoverySchema();
std::string ServerSchema();

// `agent config` and `server config`, each with validate, schema and example.
std::unique_ptr<common::cli::Command> NewAgentConfigCommand(std::string default_config_file);
std::unique_ptr<common::cli::Command> NewServerConfigCommand(std::string default_config_file);

}  // namespace brinmor::main
