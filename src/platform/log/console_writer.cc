/*
 * Turns one JSON log record into a line for a terminal and writes it to a descriptor. Format
 * parses the record, collects the time, level, message, error and remaining fields as separately
 * painted parts, and joins them with single spaces. Text that does not parse as an object passes
 * through with its line ending normalised, so nothing logged is lost to a parse failure. Write
 * formats first and takes the lock only for the output.
 */
#include "platform/log/console_writer.h"

#include "platform/base/strings.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/log/fd_writer.h"

namespace brinmor::platform::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGray = "\x1b[90m";

struct LevelStyle {
  std::string_view Name;
  std::string_view Abbreviation;
  std::string_view Color;
};

constexpr LevelStyle kLevels[] = {
    {"trace", "TRC", kMagenta}, {"debug", "DBG", kYellow}, {"info", "INF", kGreen},
    {"warn", "WRN", kRed},      {"error", "ERR", kRed},    {"fatal", "FTL", kRed},
    {"panic", "PNC", kRed},
};

// Strings that would read ambiguously bare are quoted.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  // Read as unsigned so that bytes of 0x80 and above, as in UTF-8 text, do not turn negative and
  // count as control characters. The first comparison covers the space and all controls below it.
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
  return false;
}

// A string that needs quotes is written as a JSON string, so its quotes and backslashes come out
// escaped; other values are compact JSON. Invalid UTF-8 is replaced, since dump would otherwise
// throw.
std::string ValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return NeedsQuote(s) ? nlohmann::ordered_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : s;
  }
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string ConsoleWriter::Format(std::string_view record) const {
  std::string_view body = record;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // With exceptions turned off, bad input gives a discarded value, tested on the next line.
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string(body) + "\n";

  const bool color = !options_.NoColor;
  auto paint = [color](std::string_view style, std::string_view text) {
    // An empty style adds no escape codes, which is how a level outside the table stays plain.
    if (!color || style.empty()) return std::string(text);
    std::string out(style);
    out += text;
    out += kReset;
    return out;
  };

  std::vector<std::string> parts;
  if (auto it = doc.find("time"); it != doc.end()) {
    std::string time;
    if (it->is_string()) {
      time = it->get_ref<const std::string&>();
    } else if (it->is_number_integer()) {
      // Milliseconds since the epoch: read as a time again.
      time = FormatTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(it->get<int64_t>())));
    } else {
      time = it->dump();
    }
    parts.push_back(paint(kGray, time));
  }

  std::string level = "???";
  std::string_view level_color;
  if (auto it = doc.find("level"); it != doc.end()) {
    std::string name = it->is_string() ? it->get_ref<const std::string&>() : it->dump();
    // The fallback for names outside the table: "default" gives DEF. A listed name is overwritten
    // below, so "warn" ends as WRN and not WAR. A name shorter than three letters is used whole.
    level = ToUpper(name.substr(0, 3));
    for (const auto& l : kLevels) {
      if (l.Name == name) {
        level = std::string(l.Abbreviation);
        level_color = l.Color;
      }
    }
  }
  parts.push_back(paint(level_color, level));

  if (auto it = doc.find("message"); it != doc.end()) {
    std::string message = it->is_string() ? it->get_ref<const std::string&>() : it->dump();
    // An empty message adds no part, which would leave two spaces in a row.
    if (!message.empty()) parts.push_back(paint(kBold, message));
  }

  // The pointers refer into doc, which must stay unchanged until the fields are written.
  std::vector<std::pair<std::string, const nlohmann::ordered_json*>> fields;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    if (key == "time" || key == "level" || key == "message" || key == "error") continue;
    fields.emplace_back(key, &it.value());
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (auto it = doc.find("error"); it != doc.end())
    parts.push_back(paint(kRed, "error=" + ValueText(*it)));
  // Only the name is coloured here, while an error is red including its value.
  for (const auto& [key, value] : fields) parts.push_back(paint(kCyan, key + "=") + ValueText(*value));

  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) line += ' ';
    line += parts[i];
  }
  line += '\n';
  return line;
}

Status ConsoleWriter::Write(std::string_view record) {
  // Formatting touches no state that changes, so threads can do it in parallel. The lock covers
  // the whole write, which may take several calls, and keeps lines from mixing.
  std::string line = Format(record);
  std::lock_guard lock(mu_);
  return WriteAll(fd_, line);
}

std::shared_ptr<Writer> NewConsoleWriter(int fd, ConsoleOptions options) {
  return std::make_shared<ConsoleWriter>(fd, options);
}

}  // namespace brinmor::platform::log
