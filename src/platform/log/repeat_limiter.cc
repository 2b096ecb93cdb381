/*
 * Lets one line through per interval: Pass asks Admit, which either counts the line and gives
 * none, or hands back and clears the count for WithCount to append.
 */
#include "platform/log/repeat_limiter.h"

#include "platform/base/format.h"

namespace brinmor::platform::log {

RepeatLimiter::RepeatLimiter(Duration interval, SteadyClockFunc now) : interval_(interval), now_(std::move(now)) {}

std::optional<uint64_t> RepeatLimiter::Admit() {
  const TimePoint now = now_ ? now_() : Clock::now();
  std::lock_guard lock(mu_);
  if (next_ && now < *next_) {
    ++held_;
    return std::nullopt;
  }
  // Only an admitted line moves next_; one arriving exactly at next_ is admitted.
  next_ = now + interval_.Chrono();
  uint64_t held = held_;
  held_ = 0;
  return held;
}

std::optional<std::string> RepeatLimiter::Pass(std::string_view line) {
  std::optional<uint64_t> held = Admit();
  if (!held) return std::nullopt;
  return WithCount(line, *held);
}

std::string RepeatLimiter::WithCount(std::string_view line, uint64_t held) {
  if (held == 0) return std::string(line);
  return Sprintf("%s (%d similar lines suppressed)", line, held);
}

}  // namespace brinmor::platform::log
