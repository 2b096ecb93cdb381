#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"

namespace brinmor::common::cli {

// The `log` section of every configuration file.
struct Config {
  std::string Level = {};  // least level: a name in any letter case or a number; empty is warn
  std::string File = {};   // log file; empty means standard output
  int MaxSize = 0;         // megabytes at which the file is rotated; 0 means 100
  int MaxAge = 0;          // days a rotated file is kept; 0 means no limit
  int MaxBackups = 0;      // rotated files kept; 0 means all
  bool LocalTime = false;  // rotated files are named by local time instead of UTC
  bool Compress = false;   // rotated files are gzipped
  std::string Mode = {};   // accepted; nothing depends on it

  static const platform::record::Record<Config>& Fields();
};

using ConfigOption = std::function<void(Config&)>;

// Configures the process logger from a copy of cfg with opts applied: the least level (warn when
// empty or unreadable), then the output.
void ConfigureCmdLogger(const std::vector<ConfigOption>& opts, const Config& cfg);

// Sets the process-wide least level from a level text; an empty text gives default_level, and so
// does a text that is not a level, after a warning through the process logger.
void ConfigureLogLevel(std::string_view level, platform::log::Level default_level);

// Replaces the process logger: JSON lines on standard output (console lines when it is a
// terminal), or JSON lines in the rotated file when cfg.File is set; and sends the platform's
// plain line logger into it.
void ConfigureLogOutput(const Config& cfg);

// A rotating writer for cfg.File, with a leading "~" replaced by the home folder.
Result<std::shared_ptr<platform::log::Writer>> ConfigureLogFileOutput(const Config& cfg);

// True when fd is a character device (a terminal); false also when its status cannot be read.
// Internal; visible for tests.
bool IsConsoleWriter(int fd);

// Logs err at fatal level through the process logger and ends the process with status 1, also
// when the level in force lets no fatal record through.
[[noreturn]] void FatalError(const Error& err);

}  // namespace brinmor::common::cli
