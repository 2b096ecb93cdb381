#pragma once

// The retry policy that keeps a tunnel alive: SimpleRetry calls a function again and again until
// it succeeds, fails for good or its context ends, pacing the calls with a fast and a slow
// exponential back-off and with delays that the server asks for. Errors steer it through three
// typed details: permanent (stop), slow retry (minutes, not seconds), retry after (a delay).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::tunnel::model {

namespace asio = boost::asio;

// An error detail that says whether the failure is permanent.
class PermanentError : public virtual ErrorDetail {
 public:
  virtual bool IsPermanent() const = 0;
};

// An error detail that may carry a delay before the next attempt.
class RetryAfterError : public virtual ErrorDetail {
 public:
  // The delay, when one is given.
  virtual std::optional<brinmor::Duration> RetryAfterDelay() const = 0;
};

// An error detail that says whether the next attempt should wait minutes, not seconds.
class SlowRetryError : public virtual ErrorDetail {
 public:
  virtual bool IsSlowRetry() const = 0;
};

// No error for no error; otherwise a permanent error with the text of err that wraps it.
Error NewPermanentError(Error err);

// Each asks the first error in the chain (the error itself, then what it wraps, depth first)
// that carries the detail: an outer detail that answers false hides a wrapped one that says true.
bool IsPermanentError(const Error& err);
bool IsSlowRetryError(const Error& err);
// The delay of the first RetryAfterError in the chain; none when there is none or it gives none.
std::optional<brinmor::Duration> RetryAfterOf(const Error& err);

// Where the retry loop takes its time from and how it waits. Tests move a clock of their own.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual TimePoint Now() const = 0;
  // Waits for d; the context's error when it ends first.
  virtual asio::awaitable<brinmor::Status> Sleep(Context ctx, brinmor::Duration d) = 0;
};

// The steady clock and a real timer.
std::shared_ptr<RetryClock> SystemRetryClock();

struct RetryOptions {
  // A successful run is retried too (the tunnel manager keeps tunnels up this way).
  bool RetryOnSuccess = false;
  // Where the loop logs; none logs nothing.
  std::optional<platform::log::Logger> Logger;
  // Told each computed delay and the error that caused it (empty after a success), before the wait.
  std::function<void(brinmor::Duration, const Error&)> OnWait;
  // Null: SystemRetryClock().
  std::shared_ptr<RetryClock> Clock;
  // Uniform in [0, 1) for the jitter of the fast back-off; empty: the process's random source.
  std::function<double()> Random;
};

// The fixed policy; the system never changes it.
struct RetryConfig {
  brinmor::Duration MaxBackoff = 30 * Second;          // upper bound of the fast back-off
  brinmor::Duration ResetBackoff = 5 * Minute;         // period of the fast back-off's reset
  brinmor::Duration FunctionSuccessTime = 10 * Second;  // a longer successful run resets both
  brinmor::Duration SlowMinBackoff = 5 * Minute;  // first delay after a persistent server failure; doubles
  brinmor::Duration SlowMaxBackoff = 20 * Minute;  // also caps a server-requested delay
  bool Jitter = true;  // randomise the fast back-off's delays; the slow one is never randomised
};

// An exponential back-off: the delay for the n-th attempt is min * factor^n, randomised between
// min and that value with jitter, never below min nor above max.
class Backoff {
 public:
  // A minimum of zero or less means 100 ms, a factor of zero or less means 2.
  Backoff(brinmor::Duration min, brinmor::Duration max, double factor, bool jitter);

  // The delay of the current attempt; the attempt count moves on by one, atomically.
  brinmor::Duration Next(const std::function<double()>& random);
  brinmor::Duration ForAttempt(uint64_t n, const std::function<double()>& random) const;
  uint64_t Attempt() const { return attempt_.load(); }
  void Reset() { attempt_.store(0); }

 private:
  std::atomic<uint64_t> attempt_{0};
  brinmor::Duration min_;
  brinmor::Duration max_;
  double factor_;
  bool jitter_;
};

// Calls fn until it succeeds (with RetryOnSuccess off), returns a permanent error (returned
// unchanged), or the context ends during a wait (its error). fn is called at least once even
// when the context has already ended: the test comes only at the wait.
asio::awaitable<brinmor::Status> SimpleRetry(Context ctx, std::function<asio::awaitable<brinmor::Status>()> fn,
                                    RetryOptions options = {});

}  // namespace brinmor::tunnel::model
