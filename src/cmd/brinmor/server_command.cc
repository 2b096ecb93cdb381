/*
 * Builds the "server" command, which loads a server::Config and hands it to the server's entry
 * point together with the build details. NewServerCommand works out the default config path, then
 * newServerCommand assembles the command around it.
 */
#include "cmd/brinmor/server_command.h"

#include <functional>
#include <utility>

#include "cli/metadata/version.h"
#include "cli/paths.h"
#include "cmd/brinmor/build_info.h"
#include "cli/typed_command.h"
#include "internal/cmd/server/config.h"
#include "internal/cmd/server/exec.h"

namespace brinmor::cmd::brinmor {

namespace server = internal::cmd::server;

Result<std::unique_ptr<cli::Command>> NewServerCommand(std::string_view org, std::string_view app) {
  // A failed path lookup returns here, before any command exists.
  BRINMOR_TRY_ASSIGN(std::string path, cli::DefaultConfigFile(org, app, "server"));
  return newServerCommand(std::move(path));
}

// Takes the path ready-made and so has no failure to report.
std::unique_ptr<cli::Command> newServerCommand(std::string default_config_file) {
  auto cmd = std::make_unique<cli::Command>(
      "server", "Starts the quarn-brinmor server",
      "The quarn-brinmor server listens on two interfaces. One to provide connectivity\n"
      "for agents and one to provide connectivity for clients.");
  cmd->SetArgs(cli::ArbitraryArgs());
  // The command supplies two arguments when it runs; the build details are bound now as the third.
  cli::TypedRunFunc<server::Config> run =
      std::bind(&server::ExecWithBuildInfo, std::placeholders::_1, std::placeholders::_2,
                      cli::metadata::BuildInfo{.Version = kBuildVersion, .Commit = kBuildCommit, .Date = kBuildDate});
  // Starts from a default-constructed server::Config, with the config file flag, strict file
  // reading and validation added as options.
  return cli::NewCommand<server::Config>(std::move(cmd), std::move(run), server::Config{},
                                         {cli::WithConfigFlag(std::move(default_config_file)),
                                          cli::WithStrictConfigFile<server::Config>(), cli::WithConfigValidation()});
}

}  // namespace brinmor::cmd::brinmor
