/*
 * Builds the command for one exec from its configuration and its exec value, without starting
 * anything. The arguments are rendered first, then the environment is listed, then the two paths
 * are expanded, and the first failure ends the build with an error. The output callbacks hold a
 * logger of their own, so a command does not need its Runner to stay alive.
 */
#include "agent/exec/runner.h"

#include <nlohmann/json.hpp>

#include "common/util/adapter.h"
#include "common/util/path.h"
#include "platform/base/format.h"
#include "platform/template/template.h"

namespace brinmor::agent::exec {

namespace {

namespace tmpl = platform::tmpl;
using platform::log::Level;

// Trailing slashes go first, so "/opt/app/" gives "app". A lone "/" is kept, and a path without a
// slash comes back whole.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// A template whose only value is the configuration file: naming any other value fails.
Result<std::string> RenderArg(const std::string& arg, const nlohmann::ordered_json& data) {
  BRINMOR_TRY_ASSIGN(tmpl::Template t, tmpl::Template::Parse("tmpl", arg));
  return t.Execute(data, {.MissingKeyError = true});
}

// The callback owns the adapter through a shared pointer, so copies of the callback write to the
// same adapter.
platform::process::OutputFunc LogOutput(platform::log::Logger logger, Level level) {
  auto adapter = std::make_shared<common::util::Adapter>(std::move(logger), level);
  return [adapter](std::string_view chunk) { (void)adapter->Write(chunk); };
}

}  // namespace

Runner::Runner(std::shared_ptr<const ExecConfig> config, ExecPtr exec, platform::log::Logger logger)
    : config_(std::move(config)), exec_(std::move(exec)) {
  logger_ = logger.With().Str("command", LastElement(config_->Command)).Logger();
}

Runner NewRunner(std::shared_ptr<const ExecConfig> config, ExecPtr exec, platform::log::Logger logger) {
  return Runner(std::move(config), std::move(exec), std::move(logger));
}

Result<platform::process::Command> Runner::Cmd() const {
  const ExecConfig& c = *config_;
  Level stderr_level = Level::Error;
  // An exec value chooses its own level by also implementing StderrLeveler. For other values the
  // cast gives null and the error level stays.
  if (const auto* leveler = dynamic_cast<const StderrLeveler*>(exec_.get())) stderr_level = leveler->StderrLevel();

  platform::process::Command cmd;
  const nlohmann::ordered_json data = {{"ConfigFile", exec_->ConfigFile()}};
  cmd.Args.reserve(c.Args.size() + 1);
  cmd.Args.push_back(c.Command);
  for (const std::string& arg : c.Args) {
    BRINMOR_TRY_ASSIGN(std::string rendered, RenderArg(arg, data));
    cmd.Args.push_back(std::move(rendered));
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : c.Environment) {
    cmd.Env.push_back(Sprintf("%s=%s", name, value));
    names.push_back(name);  // values may be secrets: only the names are logged
  }
  // Logged before the paths are expanded, so that a failed expansion still leaves the rendered
  // arguments in the log.
  logger_.Debug()
      .Strs("rendered_args", cmd.Args)
      .Strs("rendered_env", names)
      .Str("working_directory", c.WorkingDirectory)
      .Msg("runner");

  auto path = common::util::ExpandPath(c.Command);
  if (!path) return Errorf("failed to expand command path %q: %w", c.Command, path.error());
  cmd.Path = std::move(*path);
  auto dir = common::util::ExpandPath(c.WorkingDirectory);
  if (!dir) return Errorf("failed to expand working directory path %q: %w", c.WorkingDirectory, dir.error());
  cmd.Dir = std::move(*dir);
  cmd.Stdout = LogOutput(logger_, Level::Debug);
  cmd.Stderr = LogOutput(logger_, stderr_level);
  return cmd;
}

}  // namespace brinmor::agent::exec
