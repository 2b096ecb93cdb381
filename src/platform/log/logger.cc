/*
 * Builds each log record as JSON text in one string and passes it, newline included, to a Writer
 * in a single call. Loggers share immutable Core objects that hold the writer and the already
 * encoded context fields; adding fields or changing the writer makes a new Core. An event copies
 * the encoded context into its buffer and appends its own fields, then Msg removes overridden
 * context fields, adds time and message, and writes. Least level, time format and process logger
 * are atomics, while a context's logger sits in a mutex-guarded cell that can be updated in place.
 */
#include "platform/log/logger.h"

#include "platform/base/strings.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/log/fd_writer.h"
#include "platform/log/time_internal.h"

namespace brinmor::platform::log {

namespace {

// Indexed by level + 1, because Trace is -1: Warn (2) is at index 3.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn",
                                            "error", "fatal", "panic"};

std::atomic<int8_t> global_level{static_cast<int8_t>(Level::Trace)};
std::atomic<int8_t> time_format{static_cast<int8_t>(TimeFormat::RFC3339)};

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would pass
  // U+10FFFF, so they match no branch; nor does a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects what the lead byte alone lets through: overlong forms, surrogates and values past
  // U+10FFFF. The bytes ED A0 80 decode to 0xD800 and are refused.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Appends s as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = Utf8Length(s, i)) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // Only one byte is consumed, so a cut-off sequence such as E2 82 at the end yields two
        // replacement characters.
        out += "\\ufffd";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

// JSON has no NaN or infinity, so those become strings. Other values get the shortest text that
// reads back as the same double, which may use an exponent: 100000.0 becomes 1e+05.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Goes straight to standard error and not through a logger, so a failing writer is not asked to
// report its own failure.
void ReportWriteFailure(const Error& err) {
  std::string line = "log: failed to write record: " + err.Message() + "\n";
  (void)WriteAll(2, line);
}

}  // namespace

std::string LevelName(Level level) {
  int v = static_cast<int>(level);
  if (v >= -1 && v <= 5) return std::string(kLevelNames[v + 1]);
  if (level == Level::NoLevel) return "";
  if (level == Level::Disabled) return "disabled";
  return std::to_string(v);
}

// Names are tried first, then a signed decimal. The numbers 6 and 7 give NoLevel and Disabled, but
// the empty text that LevelName returns for NoLevel is refused.
Result<Level> ParseLevel(std::string_view text) {
  for (int v = -1; v <= 5; ++v)
    if (EqualFold(text, kLevelNames[v + 1])) return static_cast<Level>(v);
  if (EqualFold(text, "disabled")) return Level::Disabled;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Without this check from_chars would stop quietly at the first non-digit and take "3x" as 3.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return Errorf("unknown level %q", text);
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)ptr;
  long long n = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  // On overflow from_chars leaves magnitude at 0, which would pass the range test, so ec must be
  // tested too. The range is lopsided: -128 is accepted, +128 is not.
  if (ec != std::errc() || magnitude > 128 || n < -128 || n > 127)
    return Errorf("level %s is out of range -128..127", text);
  return static_cast<Level>(n);
}

// Relaxed order is enough, as no other data is published through this value.
void SetGlobalLevel(Level level) { global_level.store(static_cast<int8_t>(level), std::memory_order_relaxed); }

Level GlobalLevel() { return static_cast<Level>(global_level.load(std::memory_order_relaxed)); }

void SetTimeFieldFormat(TimeFormat format) {
  time_format.store(static_cast<int8_t>(format), std::memory_order_relaxed);
}

TimeFormat TimeFieldFormat() { return static_cast<TimeFormat>(time_format.load(std::memory_order_relaxed)); }

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto [tm, frac] = internal::BreakDown<std::chrono::nanoseconds>(t, true);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // The fraction is padded to nine digits before its trailing zeros go, so 120000000 ns becomes
  // .12 and 5000000 ns becomes .005. Skipping zero guarantees the trimming loop a nonzero digit to
  // stop at.
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    std::string_view d(digits, 9);
    while (d.back() == '0') d.remove_suffix(1);
    out += '.';
    out += d;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken before off is made positive, so hours and minutes both come out
    // non-negative: -12600 seconds gives -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

namespace {

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  if (TimeFieldFormat() == TimeFormat::UnixMs) {
    // Floor, so that a time before the epoch still falls in the millisecond it lies in.
    out += std::to_string(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
    return;
  }
  AppendJsonString(out, FormatTime(t));
}

// Where the JSON value that starts at text[i] ends. The text is one the field buffer wrote, so
// it is well formed.
size_t SkipValue(std::string_view text, size_t i) {
  // Only a comma outside strings, objects and arrays ends a value. In {"a":1,"b":2},"c":3 the
  // comma inside the object is at depth 1, and index 13 is returned.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    else if (c == ',' && depth == 0) return i;
  }
  return i;
}

