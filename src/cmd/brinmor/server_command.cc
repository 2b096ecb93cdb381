#include "cmd/brinmor/server_command.h"

#include <utility>

#include "cli/paths.h"
#include "cli/typed_command.h"
#include "internal/cmd/server/config.h"
#include "internal/cmd/server/exec.h"

namespace brinmor::cmd::brinmor {

namespace server = internal::cmd::server;

Result<std::unique_ptr<cli::Command>> NewServerCommand(std::string_view org, std::string_view app) {
  BRINMOR_TRY_ASSIGN(std::string path, cli::DefaultConfigFile(org, app, "server"));
  return newServerCommand(std::move(path));
}

std::unique_ptr<cli::Command> newServerCommand(std::string default_config_file) {
  auto cmd = std::make_unique<cli::Command>(
      "server", "Starts the quarn-brinmor server",
      "The quarn-brinmor server listens on two interfaces. One to provide connectivity\n"
      "for agents and one to provide connectivity for clients.");
  cmd->SetArgs(cli::ArbitraryArgs());
  return cli::NewCommand<server::Config>(std::move(cmd), &server::Exec, server::Config{},
                                         {cli::WithConfigFlag(std::move(default_config_file)),
                                          cli::WithStrictConfigFile<server::Config>(), cli::WithConfigValidation()});
}

}  // namespace brinmor::cmd::brinmor
