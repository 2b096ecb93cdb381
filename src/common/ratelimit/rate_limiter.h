#pragma once

// Per-principal rate limits: one token bucket per principal (a client address, a user, a token
// subject), made on first use and forgotten by a cleanup task after a long idle time.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ratelimit/token_bucket.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/log/logger.h"

namespace brinmor::common::ratelimit {

// The clock of buckets and idle times; tests move it by hand.
using NowFunc = std::function<TimePoint()>;

struct Limits {
  double RequestsPerSecond = 0;  // the refill rate; 0 grants only the first Burst requests
  int Burst = 0;  // bucket capacity; 0 refuses every request
};

// Limits of single principals; no answer means the static limits apply.
class RateLimitSource {
 public:
  virtual ~RateLimitSource() = default;
  virtual std::optional<Limits> GetLimit(std::string_view principal) = 0;
};

using RateLimitSourcePtr = std::shared_ptr<RateLimitSource>;

inline constexpr Duration kDefaultCleanupInterval = 5 * Minute;
inline constexpr Duration kDefaultStaleTTL = 30 * Minute;

// What the options of NewRateLimiterWithOptions set.
struct RateLimiterOptions {
  double RequestsPerSecond = 0;  // the static limits: those of a principal that LimitSource does not name
  int Burst = 0;  // the static bucket capacity; 0 refuses every request
  // A non-positive value keeps the default.
  Duration CleanupInterval = kDefaultCleanupInterval;
  Duration StaleTtl = kDefaultStaleTTL;
  RateLimitSourcePtr LimitSource{};
  platform::log::Logger Logger{};  // writes nothing
  NowFunc Now{};                   // the steady clock
};

using Option = std::function<void(RateLimiterOptions&)>;

Option WithRateLimiterStaticLimits(double requestsPerSecond, int burst);
Option WithRateLimiterSource(RateLimitSourcePtr source);
Option WithRateLimiterLogger(platform::log::Logger logger);
Option WithRateLimiterClock(NowFunc now);

namespace internal {
// The cleanup period and idle limit; a non-positive value keeps the default.
Option WithCleanupTiming(Duration cleanupInterval, Duration staleTTL);
}  // namespace internal

class RateLimiter {
 public:
  explicit RateLimiter(RateLimiterOptions options);
  // Stops the cleanup task.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The decision for one request of principal: takes a token from its bucket (made full on first
  // use). Refusals count as use, so a principal that keeps being refused keeps its entry.
  bool Allow(std::string_view principal);
  // The time until the principal's bucket holds a token; zero for a principal without an entry.
  Duration RetryAfter(std::string_view principal) const;
  void SetLimitSource(RateLimitSourcePtr source);
  // Ends the cleanup task; every call returns once it has ended.
  void Stop();

  // One cleanup pass, as the cleanup task runs it every interval: drops the entries idle for
  // more than the idle limit.
  void CleanupExpiredLimiters();

 private:
  struct LimiterEntry {
    LimiterEntry(double rate, int burst, TimePoint now) : Bucket(rate, burst, now), LastUsed(now) {}
    TokenBucket Bucket;  // brought to the principal's current limits on each Allow
    TimePoint LastUsed;  // guarded by mu_
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using EntryMap = std::unordered_map<std::string, std::shared_ptr<LimiterEntry>, StringHash, std::equal_to<>>;

  Limits ResolveLimits(std::string_view principal);
  void CleanupLoop();

  EntryMap limiters_;
  mutable std::shared_mutex mu_;
  platform::log::Logger logger_;
  const double requests_per_second_;
  const int burst_;
  const Duration cleanup_interval_;
  const Duration stale_ttl_;
  RateLimitSourcePtr limit_source_;
  std::atomic<bool> warned_zero_fallback_{false};
  NowFunc now_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::once_flag stop_once_;
  std::thread cleanup_;  // last: started once everything above is set
};

using RateLimiterPtr = std::shared_ptr<RateLimiter>;

// A limiter with the options applied in order; its cleanup task runs from here until Stop.
RateLimiterPtr NewRateLimiterWithOptions(std::vector<Option> options);

template <class... O>
RateLimiterPtr NewRateLimiterWithOptions(O... options) {
  return NewRateLimiterWithOptions(std::vector<Option>{std::move(options)...});
}

}  // namespace brinmor::common::ratelimit
