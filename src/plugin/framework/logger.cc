/*
 * Turns leveled calls with alternating key and value arguments into structured log events. Log
 * drops Off, opens an event at the mapped level, joins the implied arguments with the given ones,
 * folds them into pairs with unique keys, settles logger_name, then adds the fields and sends the
 * message. With, Named and ResetNamed change a copy, not their receiver. The line writers take a
 * shorter path: they bind the name once and send bare text without a level or the implied
 * arguments.
 */
#include "plugin/framework/logger.h"

#include <utility>

#include "platform/base/format.h"

namespace brinmor::plugin::framework {

namespace log = platform::log;

namespace {

// Off would land in the default branch here and come out as debug, so Log has to turn it away
// before calling this.
log::Level MappedLevel(FrameworkLevel level) {
  switch (level) {
    case FrameworkLevel::Trace:
      return log::Level::Trace;
    case FrameworkLevel::Info:
      return log::Level::Info;
    case FrameworkLevel::Warn:
      return log::Level::Warn;
    case FrameworkLevel::Error:
      return log::Level::Error;
    default:
      return log::Level::Debug;  // no level, debug, and any value the framework made up
  }
}

// Value points into the argument list, or at a local of Log for the name, so a Pair must not
// outlive either, and the list must not grow while pairs exist.
struct Pair {
  std::string Key;
  const LogValue* Value;
};

// Keys and values from an alternating list; a repeated key keeps its first place and takes the
// later value, and an odd last element is kept as "extra_value".
std::vector<Pair> Pairs(const LogArgs& args) {
  // The list {"a", 1, "b", 2, "a", 3, "x"} gives a=3, b=2, extra_value="x"; the linear search
  // keeps keys in order of first appearance.
  std::vector<Pair> out;
  auto put = [&out](std::string key, const LogValue* value) {
    for (Pair& p : out) {
      if (p.Key == key) {
        p.Value = value;
        return;
      }
    }
    out.push_back(Pair{std::move(key), value});
  };
  size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    const std::string* text = args[i].IfText();
    // A key that is not text is compared by its text form, so 42 and "42" are the same key.
    put(text != nullptr ? *text : args[i].Text(), &args[i + 1]);
  }
  if (i < args.size()) put("extra_value", &args[i]);
  return out;
}

void AddField(log::Event& event, const std::string& key, const LogValue& value) {
  std::visit(
      [&event, &key](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          event.Str(key, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          event.Int(key, v);
        } else if constexpr (std::is_same_v<T, double>) {
          event.Float(key, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          event.Bool(key, v);
        } else {
          if (v) {
            event.AnErr(key, v);
          } else {
            event.RawJSON(key, "null");  // an empty error is still a value the caller gave
          }
        }
      },
      value.Value());
}

}  // namespace

LogValue::LogValue(Duration d) : value_(d.String()) {}

std::string LogValue::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, brinmor::Error>) {
          return v ? v.Message() : "<nil>";
        } else {
          return Sprintf("%v", v);
        }
      },
      value_);
}

void LineWriter::Write(std::string_view text) const {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  logger_.Log().Msg(text);
}

void StandardLineLogger::Print(std::string_view text) const {
  if (!text.empty() && text.back() == '\n') {
    writer_->Write(text);
    return;
  }
  // The newline added here is the one Write strips, so "plain" and "plain\n" give the same record;
  // empty text gives one with an empty message.
  std::string line(text);
  line += '\n';
  writer_->Write(line);
}

void FrameworkLogger::Log(FrameworkLevel level, std::string_view msg, const LogArgs& args) const {
  if (level == FrameworkLevel::Off) return;
  log::Event event = logger_.WithLevel(MappedLevel(level));
  if (!event.Enabled()) return;
  LogArgs all;
  all.reserve(implied_.size() + args.size() + 2);
  all.insert(all.end(), implied_.begin(), implied_.end());
  // An odd implied list would pair its last element with the first given one: that is what
  // the caller wrote, so it is kept.
  all.insert(all.end(), args.begin(), args.end());
  std::vector<Pair> pairs = Pairs(all);
  // Declared outside the block below because a pair may point at it until the AddField loop is
  // done.
  const LogValue name(name_);
  if (!name_.empty()) {
    bool replaced = false;
    for (Pair& p : pairs) {
      // Keys are already unique, so at most one pair matches and keeps its place; without a match
      // logger_name goes last.
      if (p.Key == "logger_name") p.Value = &name, replaced = true;
    }
    if (!replaced) pairs.push_back(Pair{"logger_name", &name});
  }
  for (const Pair& p : pairs) AddField(event, p.Key, *p.Value);
  event.Msg(msg);
}

bool FrameworkLogger::IsTrace() const { return logger_.Enabled(log::Level::Trace); }
bool FrameworkLogger::IsDebug() const { return logger_.Enabled(log::Level::Debug); }
bool FrameworkLogger::IsInfo() const { return logger_.Enabled(log::Level::Info); }
bool FrameworkLogger::IsWarn() const { return logger_.Enabled(log::Level::Warn); }
bool FrameworkLogger::IsError() const { return logger_.Enabled(log::Level::Error); }

// Arguments are appended unpaired, and Log settles duplicates. After With({"k"}), a Log call with
// {"a", 1} pairs k with "a" and leaves 1 as extra_value.
FrameworkLogger FrameworkLogger::With(const LogArgs& args) const {
  FrameworkLogger out = *this;
  out.implied_.insert(out.implied_.end(), args.begin(), args.end());
  return out;
}

FrameworkLogger FrameworkLogger::Named(std::string_view name) const {
  FrameworkLogger out = *this;
  out.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return out;
}

FrameworkLogger FrameworkLogger::ResetNamed(std::string_view name) const {
  FrameworkLogger out = *this;
  out.name_ = std::string(name);
  return out;
}

std::shared_ptr<const LineWriter> FrameworkLogger::StandardWriter() const {
  return std::make_shared<const LineWriter>(logger_.With().Str("logger_name", name_).Logger());
}

StandardLineLogger FrameworkLogger::StandardLogger() const { return StandardLineLogger(StandardWriter()); }

}  // namespace brinmor::plugin::framework
