#include "main/agent_command.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "agent/agent.h"
#include "agent/config.h"
#include "common/cli/paths.h"
#include "common/cli/typed_command.h"

namespace brinmor::main {


namespace {

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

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
  BRINMOR_TRY_ASSIGN(std::string writable, WritableAgentConfigFile(org, app));
  std::string fallback = EnvOr("BRINMOR_AGENT_FALLBACK_CONFIG_FILE");
  if (!fallback.empty() && !CanStat(writable) && CanStat(fallback)) return fallback;
  return writable;
}

Result<std::unique_ptr<common::cli::Command>> NewAgentCommand(std::string_view org, std::string_view app) {
  BRINMOR_TRY_ASSIGN(std::string path, DefaultAgentConfigFile(org, app));
  return NewAgentCommand(org, app, std::move(path));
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
  common::cli::TypedRunFunc<agent::Config> run = [self](Context ctx, agent::Config& cfg) -> Status {
    const common::cli::Flag* config = self->LookupFlag("config");
    cfg.ConfigFilePath = config ? config->Text() : std::string();
    return agent::Exec(std::move(ctx), cfg);
  };
  return common::cli::NewCommand<agent::Config>(
      std::move(cmd), std::move(run), agent::Config{},
      {common::cli::SetOrgName(std::string(org)), common::cli::SetAppName(std::string(app)),
       common::cli::WithConfigFlag(std::move(default_config_file)), common::cli::WithStrictConfigFile<agent::Config>(),
       common::cli::WithConfigValidation()});
}

}  // namespace brinmor::main
