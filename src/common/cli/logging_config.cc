/*
 * Turns the log section of a configuration into the state of the process logger.
 * ConfigureCmdLogger applies the options to a copy, sets the global level and then the output; the
 * output step starts on standard output and moves to a rotating file only if one is named and can
 * be set up. Fields ties the struct's members to their configuration keys, and FatalError logs
 * through whichever logger is in place and ends the process.
 */
#include "common/cli/logging_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/util/home.h"
#include "platform/base/format.h"
#include "platform/log/console_writer.h"
#include "platform/log/fd_writer.h"
#include "platform/log/line_logger.h"
#include "platform/log/rotating_file_writer.h"

namespace brinmor::common::cli {
namespace log = platform::log;

namespace {

// Home expansion only: the log path is otherwise used as written.
Result<std::string> ExpandHome(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  // "~" alone and "~/x" pass, while "~other/x", another user's home, is refused.
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return Error("cannot expand user-specific home dir");
  BRINMOR_TRY_ASSIGN(std::string home, common::util::HomeDir());
  // Only the "~" is dropped, so the separator stays: with the home /h, "~/a.log" becomes
  // "/h/a.log".
  return home + path.substr(1);
}

std::string CleanPath(const std::string& path) {
  // The path is tidied as text, without looking at the disk, so symbolic links are not resolved:
  // "/a//b/../c/" becomes "/a/c/", and the loop then drops the last slash. A lone "/" is kept.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

log::Logger TimestampedLogger(std::shared_ptr<log::Writer> writer) {
  return log::Logger(std::move(writer)).With().Timestamp().Logger();
}

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  // Built once, on the first call, and shared by all later ones; the language makes that first
  // call safe across threads.
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(Level), "level")
          .Doc("least level that is logged: trace, debug, info, warn, error, fatal, panic or disabled")
          .Field(BRINMOR_FIELD(File), "file")
          .Doc("log file; records go to standard output when empty")
          .Field(BRINMOR_FIELD(MaxSize), "max-size")
          .Doc("size in megabytes at which the log file is rotated (0: 100)")
          .Field(BRINMOR_FIELD(MaxAge), "max-age")
          .Doc("days a rotated log file is kept (0: no limit)")
          .Field(BRINMOR_FIELD(MaxBackups), "max-backups")
          .Doc("number of rotated log files kept (0: all)")
          .Field(BRINMOR_FIELD(LocalTime), "use-local-time")
          .Doc("name rotated log files by local time instead of UTC")
          .Field(BRINMOR_FIELD(Compress), "compress")
          .Doc("gzip rotated log files")
          .Field(BRINMOR_FIELD(Mode), "mode")
          .Doc("accepted for compatibility; has no effect");
  return fields;
}

void ConfigureCmdLogger(const std::vector<ConfigOption>& opts, const Config& cfg) {
  Config c = cfg;
  for (const auto& opt : opts) opt(c);
  // The level comes first, so a warning about an unreadable level goes through the logger that was
  // in place before this call, not the one set up on the next line.
  ConfigureLogLevel(c.Level, log::Level::Warn);
  ConfigureLogOutput(c);
}

void ConfigureLogLevel(std::string_view level, log::Level default_level) {
  // Records carry RFC 3339 times with nanoseconds through log::FormatTime; nothing to set here.
  if (level.empty()) {
    log::SetGlobalLevel(default_level);
    return;
  }
  Result<log::Level> parsed = log::ParseLevel(level);
  if (parsed) {
    log::SetGlobalLevel(*parsed);
    return;
  }
  // The fallback is in force before the warning is logged.
  log::SetGlobalLevel(default_level);
  log::Default().Warn().Err(parsed.error()).Msg("could not parse log level, using the default level");
}

void ConfigureLogOutput(const Config& cfg) {
  std::shared_ptr<log::Writer> writer =
      IsConsoleWriter(STDOUT_FILENO) ? log::NewConsoleWriter(STDOUT_FILENO) : log::NewFdWriter(STDOUT_FILENO);
  log::Logger logger = TimestampedLogger(writer);
  // Installed before the file is tried, so that anything logged through the process logger
  // meanwhile goes to standard output.
  log::SetDefault(logger);
  if (!cfg.File.empty()) {
    Result<std::shared_ptr<log::Writer>> file = ConfigureLogFileOutput(cfg);
    if (file) {
      // Replaced only on success; after a failure writer still points at standard output, and the
      // logger below is built on that.
      writer = std::move(*file);
    } else {
      logger.Error().Err(file.error()).Msg("failed to configure log file output, falling back to stdout");
    }
  }
  log::SetDefault(TimestampedLogger(writer));
  // This must follow SetDefault, because the line logger is derived from the default logger and
  // would otherwise keep the earlier writer.
  log::RedirectLines(log::Default().With().Str("level", "default").Logger());
}

Result<std::shared_ptr<log::Writer>> ConfigureLogFileOutput(const Config& cfg) {
  Result<std::string> expanded = ExpandHome(cfg.File);
  // The message quotes the path as configured, and %w keeps the cause in the error chain.
  if (!expanded) return Errorf("unable to expand log file path %q: %w", cfg.File, expanded.error());
  return std::shared_ptr<log::Writer>(log::NewRotatingFileWriter(log::RotatingFileOptions{
      .Filename = CleanPath(*expanded),
      .MaxSize = cfg.MaxSize,
      .MaxAge = cfg.MaxAge,
      .MaxBackups = cfg.MaxBackups,
      .LocalTime = cfg.LocalTime,
      .Compress = cfg.Compress,
      .Clock = {},
  }));
}

// Pipes and regular files give false and so get JSON lines. The test is for a character device, so
// /dev/null counts as a console too.
bool IsConsoleWriter(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void FatalError(const Error& err) {
  log::Default().Fatal().Err(err).Msg(err.Message());
  // _Exit does not flush the streams, so buffered output would be lost without these two calls.
  std::cout.flush();
  std::cerr.flush();
  // Like any fatal exit, nothing else is torn down: other threads may still be running.
  std::_Exit(1);
}

}  // namespace brinmor::common::cli
