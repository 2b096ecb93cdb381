#include "platform/log/testing/capture_writer.h"

#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

namespace brinmor::platform::log::testing {

Status CaptureWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(record);
  return Ok();
}

std::vector<std::string> CaptureWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<nlohmann::ordered_json> CaptureWriter::Records() const {
  std::vector<nlohmann::ordered_json> out;
  for (const std::string& line : Lines()) {
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    out.push_back(parsed.is_discarded() ? nlohmann::ordered_json(line) : std::move(parsed));
  }
  return out;
}

std::vector<std::map<std::string, std::string>> CaptureWriter::TextRecords() const {
  std::vector<std::map<std::string, std::string>> out;
  for (const nlohmann::ordered_json& r : Records()) {
    auto& fields = out.emplace_back();
    if (!r.is_object()) continue;
    for (const auto& [key, value] : r.items())
      fields[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return out;
}

std::vector<nlohmann::ordered_json> CaptureWriter::WithMessage(std::string_view message) const {
  std::vector<nlohmann::ordered_json> out;
  for (nlohmann::ordered_json& r : Records())
    if (r.is_object() && r.value("message", "") == message) out.push_back(std::move(r));
  return out;
}

void CaptureWriter::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Status FailingWriter::Write(std::string_view) { return Error("disk full"); }

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = ::getenv("TZ")) saved_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_)
    ::setenv("TZ", saved_->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace brinmor::platform::log::testing