// The `"k":v` members of a field buffer's text, each with its key as written.
struct Member {
  // Both are views into the scanned text, valid only while it stays alive and unchanged.
  std::string_view Key;
  std::string_view Text;
};
template <class F>
void ForEachMember(std::string_view text, F&& fn) {
  // For "a":1,"b":2 the first key closes at index 2, its value is scanned from 4 and ends at the
  // comma at 5, and the next member starts at 6.
  size_t i = 0;
  while (i < text.size()) {
    size_t key_end = i + 1;  // text[i] is the key's opening quote
    for (; key_end < text.size() && text[key_end] != '"'; ++key_end)
      if (text[key_end] == '\\') ++key_end;
    size_t end = SkipValue(text, key_end + 2);  // past the closing quote and the ":"
    fn(Member{text.substr(i, key_end + 1 - i), text.substr(i, end - i)});
    i = end + 1;
  }
}

std::vector<Member> Members(std::string_view text) {
  std::vector<Member> out;
  ForEachMember(text, [&out](const Member& m) { out.push_back(m); });
  return out;
}

// The fields with every inherited member (those in the first `inherited` bytes) whose key a later
// member has again left out.
std::string WithoutReplaced(std::string_view text, size_t inherited) {
  // With nothing inherited or nothing added there can be no clash. Otherwise "a":1,"b":2,"a":3
  // with inherited 11 gives "b":2,"a":3. Keys repeated among the new members are all kept.
  if (inherited == 0 || inherited >= text.size()) return std::string(text);
  std::vector<Member> old_members = Members(text.substr(0, inherited));
  std::vector<Member> new_members = Members(text.substr(inherited + 1));  // after the joining ","
  auto replaced = [&new_members](const Member& m) {
    return std::any_of(new_members.begin(), new_members.end(), [&m](const Member& n) { return n.Key == m.Key; });
  };
  if (std::none_of(old_members.begin(), old_members.end(), replaced)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const Member& m : old_members) {
    if (replaced(m)) continue;
    if (!out.empty()) out += ',';
    out += m.Text;
  }
  for (const Member& m : new_members) {
    if (!out.empty()) out += ',';
    out += m.Text;
  }
  return out;
}

}  // namespace

namespace internal {

// State shared by copies of a logger and by events in progress. Loggers hold it as const once it
// is filled in, so it is read without a lock; a change means building another Core.
struct Core {
  std::shared_ptr<log::Writer> Writer;
  std::string Context;  // `"k":v` members joined by ","
  std::vector<std::string> Keys;  // the keys of Context, as written (quoted)
  bool Timestamp = false;
  ClockFunc Clock;
};

void FieldBuffer::Key(std::string_view key) {
  // An event's buffer starts with an opening brace and a context's buffer starts empty; neither
  // takes a comma before its first member.
  if (!text_.empty() && text_.back() != '{') text_ += ',';
  AppendJsonString(text_, key);
  text_ += ':';
}

void FieldBuffer::Str(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(text_, value);
}

void FieldBuffer::Strs(std::string_view key, std::span<const std::string> values) {
  Key(key);
  text_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text_ += ',';
    AppendJsonString(text_, values[i]);
  }
  text_ += ']';
}

void FieldBuffer::Int(std::string_view key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
}

void FieldBuffer::Uint(std::string_view key, uint64_t value) {
  Key(key);
  text_ += std::to_string(value);
}

void FieldBuffer::Float(std::string_view key, double value) {
  Key(key);
  AppendDouble(text_, value);
}

void FieldBuffer::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
}

void FieldBuffer::Dur(std::string_view key, Duration value) {
  Key(key);
  // Two seconds are 2e9 nanoseconds and come out as 2000.
  AppendDouble(text_, static_cast<double>(value.Nanoseconds()) / 1e6);
}

void FieldBuffer::Time(std::string_view key, std::chrono::system_clock::time_point value) {
  Key(key);
  AppendTime(text_, value);
}

void FieldBuffer::AnErr(std::string_view key, const Error& err) {
  // Returning before Key runs avoids leaving a key without a value in the text.
  if (!err) return;
  Key(key);
  AppendJsonString(text_, err.Message());
}

void FieldBuffer::Any(std::string_view key, const nlohmann::ordered_json& value) {
  Key(key);
  // An indent of -1 keeps the value on one line, as one record a line requires. The replace
  // handler substitutes invalid UTF-8, where dump would by default throw.
  text_ += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void FieldBuffer::RawJSON(std::string_view key, std::string_view json) {
  // The text goes in verbatim and is later scanned by ForEachMember, so it must be one complete
  // value without line breaks.
  Key(key);
  text_ += json;
}

}  // namespace internal

