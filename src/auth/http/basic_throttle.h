#pragma once

// The failed-login throttle: failures per client key are counted in a fixed window from the
// first; reaching the limit locks the key out for a while.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/http/basic_config.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace brinmor::auth::http::basic {

inline constexpr Sentinel ErrTooManyFailedLogins{"too many failed login attempts"};

// A locked-out client; its text is ErrTooManyFailedLogins's, and it matches it.
struct ThrottledError final : ErrorDetail {
  explicit ThrottledError(Duration retry_after) : RetryAfter(retry_after) {}
  std::string Message() const override { return std::string(ErrTooManyFailedLogins.Text()); }
  Duration RetryAfter;  // until the lockout ends; sent as Retry-After, in whole seconds rounded up
};

Error NewThrottledError(Duration retry_after);

// The table never holds more entries than this.
inline constexpr size_t kMaxThrottleEntries = 10000;

class Throttle {
 public:
  using ClockFunc = std::function<TimePoint()>;
  // With the defaults for values of zero or less; clock null: the steady clock.
  Throttle(const ThrottleConfig& config, ClockFunc clock);

  // A ThrottledError while the key is locked.
  Status Check(const std::string& key);
  // Check, and when the key is open counts the attempt as a failure, in one critical section:
  // an attempt is counted before its password is compared, so concurrent attempts cannot all
  // pass the check before any of them is counted. A later RecordSuccess forgets the key.
  Status Admit(const std::string& key);
  void RecordFailure(const std::string& key);
  void RecordSuccess(const std::string& key);

  size_t Entries() const;

 private:
  struct Entry {
    int64_t Failures = 0;   // failed logins in the current window; back to 0 when a lockout begins
    TimePoint WindowStart;  // the window's first failure, or the lockout's start
    TimePoint LockedUntil;  // the epoch: not locked
  };
  void MakeRoom(TimePoint now);
  Status CheckLocked(const std::string& key, TimePoint now) const;
  void CountFailureLocked(const std::string& key, TimePoint now);
  bool Expired(const Entry& e, TimePoint now) const;

  int64_t max_failures_;
  Duration window_;
  Duration lockout_;
  ClockFunc clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace brinmor::auth::http::basic
