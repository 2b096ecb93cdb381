#pragma once

// The logger that the plug-in framework writes through: leveled messages with alternating key
// and value arguments, named sub-loggers and a plain line view, all landing in the agent's
// structured log as ordinary records.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace brinmor::plugin::framework {

// The framework's levels. Any other value of the type logs at debug.
enum class FrameworkLevel : int {
  NoLevel = 0,
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
  Off = 6,
};

// One element of an argument list: a key or a value.
class LogValue {
 public:
  LogValue(const char* text) : value_(std::string(text)) {}  // NOLINT: arguments are written bare
  LogValue(std::string text) : value_(std::move(text)) {}     // NOLINT
  LogValue(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  LogValue(bool value) : value_(value) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T value) : value_(static_cast<int64_t>(value)) {}  // NOLINT
  template <std::floating_point T>
  LogValue(T value) : value_(static_cast<double>(value)) {}  // NOLINT
  LogValue(Error err) : value_(std::move(err)) {}  // NOLINT
  // Written as its text ("1m30s").
  LogValue(Duration d);  // NOLINT

  // The value's plain text: a number in decimal, "true"/"false", an error's message.
  std::string Text() const;
  const std::string* IfText() const { return std::get_if<std::string>(&value_); }
  const std::variant<std::string, int64_t, double, bool, Error>& Value() const { return value_; }

 private:
  std::variant<std::string, int64_t, double, bool, Error> value_;
};

using LogArgs = std::vector<LogValue>;

// Receives text line by line; each write is one record without a level.
class LineWriter {
 public:
  explicit LineWriter(platform::log::Logger logger) : logger_(std::move(logger)) {}
  // One record whose message is text less one trailing newline.
  void Write(std::string_view text) const;

 private:
  platform::log::Logger logger_;
};

// A plain line logger over a LineWriter: no prefix, no date or time.
class StandardLineLogger {
 public:
  explicit StandardLineLogger(std::shared_ptr<const LineWriter> writer) : writer_(std::move(writer)) {}
  // Writes text as one line (a newline is added when it has none).
  void Print(std::string_view text) const;

 private:
  std::shared_ptr<const LineWriter> writer_;
};

// The adapter. A value: every operation that yields a logger yields a new one and leaves this
// one as it is. The default-constructed adapter writes nothing.
class FrameworkLogger {
 public:
  FrameworkLogger() = default;
  explicit FrameworkLogger(platform::log::Logger logger) : logger_(std::move(logger)) {}

  void Log(FrameworkLevel level, std::string_view msg, const LogArgs& args = {}) const;
  void Trace(std::string_view msg, const LogArgs& args = {}) const { Log(FrameworkLevel::Trace, msg, args); }
  void Debug(std::string_view msg, const LogArgs& args = {}) const { Log(FrameworkLevel::Debug, msg, args); }
  void Info(std::string_view msg, const LogArgs& args = {}) const { Log(FrameworkLevel::Info, msg, args); }
  void Warn(std::string_view msg, const LogArgs& args = {}) const { Log(FrameworkLevel::Warn, msg, args); }
  void Error(std::string_view msg, const LogArgs& args = {}) const { Log(FrameworkLevel::Error, msg, args); }

  bool IsTrace() const;
  bool IsDebug() const;
  bool IsInfo() const;
  bool IsWarn() const;
  bool IsError() const;

  // The arguments that With added, written with every record.
  const LogArgs& ImpliedArgs() const { return implied_; }
  FrameworkLogger With(const LogArgs& args) const;

  const std::string& Name() const { return name_; }
  // The name extended by "." and name (just name when there was none).
  FrameworkLogger Named(std::string_view name) const;
  FrameworkLogger ResetNamed(std::string_view name) const;

  // The framework never filters on its side: the structured logger's level decides.
  void SetLevel(FrameworkLevel) const {}
  FrameworkLevel GetLevel() const { return FrameworkLevel::Trace; }

  // A writer over the structured logger with the field logger_name (the name, also when empty).
  std::shared_ptr<const LineWriter> StandardWriter() const;
  StandardLineLogger StandardLogger() const;

 private:
  platform::log::Logger logger_;
  std::string name_;
  LogArgs implied_;
};

}  // namespace brinmor::plugin::framework
