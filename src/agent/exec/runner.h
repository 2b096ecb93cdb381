#pragma once

// Runner: turns one exec's configuration into a process command: the program path and working
// directory expanded, the arguments rendered as templates, the environment set from the
// configuration alone, and the process's output fed into the structured log.

#include <memory>

#include "agent/exec/config.h"
#include "agent/exec/exec_type.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"

namespace brinmor::agent::exec {

class Runner {
 public:
  // The configuration is shared with the supervisor, not copied; the logger gains the field
  // "command" with the last element of the configured program path.
  Runner(std::shared_ptr<const ExecConfig> config, ExecPtr exec, platform::log::Logger logger);

  // A new command on each call, ready to start; it fails without side effects when an
  // argument template or a path cannot be rendered. The argument list begins with the command
  // as configured; the program is the expanded absolute path (the search path is not used);
  // standard output is logged at debug level, standard error at the exec's StderrLevel (error
  // level when it offers none), one event per chunk.
  Result<platform::process::Command> Cmd() const;

  const ExecConfig& Config() const { return *config_; }

 private:
  std::shared_ptr<const ExecConfig> config_;
  ExecPtr exec_;
  platform::log::Logger logger_;
};

Runner NewRunner(std::shared_ptr<const ExecConfig> config, ExecPtr exec, platform::log::Logger logger);

}  // namespace brinmor::agent::exec
