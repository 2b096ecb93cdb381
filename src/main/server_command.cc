/*
 * Builds the `server` command in two layers: one overload works out the default configuration
 * file, calls the other to assemble the command around it, and hands the same path to the
 * configuration subcommand, so both start from the same file.
 */
#include "main/server_command.h"

#include <functional>
#include <utility>

#include "common/cli/paths.h"
#include "common/cli/typed_command.h"
#include "common/cli/version.h"
#include "main/build_info.h"
#include "main/config_command.h"
#include "server/config.h"
#include "server/exec.h"

namespace brinmor::main {


Result<std::unique_ptr<common::cli::Command>> NewServerCommand(std::string_view org, std::string_view app) {
  BRINMOR_TRY_ASSIGN(std::string path, common::cli::DefaultConfigFile(org, app, "server"));
  std::unique_ptr<common::cli::Command> server = NewServerCommand(org, app, path);
  // The call above took its own copy of the path, so this last use may move it; moving it any
  // earlier would leave the subcommand without its default.
  server->AddCommand(NewServerConfigCommand(std::move(path)));
  return server;
}

std::unique_ptr<common::cli::Command> NewServerCommand(std::string_view org, std::string_view app,
                                                       std::string default_config_file) {
  auto cmd = std::make_unique<common::cli::Command>(
      "server", "Starts the quarn-brinmor server",
      "The quarn-brinmor server listens on two interfaces. One to provide connectivity\n"
      "for agents and one to provide connectivity for clients.");
  cmd->SetArgs(common::cli::ArbitraryArgs());
  // Binds the build information as the third argument, leaving a function of context and
  // configuration. Positional arguments have no place in that signature, so they are accepted but
  // do not reach the run.
  common::cli::TypedRunFunc<server::Config> run =
      std::bind(&server::ExecWithBuildInfo, std::placeholders::_1, std::placeholders::_2,
                      common::cli::BuildInfo{.Version = kBuildVersion, .Commit = kBuildCommit, .Date = kBuildDate});
  return common::cli::NewCommand<server::Config>(std::move(cmd), std::move(run), server::Config{},
                                         {common::cli::SetOrgName(std::string(org)), common::cli::SetAppName(std::string(app)),
                                          common::cli::WithConfigFlag(std::move(default_config_file)),
                                          common::cli::WithStrictConfigFile<server::Config>(), common::cli::WithConfigValidation()});
}

}  // namespace brinmor::main
