#pragma once

// The structured logger: one JSON object a line, written through a Writer.
//
//   auto logger = log::Default().With().Str("component", "tunnel").Logger();
//   logger.Info().Str("addr", addr).Int("port", port).Err(err).Msg("listening");
//
// A record's members come in this order: "level" (absent for records without a level), the
// logger's context fields, the record's own fields in the order they were added, "time" (when the
// logger adds timestamps), and "message" (absent when empty). A record is made only when its
// level passes both the logger's own least level and the process-wide least level.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/result.h"

namespace brinmor::platform::log {

// Levels in increasing order of severity. Any whole number from -128 to 127 is a level; the
// named ones are these.
enum class Level : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,   // a record without a level of its own (Log())
  Disabled = 7,  // as a least level: nothing is logged
};

// "trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled"; "" for NoLevel; the
// number as text for an unnamed level.
std::string LevelName(Level level);

// A level name in any letter case, or a whole number from -128 to 127.
Result<Level> ParseLevel(std::string_view text);

// The process-wide least level (one atomic value). Initially Trace: everything passes.
void SetGlobalLevel(Level level);
Level GlobalLevel();

// The destination of records. Write receives one whole record, ending with "\n", and must be safe
// to call from several threads at once; each record is written with a single call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view record) = 0;
};

// The time source of timestamps and rotation names; tests set a fixed one.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

// Local time in RFC 3339 form with up to nine fractional second digits (trailing zeros dropped,
// no fraction when it is zero) and the zone offset, or "Z" when the offset is zero:
// "2024-05-01T13:04:05.12+02:00".
std::string FormatTime(std::chrono::system_clock::time_point t);

// How "time" members and Time fields are written, process-wide like the least level.
enum class TimeFormat : int8_t {
  RFC3339,  // the text of FormatTime; the initial format
  UnixMs,   // "UNIXMS": whole milliseconds since the Unix epoch, as a JSON number
};
void SetTimeFieldFormat(TimeFormat format);
TimeFormat TimeFieldFormat();

class Logger;
class FieldContext;

namespace internal {
struct Core;
// Appends typed JSON members to a buffer; shared by Event and FieldContext.
class FieldBuffer {
 public:
  void Str(std::string_view key, std::string_view value);
  void Strs(std::string_view key, std::span<const std::string> values);
  void Int(std::string_view key, int64_t value);
  void Uint(std::string_view key, uint64_t value);
  void Float(std::string_view key, double value);
  void Bool(std::string_view key, bool value);
  void Dur(std::string_view key, Duration value);
  void Time(std::string_view key, std::chrono::system_clock::time_point value);
  void AnErr(std::string_view key, const Error& err);
  void Any(std::string_view key, const nlohmann::ordered_json& value);
  void RawJSON(std::string_view key, std::string_view json);

  std::string& Text() { return text_; }
  const std::string& Text() const { return text_; }

 private:
  void Key(std::string_view key);
  std::string text_;  // `"k":v` members joined by ","
};
}  // namespace internal

// One record being built. Returned by Logger::Info() and friends; every method is a no-op when the
// record's level does not pass. Nothing is written until Msg (or Send) is called.
class Event {
 public:
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // True when this record will be written.
  bool Enabled() const { return core_ != nullptr; }

  Event& Str(std::string_view key, std::string_view value);
  Event& Strs(std::string_view key, std::span<const std::string> values);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // The duration in milliseconds, as a decimal number with a fraction (1.5 for 1500µs).
  Event& Dur(std::string_view key, Duration value);
  // A time point in the process's time field format (FormatTime's text at first).
  Event& Time(std::string_view key, std::chrono::system_clock::time_point value);
  // The member "error" with the error's text; nothing when there is no error.
  Event& Err(const Error& err);
  // An error under another name; nothing when there is no error.
  Event& AnErr(std::string_view key, const Error& err);
  // Any JSON value, as it is.
  Event& Any(std::string_view key, const nlohmann::ordered_json& value);
  Event& Json(std::string_view key, const nlohmann::ordered_json& value) { return Any(key, value); }
  // A member whose value is already JSON text (not checked).
  Event& RawJSON(std::string_view key, std::string_view json);