// ---- Event ----

Event::Event(std::shared_ptr<const internal::Core> core, Level level) : core_(std::move(core)), level_(level) {
  std::string& t = fields_.Text();
  t.reserve(256);
  // The object stays open until Msg closes it, so fields can be appended in place.
  t += '{';
  if (level != Level::NoLevel) fields_.Str("level", LevelName(level));
  if (!core_->Context.empty()) {
    if (t.back() != '{') t += ',';
    // Taken after the comma, so DropReplacedContext can cut here and keep the separator. It stays
    // 0 without context fields; Keys is then empty and the offset unused.
    context_at_ = t.size();
    t += core_->Context;
  }
}

Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

// The typed field methods that events and field contexts both offer, each a (name, value type)
// pair; the two classes define theirs from this one list.
#define BRINMOR_LOG_FIELD_KINDS(X)                   \
  X(Str, std::string_view)                           \
  X(Strs, std::span<const std::string>)              \
  X(Int, int64_t)                                    \
  X(Uint, uint64_t)                                  \
  X(Float, double)                                   \
  X(Bool, bool)                                      \
  X(Dur, Duration)                                   \
  X(Time, std::chrono::system_clock::time_point)     \
  X(AnErr, const Error&)                             \
  X(Any, const nlohmann::ordered_json&)              \
  X(RawJSON, std::string_view)

// A disabled event has no core and skips the formatting, though the caller's arguments are still
// evaluated.
#define BRINMOR_EVENT_FIELD(Name, Type)                 \
  Event& Event::Name(std::string_view key, Type value) { \
    if (core_) fields_.Name(key, value);                 \
    return *this;                                        \
  }
BRINMOR_LOG_FIELD_KINDS(BRINMOR_EVENT_FIELD)
#undef BRINMOR_EVENT_FIELD

// A record's own field replaces the logger's field of the same key. Most records share no key
// with their logger, and for them this only compares keys.
void Event::DropReplacedContext(const internal::Core& core) {
  if (core.Keys.empty()) return;
  std::string& t = fields_.Text();
  // With {"level":"info","a":1,"b":2 the context starts at 16 and is 5 long, so the event's own
  // fields start at 22. Without own fields the text ends at 21 and nothing can clash.
  const size_t own_at = context_at_ + core.Context.size() + 1;  // after the joining ","
  if (own_at >= t.size()) return;
  bool clash = false;
  ForEachMember(std::string_view(t).substr(own_at), [&](const Member& m) {
    if (!clash) clash = std::find(core.Keys.begin(), core.Keys.end(), m.Key) != core.Keys.end();
  });
  if (!clash) return;
  // Built as a separate string before the buffer is cut, since it is assembled from views into
  // that buffer.
  std::string kept = WithoutReplaced(std::string_view(t).substr(context_at_), core.Context.size());
  t.resize(context_at_);
  t += kept;
}

Event& Event::Err(const Error& err) { return AnErr("error", err); }

void Event::Msg(std::string_view message) {
  if (!core_) return;
  // Taking the core out makes the event inert: later field calls add nothing and a second Msg
  // writes nothing. The local pointer keeps the Core alive until the write is done.
  auto core = std::move(core_);
  core_ = nullptr;
  DropReplacedContext(*core);
  // The clock is read here, so the time is that of finishing the record, not of starting the
  // event.
  if (core->Timestamp) fields_.Time("time", core->Clock ? core->Clock() : std::chrono::system_clock::now());
  if (!message.empty()) fields_.Str("message", message);
  std::string& t = fields_.Text();
  t += "}\n";
  // The caller is not told of a failed write, and the record is not retried.
  if (Status st = core->Writer->Write(t); !st) ReportWriteFailure(st.error());
}

// ---- Logger ----

Logger::Logger(std::shared_ptr<Writer> writer) {
  auto core = std::make_shared<internal::Core>();
  core->Writer = std::move(writer);
  core_ = std::move(core);
}

FieldContext Logger::With() const { return FieldContext(*this); }

Logger Logger::WithMinLevel(Level least) const {
  Logger l = *this;
  l.level_ = least;
  return l;
}

Logger Logger::Output(std::shared_ptr<Writer> writer) const {
  // Copies the Core because other loggers and events may share it. A default-constructed logger
  // has none and gets an empty one, so it too can be given a writer.
  auto core = core_ ? std::make_shared<internal::Core>(*core_) : std::make_shared<internal::Core>();
  core->Writer = std::move(writer);
  Logger l = *this;
  l.core_ = std::move(core);
  return l;
}

