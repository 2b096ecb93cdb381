#pragma once

// Keeps a flood of log lines of one kind (one per frame or per connection that a peer can send
// at will) from filling the log: the first line of an interval is written, the others of that
// interval are only counted, and the count rides on the next line that is written:
//
//   "yamux: refusing stream 7 (backlog 256) (4211 similar lines suppressed)"
//
// No timer runs: a count is reported by the next line of its kind, whenever that comes.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace brinmor::platform::log {

// How often a line of one kind is written at most, unless its owner says otherwise.
inline constexpr Duration kRepeatInterval = 10 * Second;

// The clock that intervals are counted on; tests pass one they move. None: the steady clock.
using SteadyClockFunc = std::function<TimePoint()>;

// One kind of line. Safe to use from several threads at once.
class RepeatLimiter {
 public:
  explicit RepeatLimiter(Duration interval = kRepeatInterval, SteadyClockFunc now = {});
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Whether a line may be written now: the count of the lines held back since the last one
  // written, to be told with it (WithCount); none when this one is held back, and counted.
  std::optional<uint64_t> Admit();
  // The line to write now, with the count of the lines held back since the last one written;
  // none when this one is held back. Admit spares making a line that is held back.
  std::optional<std::string> Pass(std::string_view line);

  // line, with the count of the lines held back before it when there are any.
  static std::string WithCount(std::string_view line, uint64_t held);

 private:
  const Duration interval_;
  const SteadyClockFunc now_;
  std::mutex mu_;
  std::optional<TimePoint> next_;  // guarded by mu_: when the next line may be written
  uint64_t held_ = 0;              // guarded by mu_: lines held back since the last one written
};

}  // namespace brinmor::platform::log
