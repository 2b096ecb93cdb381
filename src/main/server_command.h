#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/cli/command.h"
#include "platform/base/result.h"

namespace brinmor::main {

// The `server` command with the default --config: server.yaml in the settings folder (which is
// made when missing); fails when that folder cannot be found or made.
Result<std::unique_ptr<common::cli::Command>> NewServerCommand(std::string_view org, std::string_view app);

// The `server` command over the server's configuration record: --config/-c with this default, the
// file checked strictly and validated (every finding reported at once), then the server run. The
// configuration is looked for and read as the program org/app's.
std::unique_ptr<common::cli::Command> NewServerCommand(std::string_view org, std::string_view app,
                                                       std::string default_config_file);

}  // namespace brinmor::main
