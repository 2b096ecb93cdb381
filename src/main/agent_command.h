#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <vector>

#include "common/cli/command.h"
#include "common/cli/typed_command.h"
#include "platform/base/result.h"

namespace brinmor::main {

// BRINMOR_AGENT_CONFIG_FILE when set and not empty, else agent.yaml in the settings folder (made
// when missing).
Result<std::string> WritableAgentConfigFile(std::string_view org, std::string_view app);
// The writable file; but BRINMOR_AGENT_FALLBACK_CONFIG_FILE when that is set, the writable file
// cannot be examined and the fallback file can.
Result<std::string> DefaultAgentConfigFile(std::string_view org, std::string_view app);

// The value of identity.token-file in the agent configuration file at path; empty when the file
// cannot be read or parsed, or names none.
std::string ConfiguredTokenFile(const std::string& path);
// The default of `agent auth --file`: the token file the default agent configuration file names,
// else auth.yaml in the persistence folder (/persist/auth.yaml in a container), which is also
// where the built-in identity reads it.
Result<std::string> DefaultAuthFile(std::string_view org, std::string_view app);

// The options of a command that reads the agent's configuration file: the program org/app's
// settings, --config/-c with this default, and the file's settings checked strictly.
std::vector<common::cli::CommandOption> AgentConfigFileOptions(std::string_view org, std::string_view app,
                                                               std::string default_config_file);

// `agent auth`: the device-flow sign-in, its token saved to --file (default_token_file unless given).
std::unique_ptr<common::cli::Command> NewAgentAuthCommand(std::string_view org, std::string_view app,
                                                          std::string default_token_file);

// The `agent` command with the default --config and its subcommands; fails when a default cannot
// be computed.
Result<std::unique_ptr<common::cli::Command>> NewAgentCommand(std::string_view org, std::string_view app);

// The `agent` command over the agent's configuration record: --config/-c with this default, the
// file checked strictly and validated (every finding at once), the file's path handed to the run
// in the record's ConfigFilePath, then the agent run until SIGINT or SIGTERM. The configuration is
// looked for and read as the program org/app's.
std::unique_ptr<common::cli::Command> NewAgentCommand(std::string_view org, std::string_view app,
                                                      std::string default_config_file);

}  // namespace brinmor::main
