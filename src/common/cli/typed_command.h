#pragma once

// Typed commands: a command that declares one configuration record type. Its flags come from the
// record's field table; its run loads the configuration (file, variables, flags), configures the
// process logger, optionally checks the file strictly and validates the record, and calls the
// typed run function with the record and a context that carries the process logger.
//
//   auto cmd = cli::NewCommand<server::Config>(
//       std::make_unique<cli::Command>("server", "Starts the server"), &server::Exec, server::Config{},
//       {cli::SetOrgName(org), cli::SetAppName(app), cli::WithConfigFlag(default_file),
//        cli::WithStrictConfigFile<server::Config>(), cli::WithConfigValidation()});

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/cli/command.h"
#include "common/cli/config.h"
#include "common/config/decode.h"
#include "platform/base/check.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::common::cli {

// The typed run function of a command over the record T.
template <class T>
using TypedRunFunc = std::function<Status(brinmor::Context ctx, T& cfg)>;

// How a typed command is built and what its run does besides loading. The options below fill it,
// in order; NewCommand takes what they filled.
struct CommandOptions {
  // The organisation and the application name: the settings folder, the configuration search
  // path and the variables' prefix are formed from them. A run without both fails.
  std::string OrgName;
  std::string AppName;
  // The default of the string flag --config, -c ("config file"); no such flag when absent.
  std::optional<std::string> ConfigFlagDefault;
  // The strict check of the file's settings (absent when not asked for).
  std::function<Status(const nlohmann::ordered_json& settings)> CheckFile;
  // Run the record's own validation.
  bool Validate = false;
};

// Fills a typed command's options while the tree is built; applied in order, a later one
// replacing what an earlier one set.
using CommandOption = std::function<void(CommandOptions&)>;

// The organisation and the application name. Every place on disk and every environment
// variable of the program is formed from the two.
CommandOption SetOrgName(std::string name);
CommandOption SetAppName(std::string name);

// Adds the string flag --config, -c, with this default and the usage "config file".
CommandOption WithConfigFlag(std::string default_path);

// Checks the file strictly as the record S (the role's full record, which may differ from the
// command's own): unknown keys and values of the wrong type are findings.
template <platform::record::HasFields S>
CommandOption WithStrictConfigFile() {
  return [](CommandOptions& o) {
    o.CheckFile = [](const nlohmann::ordered_json& settings) -> Status {
      auto target = std::make_unique<S>();
      return common::config::Decode(settings, target.get());
    };
  };
}

// Runs the record's Validate after loading.
CommandOption WithConfigValidation();

namespace internal {
// The steps of a typed run from the command line to the run function; returns the context to run
// with. validate is empty when the record does not validate itself.
Result<brinmor::Context> PrepareRun(brinmor::Context ctx, const Command& cmd, const CommandOptions& options,
                                    const platform::record::TypeInfo& type, void* cfg,
                                    const std::function<Status()>& validate);
// Adds one flag per flaggable leaf of the record, with the prototype's values as defaults.
Status RegisterFlags(Command& cmd, const platform::record::RecordInfo& record, const void* prototype);
}  // namespace internal

// The run function of a typed command.
template <platform::record::HasFields T>
Command::RunFunc CommandRunE(TypedRunFunc<T> run, CommandOptions options) {
  return [run = std::move(run), options = std::move(options)](brinmor::Context ctx, Command& cmd,
                                                               const std::vector<std::string>&) -> Status {
    auto cfg = std::make_unique<T>();
    std::function<Status()> validate;
    if constexpr (Validator<T>) validate = [p = cfg.get()]() -> Status { return p->Validate(); };
    BRINMOR_TRY_ASSIGN(brinmor::Context run_ctx,
                       internal::PrepareRun(ctx, cmd, options, platform::record::TypeOf<T>(), cfg.get(), validate));
    return run(run_ctx, *cfg);
  };
}

// Makes cmd a typed command over T: opts fill its options in order, its run function becomes
// CommandRunE(run, options), its flags are generated from the prototype (a record that cannot give
// flags stops the process), followed by --config when asked for.
template <platform::record::HasFields T>
std::unique_ptr<Command> NewCommand(std::unique_ptr<Command> cmd, TypedRunFunc<T> run, const T& prototype,
                                    const std::vector<CommandOption>& opts = {}) {
  CommandOptions options;
  for (const auto& opt : opts) opt(options);
  std::optional<std::string> config_flag = options.ConfigFlagDefault;
  cmd->SetRun(CommandRunE<T>(std::move(run), std::move(options)));
  Status flags = internal::RegisterFlags(*cmd, platform::record::InfoOf<T>(), &prototype);
  BRINMOR_CHECK(flags.has_value(), Sprintf("cli: failed to register flags from config type: %v", flags.Err()));
  if (config_flag) cmd->AddStringFlag("config", "c", std::move(*config_flag), "config file");
  return cmd;
}

}  // namespace brinmor::common::cli
