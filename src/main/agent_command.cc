/*
 * Builds the agent command with its subcommands and works out the default file paths they start
 * from. The paths build on one another: the default token file is looked up inside the default
 * configuration file, which is the writable file unless the fallback takes its place. These
 * lookups read the environment and the file system while the command tree is being built, so a
 * --config given on the command line does not alter the defaults handed to the other subcommands.
 * The two-argument NewAgentCommand gathers the paths, has its three-argument overload make the
 * agent command itself, and then hangs the subcommands under it.
 */
#include "main/agent_command.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/bootstrap_config.h"
#include "agent/config.h"
#include "agent/signin/signin.h"
#include "common/cli/paths.h"
#include "common/cli/typed_command.h"
#include "main/config_command.h"
#include "main/init_command.h"
#include "main/mail_command.h"
#include "main/set_password_command.h"
#include "main/share_command.h"
#include "main/status_command.h"
#include "platform/record/yaml.h"

namespace brinmor::main {


namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// test for empty. getenv may return null, which std::string must not be built from.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// False for any reason stat fails, not just a missing file: a folder that may not be searched or a
// dangling symbolic link counts as absent too.
bool CanStat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> WritableAgentConfigFile(std::string_view org, std::string_view app) {
  std::string env = EnvOr("BRINMOR_AGENT_CONFIG_FILE");
  if (!env.empty()) return env;
  return common::cli::DefaultConfigFile(org, app, "agent");
}

Result<std::string> DefaultAgentConfigFile(std::string_view org, std::string_view app) {
  // The writable path is worked out even when the fallback ends up being used, so a failure here
  // is returned whatever the fallback variable says.
  BRINMOR_TRY_ASSIGN(std::string writable, WritableAgentConfigFile(org, app));
  std::string fallback = EnvOr("BRINMOR_AGENT_FALLBACK_CONFIG_FILE");
  // With only the fallback present the result is the fallback. With both present, or neither, it
  // is the writable file, so a first run with no file at all creates its configuration at the
  // writable path.
  if (!fallback.empty() && !CanStat(writable) && CanStat(fallback)) return fallback;
  return writable;
}

std::string ConfiguredTokenFile(const std::string& path) {
  Result<nlohmann::ordered_json> doc = platform::record::ReadYamlFile(path);
  // The kind of value is checked at each level before going deeper, because get<std::string>()
  // throws on a value that is not a string. A file such as "identity: 5" therefore just names no
  // token file.
  if (!doc || !doc->is_object()) return "";
  auto identity = doc->find("identity");
  if (identity == doc->end() || !identity->is_object()) return "";
  auto file = identity->find("token-file");
  if (file == identity->end() || !file->is_string()) return "";
  return file->get<std::string>();
}

Result<std::string> DefaultAuthFile(std::string_view org, std::string_view app) {
  // A failure to work out the configuration path is not returned; the lookup moves on to the
  // persistence folder, and only an error from there reaches the caller.
  if (Result<std::string> config = DefaultAgentConfigFile(org, app); config) {
    std::string configured = ConfiguredTokenFile(*config);
    if (!configured.empty()) return configured;
  }
  return common::cli::DefaultPersistenceFile(org, app, "auth");
}

std::unique_ptr<common::cli::Command> NewAgentAuthCommand(std::string_view org, std::string_view app,
                                                          std::string default_token_file) {
  auto cmd = std::make_unique<common::cli::Command>("auth", "Authenticate with a provider",
                                                    "Signs the agent in with a device code: open the address shown, "
                                                    "confirm the code, and the token is saved\nin the agent's token "
                                                    "file, where a running agent picks it up.");
  cmd->SetArgs(common::cli::ArbitraryArgs());
  agent::signin::Config prototype;
  // The prototype carries the values the sign-in uses where the command line gives none.
  prototype.File = std::move(default_token_file);
  prototype.URL = agent::signin::DefaultOIDCIssuer();
  common::cli::TypedRunFunc<agent::signin::Config> run = [](Context ctx, agent::signin::Config& cfg) -> Status {
    return agent::signin::Exec(std::move(ctx), cfg);
  };
  return common::cli::NewCommand<agent::signin::Config>(
      std::move(cmd), std::move(run), prototype,
      {common::cli::SetOrgName(std::string(org)), common::cli::SetAppName(std::string(app))});
}

Result<std::unique_ptr<common::cli::Command>> NewAgentCommand(std::string_view org, std::string_view app) {
  BRINMOR_TRY_ASSIGN(std::string path, DefaultAgentConfigFile(org, app));
  // The path is copied here because the status command takes it below. The trailing argument picks
  // the three-argument overload, so this is not a recursive call.
  std::unique_ptr<common::cli::Command> agent = NewAgentCommand(org, app, path);
  // The init command gets the writable path, not the default one: while a fallback file is
  // standing in, the default would point at the fallback, and init would be aimed at that file.
  BRINMOR_TRY_ASSIGN(std::string output_file, WritableAgentConfigFile(org, app));
  agent->AddCommand(init::NewCommand(org, app, std::move(output_file)));
  agent->AddCommand(status::NewCommand(org, app, std::move(path)));
  BRINMOR_TRY_ASSIGN(std::string token_file, DefaultAuthFile(org, app));
  agent->AddCommand(NewAgentAuthCommand(org, app, std::move(token_file)));
  agent->AddCommand(management::NewCommand(org, app));
  BRINMOR_TRY_ASSIGN(std::string mail_file, DefaultAgentConfigFile(org, app));
  agent->AddCommand(mail::NewCommand(org, app, std::move(mail_file)));
  BRINMOR_TRY_ASSIGN(std::string validate_file, DefaultAgentConfigFile(org, app));
  agent->AddCommand(NewAgentConfigCommand(std::move(validate_file)));
  BRINMOR_TRY_ASSIGN(std::string share_file, DefaultAgentConfigFile(org, app));
  agent->AddCommand(share::NewCommand(org, app, std::move(share_file)));
  return agent;
}

std::unique_ptr<common::cli::Command> NewAgentCommand(std::string_view org, std::string_view app,
                                                      std::string default_config_file) {
  auto cmd = std::make_unique<common::cli::Command>(
      "agent", "Starts the quarn-brinmor agent",
      "Quarn Brinmor Agent provides a mechanism for securely sharing local services to the internet.");
  cmd->SetArgs(common::cli::ArbitraryArgs());
  // Discovery watches the file the agent runs with, so the run hands its path to the agent. The
  // command outlives its runs: it is a node of the tree that runs it.
  const common::cli::Command* self = cmd.get();
  // A first run without a configuration gets a minimal one, before the loader looks for it.
  cmd->SetPreRun([default_config_file](Context, common::cli::Command& c, const std::vector<std::string>&) -> Status {
    const common::cli::Flag* config = c.LookupFlag("config");
    // A path given by the user is left alone; only the default path may receive a first-run
    // configuration.
    if (config && config->Changed()) return Ok();
    return agent::WriteFirstRunConfig(default_config_file, c.Out());
  });
  // Moving the unique_ptr below leaves the command object at the same address, so the captured
  // pointer stays good.
  common::cli::TypedRunFunc<agent::Config> run = [self](Context ctx, agent::Config& cfg) -> Status {
    const common::cli::Flag* config = self->LookupFlag("config");
    cfg.ConfigFilePath = config ? config->Text() : std::string();
    return agent::Exec(std::move(ctx), cfg);
  };
  // The path can be moved only now, since the pre-run above already holds its own copy.
  std::vector<common::cli::CommandOption> options = AgentConfigFileOptions(org, app, std::move(default_config_file));
  // Validation is added here and not in AgentConfigFileOptions, so a command that takes only the
  // shared options reads the file without it.
  options.push_back(common::cli::WithConfigValidation());
  return common::cli::NewCommand<agent::Config>(std::move(cmd), std::move(run), agent::Config{}, options);
}

std::vector<common::cli::CommandOption> AgentConfigFileOptions(std::string_view org, std::string_view app,
                                                               std::string default_config_file) {
  // The views are copied into strings, so the options do not depend on the caller's buffers.
  return {common::cli::SetOrgName(std::string(org)), common::cli::SetAppName(std::string(app)),
          common::cli::WithConfigFlag(std::move(default_config_file)),
          common::cli::WithStrictConfigFile<agent::Config>()};
}

}  // namespace brinmor::main
