#pragma once

// A token bucket: capacity `burst`, refilled continuously at `rate` tokens a second, starting
// full. A request takes one token when one is there at that moment. Time is passed in, so the
// bucket's owner chooses the clock. Safe to use from several threads.

#include <mutex>

#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace brinmor::common::ratelimit {

// The longest delay: a bucket that can never grant a token.
inline constexpr Duration kInfDuration{INT64_MAX};

class TokenBucket {
 public:
  TokenBucket(double rate, int burst, TimePoint now);

  // Takes one token when one is available at now. A burst of zero refuses every request.
  bool Allow(TimePoint now);
  // How long from now until a token is there: zero when one is; kInfDuration when none ever can
  // be (burst zero), and about as long when the rate is zero. Takes nothing.
  Duration Delay(TimePoint now);

  double Rate() const;
  int Burst() const;
  // Change the limits; the tokens accrued so far are first brought up to date at the old rate.
  void SetRate(TimePoint now, double rate);
  void SetBurst(TimePoint now, int burst);

 private:
  void Advance(TimePoint now);

  mutable std::mutex mu_;
  double rate_;
  int burst_;
  double tokens_;
  TimePoint last_;
};

}  // namespace brinmor::common::ratelimit
