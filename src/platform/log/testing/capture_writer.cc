/*
 * Keeps log records in memory for tests and lets a coroutine wait until enough records with given
 * messages have arrived. Write stores a record and counts it for the registered waiters; WaitFor
 * counts what is already held, registers, and sleeps on its event. The lines and the waiters share
 * one mutex. The reading methods work on a copy of the lines, parsing them anew at each call.
 */
#include "platform/log/testing/capture_writer.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace brinmor::platform::log::testing {

namespace {

// The record's message, or "" for a record that is not a JSON object with one.
std::string MessageOf(std::string_view record) {
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // ends as "".
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(record, nullptr, false);
  if (!parsed.is_object()) return "";
  auto it = parsed.find("message");
  return it != parsed.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Among(const std::vector<std::string>& messages, const std::string& message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace

Status CaptureWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(record);
  // Records are parsed only while a test waits for some.
  if (!waiters_.empty()) {
    const std::string message = MessageOf(record);
    for (const auto& w : waiters_) {
      // Seen grows only for a matching message, as && stops at the first false.
      if (Among(w->Messages, message) && ++w->Seen >= w->Count) w->Reached.Set();
    }
  }
  return Ok();
}

asio::awaitable<Status> CaptureWriter::WaitFor(Context ctx, std::vector<std::string> messages, size_t count) {
  auto waiter = std::make_shared<Waiter>();
  waiter->Messages = std::move(messages);
  waiter->Count = count;
  {
    // Counting the held records and registering happen under one lock, so a record written
    // meanwhile is neither missed nor counted twice.
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      if (Among(waiter->Messages, MessageOf(line))) ++waiter->Seen;
    }
    if (waiter->Seen >= count) waiter->Reached.Set();
    waiters_.push_back(waiter);
  }
  // The mutex is not held while waiting, or Write could never add the awaited record.
  Status reached = co_await waiter->Reached.Wait(std::move(ctx));
  std::lock_guard lock(mu_);
  // Runs after success and failure alike, so a timed-out waiter does not stay registered.
  std::erase(waiters_, waiter);
  co_return reached;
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
    // The empty map stays in place, keeping indexes in step with Lines.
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

asio::awaitable<Status> CaptureWriter::WaitFor(Context ctx, std::string message, size_t count) {
  return WaitFor(std::move(ctx), std::vector<std::string>{std::move(message)}, count);
}

void CaptureWriter::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
  // Waiters stay registered and must count afresh: one that needs 2 and has seen 1 needs 2 more.
  for (const auto& w : waiters_) w->Seen = 0;
}

Status FailingWriter::Write(std::string_view) { return Error("disk full"); }

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // Copied at once, because setenv may invalidate the text getenv points to.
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