  // Writes the record with this message (none when empty). A Fatal or Panic record is only
  // written: ending the process is the caller's business.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    if (Enabled()) Msg(Sprintf<Args...>(format, args...));
  }
  // Writes the record without a message.
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Event() = default;
  Event(std::shared_ptr<const internal::Core> core, Level level);
  void DropReplacedContext(const internal::Core& core);
  std::shared_ptr<const internal::Core> core_;  // null: disabled
  size_t context_at_ = 0;  // where the logger's fields begin in fields_
  Level level_ = Level::NoLevel;
  internal::FieldBuffer fields_;
};

// A logger value: a writer, context fields, a least level and whether records carry "time".
// Cheap to copy and immutable; derive new loggers with With() and WithMinLevel().
// The default-constructed logger writes nothing.
class Logger {
 public:
  Logger() = default;
  // A logger on `writer` with no context fields, least level Trace and no timestamps.
  explicit Logger(std::shared_ptr<Writer> writer);

  // Starts a derived logger with more context fields:
  //   auto l = logger.With().Str("service", name).Timestamp().Logger();
  FieldContext With() const;

  // A copy with another least level of its own.
  Logger WithMinLevel(Level least) const;
  Level MinLevel() const { return level_; }
  // A copy that writes to another writer, keeping fields, level and timestamps.
  Logger Output(std::shared_ptr<Writer> writer) const;
  const std::shared_ptr<Writer>& GetWriter() const;

  // True when a record at `level` would be written.
  bool Enabled(Level level) const;

  Event Trace() const { return WithLevel(Level::Trace); }
  Event Debug() const { return WithLevel(Level::Debug); }
  Event Info() const { return WithLevel(Level::Info); }
  Event Warn() const { return WithLevel(Level::Warn); }
  Event Error() const { return WithLevel(Level::Error); }
  Event Fatal() const { return WithLevel(Level::Fatal); }
  Event Panic() const { return WithLevel(Level::Panic); }
  // A record without a level of its own.
  Event Log() const { return WithLevel(Level::NoLevel); }
  // A record at `level`; nothing for Disabled.
  Event WithLevel(Level level) const;

 private:
  friend class FieldContext;
  std::shared_ptr<const internal::Core> core_;  // null: writes nothing
  Level level_ = Level::Trace;
};

// Builds a derived logger; returned by Logger::With(). A field whose key the parent logger already
// has replaces the parent's (as a record's own field replaces its logger's), so a record never
// holds a key twice through its loggers.
class FieldContext {
 public:
  FieldContext& Str(std::string_view key, std::string_view value);
  FieldContext& Strs(std::string_view key, std::span<const std::string> values);
  FieldContext& Int(std::string_view key, int64_t value);
  FieldContext& Uint(std::string_view key, uint64_t value);
  FieldContext& Float(std::string_view key, double value);
  FieldContext& Bool(std::string_view key, bool value);
  FieldContext& Dur(std::string_view key, Duration value);
  FieldContext& Time(std::string_view key, std::chrono::system_clock::time_point value);
  FieldContext& Err(const Error& err);
  FieldContext& AnErr(std::string_view key, const Error& err);
  FieldContext& Any(std::string_view key, const nlohmann::ordered_json& value);
  FieldContext& Json(std::string_view key, const nlohmann::ordered_json& value) { return Any(key, value); }
  FieldContext& RawJSON(std::string_view key, std::string_view json);
  // Every record gets "time" (now, or from `clock` when given), after its own fields.
  FieldContext& Timestamp(ClockFunc clock = {});

  log::Logger Logger() const;

 private:
  friend class log::Logger;
  explicit FieldContext(const log::Logger& parent);
  log::Logger parent_;
  internal::FieldBuffer fields_;
  size_t inherited_ = 0;  // the length of the parent's fields at the start of fields_
  bool timestamp_ = false;
  ClockFunc clock_;
};

// The process logger. Initially JSON records with a timestamp on standard error.
Logger Default();
void SetDefault(Logger logger);

// The logger carried by a context, or the process logger when there is none.
Logger FromContext(Context ctx);
// A child context carrying `logger`.
Context WithLogger(Context ctx, Logger logger);
// Replaces the logger carried by `ctx` (as set by WithLogger) with update(current), so later
// stages of a request can add fields to the request's logger. Does nothing when ctx carries none.
// `update` runs under the context's lock: it must not read that context's logger itself.
void UpdateContextLogger(Context ctx, const std::function<Logger(const Logger&)>& update);

}  // namespace brinmor::platform::log