const std::shared_ptr<Writer>& Logger::GetWriter() const {
  // Gives the returned reference a target when there is no core; otherwise it refers into the Core
  // and is valid only as long as that lives.
  static const std::shared_ptr<Writer> none;
  return core_ ? core_->Writer : none;
}

bool Logger::Enabled(Level level) const {
  if (!core_ || !core_->Writer) return false;
  Level global = GlobalLevel();
  // Disabled needs its own test because the comparison below sees only numbers: an unnamed level 9
  // would pass a least level of 7. A NoLevel record, being 6, passes even a least level of Panic.
  if (level == Level::Disabled || level_ == Level::Disabled || global == Level::Disabled) return false;
  return level >= level_ && level >= global;
}

Event Logger::WithLevel(Level level) const {
  if (!Enabled(level)) return Event();
  return Event(core_, level);
}

// ---- FieldContext ----

FieldContext::FieldContext(const log::Logger& parent) : parent_(parent) {
  // Starts from a copy of the parent's encoded fields. The recorded length lets Logger() tell them
  // from fields added later, which may replace them.
  if (parent.core_) {
    fields_.Text() = parent.core_->Context;
    inherited_ = fields_.Text().size();
    timestamp_ = parent.core_->Timestamp;
    clock_ = parent.core_->Clock;
  }
}

// Unlike events, contexts collect fields even when the parent has no core, so a writer supplied
// later through Output finds them.
#define BRINMOR_CONTEXT_FIELD(Name, Type)                               \
  FieldContext& FieldContext::Name(std::string_view key, Type value) { \
    fields_.Name(key, value);                                          \
    return *this;                                                      \
  }
BRINMOR_LOG_FIELD_KINDS(BRINMOR_CONTEXT_FIELD)
#undef BRINMOR_CONTEXT_FIELD
#undef BRINMOR_LOG_FIELD_KINDS

FieldContext& FieldContext::Err(const Error& err) { return AnErr("error", err); }

FieldContext& FieldContext::Timestamp(ClockFunc clock) {
  timestamp_ = true;
  // Also replaces an inherited clock: with the default empty argument, Msg goes back to the system
  // clock.
  clock_ = std::move(clock);
  return *this;
}

log::Logger FieldContext::Logger() const {
  // The copy carries the parent's least level; only its core is exchanged. The context itself is
  // unchanged, so a further call yields another independent logger.
  log::Logger l = parent_;
  auto core = std::make_shared<internal::Core>();
  if (parent_.core_) core->Writer = parent_.core_->Writer;
  core->Context = WithoutReplaced(fields_.Text(), inherited_);
  // Collected once here, so a record can check for clashes without parsing the context again.
  ForEachMember(core->Context, [&core](const Member& m) { core->Keys.emplace_back(m.Key); });
  core->Timestamp = timestamp_;
  core->Clock = clock_;
  l.core_ = std::move(core);
  return l;
}

// ---- process logger ----

namespace {

// Never destroyed, so records logged while the process exits still find a logger.
std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Logger>>(
      std::make_shared<const Logger>(Logger(NewFdWriter(2)).With().Timestamp().Logger()));
  return *slot;
}

// The context slot of a logger: shared by the context and its children, replaceable by
// UpdateContextLogger.
struct LoggerCell {
  mutable std::mutex Mu;
  log::Logger Logger;
};

constexpr ContextKey<std::shared_ptr<LoggerCell>> kLoggerKey{"logger"};

}  // namespace

// The loaded pointer keeps the logger alive while it is copied, even if SetDefault replaces it
// meanwhile.
Logger Default() { return *DefaultSlot().load(); }

void SetDefault(Logger logger) { DefaultSlot().store(std::make_shared<const Logger>(std::move(logger))); }

Logger FromContext(Context ctx) {
  const auto* cell = ctx.Value(kLoggerKey);
  if (!cell || !*cell) return Default();
  // The copy is made under the lock, and later updates of the cell do not reach it.
  std::lock_guard lock((*cell)->Mu);
  return (*cell)->Logger;
}

Context WithLogger(Context ctx, Logger logger) {
  // A new cell for this context, so updating the child's logger leaves a logger carried by the
  // parent context as it was.
  auto cell = std::make_shared<LoggerCell>();
  cell->Logger = std::move(logger);
  return WithValue(ctx, kLoggerKey, std::move(cell));
}

void UpdateContextLogger(Context ctx, const std::function<Logger(const Logger&)>& update) {
  const auto* cell = ctx.Value(kLoggerKey);
  if (!cell || !*cell) return;
  // Held across both the call and the assignment, so concurrent updates cannot lose each other's
  // fields. Contexts sharing the cell see the result; if update throws, the old logger stays.
  std::lock_guard lock((*cell)->Mu);
  (*cell)->Logger = update((*cell)->Logger);
}

}  // namespace brinmor::platform::log
