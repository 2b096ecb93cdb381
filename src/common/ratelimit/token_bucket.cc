/*
 * Keeps a fractional token count without a timer: Advance adds what accrued since the last call,
 * and the calls that decide or change limits run it first. One mutex covers rate, burst, tokens
 * and time.
 */
#include "common/ratelimit/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brinmor::common::ratelimit {

TokenBucket::TokenBucket(double rate, int burst, TimePoint now)
    : rate_(rate), burst_(burst), tokens_(static_cast<double>(std::max(burst, 0))), last_(now) {}

// The caller holds mu_. With a rate of 4 and a burst of 5, half a second turns 1 token into 3.
void TokenBucket::Advance(TimePoint now) {
  if (now < last_) last_ = now;
  const double capacity = static_cast<double>(std::max(burst_, 0));
  if (rate_ > 0) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::isinf(rate_) ? capacity : std::min(tokens_ + elapsed * rate_, capacity);
  }
  last_ = now;
}

bool TokenBucket::Allow(TimePoint now) {
  std::lock_guard lock(mu_);
  if (burst_ < 1) return false;
  Advance(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Duration TokenBucket::Delay(TimePoint now) {
  std::lock_guard lock(mu_);
  if (burst_ < 1) return kInfDuration;
  Advance(now);
  if (tokens_ >= 1) return Duration();
  // Written as a negation so that a NaN rate also counts as no refill.
  if (!(rate_ > 0)) return kInfDuration;
  double ns = (1 - tokens_) / rate_ * 1e9;
  // Converting a double beyond int64 is undefined, so such waits become infinite first.
  if (!(ns < static_cast<double>(std::numeric_limits<int64_t>::max()))) return kInfDuration;
  return Duration(static_cast<int64_t>(ns));
}

double TokenBucket::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int TokenBucket::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

void TokenBucket::SetRate(TimePoint now, double rate) {
  std::lock_guard lock(mu_);
  Advance(now);
  rate_ = rate;
}

void TokenBucket::SetBurst(TimePoint now, int burst) {
  std::lock_guard lock(mu_);
  Advance(now);
  burst_ = burst;
  tokens_ = std::min(tokens_, static_cast<double>(std::max(burst_, 0)));
}

}  // namespace brinmor::common::ratelimit
