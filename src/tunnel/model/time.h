#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::tunnel::model {

// A wall-clock instant as the tunnel records carry it in JSON: RFC 3339 text in UTC with as many
// fractional-second digits as needed ("2024-05-01T13:04:05.12Z"). The zero value means unset
// and is written as the first instant of the year 1 ("0001-01-01T00:00:00Z"), which also reads
// back as unset.
class Time {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Time() = default;
  explicit Time(TimePoint t) : t_(t) {}
  static Time Now() { return Time(std::chrono::system_clock::now()); }

  // RFC 3339 with a "Z" or a numeric zone offset, optional fraction up to nine digits.
  static Result<Time> Parse(std::string_view text);
  std::string String() const;
  bool IsZero() const { return t_ == TimePoint{}; }
  TimePoint Point() const { return t_; }

  bool operator==(const Time&) const = default;
  auto operator<=>(const Time&) const = default;

 private:
  TimePoint t_{};
};

}  // namespace brinmor::tunnel::model
