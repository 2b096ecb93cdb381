#pragma once

// Writers and helpers shared by this package's tests.

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace brinmor::platform::log {

// Keeps every record it is given.
class CaptureWriter : public Writer {
 public:
  Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
    return Ok();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FailingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Error("disk full"); }
};

// Sets the process time zone (a POSIX TZ text such as "UTC0" or "XYZ-2") for a scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace brinmor::platform::log
