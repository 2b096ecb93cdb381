/*
 * Keeps one bucket per principal in limiters_ and decides whether a request may pass. Allow
 * resolves the limits for each request, finds or creates the bucket, brings its rate and burst up
 * to date and then asks it. A cleanup thread, started by the constructor and joined by Stop, drops
 * buckets that have been idle too long. mu_ guards the map, the lastUsed stamps and limitSource_,
 * while stopMu_ guards the stop flag.
 */
#include "net/ratelimit/rate_limiter.h"

#include <cmath>
#include <utility>

namespace brinmor::net::ratelimit {

Option WithRateLimiterStaticLimits(double requestsPerSecond, int burst) {
  return [requestsPerSecond, burst](RateLimiterOptions& o) {
    o.requestsPerSecond = requestsPerSecond;
    o.burst = burst;
  };
}

Option WithRateLimiterSource(RateLimitSourcePtr source) {
  return [source = std::move(source)](RateLimiterOptions& o) { o.limitSource = source; };
}

Option WithRateLimiterLogger(platform::log::Logger logger) {
  return [logger = std::move(logger)](RateLimiterOptions& o) { o.logger = logger; };
}

Option WithRateLimiterClock(NowFunc now) {
  return [now = std::move(now)](RateLimiterOptions& o) { o.now = now; };
}

namespace internal {
// Either value may be zero or negative: the constructor then takes the default for that one alone.
// An interval of 1s with a TTL of 0 sweeps each second and keeps the default TTL.
Option WithCleanupTiming(Duration cleanupInterval, Duration staleTTL) {
  return [cleanupInterval, staleTTL](RateLimiterOptions& o) {
    o.cleanupInterval = cleanupInterval;
    o.staleTTL = staleTTL;
  };
}
}  // namespace internal

// The thread runs cleanupLoop at once and reads the other members, so cleanup_ has to be
// initialised last. Declaration order in the class decides that, not the order of this list.
RateLimiter::RateLimiter(RateLimiterOptions options)
    : logger_(std::move(options.logger)),
      requestsPerSecond_(options.requestsPerSecond),
      burst_(options.burst),
      cleanupInterval_(options.cleanupInterval > Duration() ? options.cleanupInterval : kDefaultCleanupInterval),
      staleTTL_(options.staleTTL > Duration() ? options.staleTTL : kDefaultStaleTTL),
      limitSource_(std::move(options.limitSource)),
      now_(options.now ? std::move(options.now) : NowFunc([] { return Clock::now(); })),
      cleanup_([this] { cleanupLoop(); }) {}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  // call_once makes concurrent callers wait until the first one has joined the task.
  std::call_once(stopOnce_, [this] {
    {
      // Setting the flag under stopMu_ keeps it from slipping in between the loop's check and its
      // wait, where the notification would be lost and Stop would sit out the rest of an interval.
      std::lock_guard lock(stopMu_);
      stopping_ = true;
    }
    stopCv_.notify_all();
    if (cleanup_.joinable()) cleanup_.join();
  });
}

void RateLimiter::cleanupLoop() {
  std::unique_lock lock(stopMu_);
  for (;;) {
    if (stopCv_.wait_for(lock, cleanupInterval_.Chrono(), [this] { return stopping_; })) return;
    // The lock is dropped during the sweep so Stop can set the flag meanwhile; the next wait_for
    // tests the flag first and returns without waiting.
    lock.unlock();
    cleanupExpiredLimiters();
    lock.lock();
  }
}

void RateLimiter::cleanupExpiredLimiters() {
  std::unique_lock lock(mu_);
  const TimePoint now = now_();
  size_t removed = std::erase_if(limiters_, [&](const auto& item) {
    // An entry idle for exactly the TTL is kept; it takes strictly more.
    return now - item.second->lastUsed > staleTTL_.Chrono();
  });
  if (removed > 0) {
    logger_.Info()
        .Int("removed_limiters", static_cast<int64_t>(removed))
        .Int("remaining_limiters", static_cast<int64_t>(limiters_.size()))
        .Msg("cleaned up stale rate limiters");
  }
}

void RateLimiter::SetLimitSource(RateLimitSourcePtr source) {
  std::unique_lock lock(mu_);
  limitSource_ = std::move(source);
}

Limits RateLimiter::resolveLimits(std::string_view principal) {
  RateLimitSourcePtr source;
  {
    std::shared_lock lock(mu_);
    // Copying the pointer keeps the source alive and lets GetLimit run without mu_, even if
    // SetLimitSource swaps it at that moment.
    source = limitSource_;
  }
  if (source) {
    if (std::optional<Limits> limits = source->GetLimit(principal)) return *limits;
    if (requestsPerSecond_ == 0 && burst_ == 0 && !warnedZeroFallback_.exchange(true)) {
      logger_.Warn()
          .Str("principal", principal)
          .Msg("RateLimitSource returned ok=false and no static fallback limits are configured "
               "(WithRateLimiterStaticLimits); unmatched principals will be denied");
    }
  }
  return Limits{.RequestsPerSecond = requestsPerSecond_, .Burst = burst_};
}

bool RateLimiter::Allow(std::string_view principal) {
  const Limits limits = resolveLimits(principal);
  std::shared_ptr<limiterEntry> entry;
  {
    std::shared_lock lock(mu_);
    if (auto it = limiters_.find(principal); it != limiters_.end()) entry = it->second;
  }
  if (!entry) {
    std::unique_lock lock(mu_);
    // Another request may have created the entry between the two locks, so look again; a second
    // bucket would hand the principal a second burst.
    auto it = limiters_.find(principal);
    if (it != limiters_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<limiterEntry>(limits.RequestsPerSecond, limits.Burst, now_());
      limiters_.emplace(std::string(principal), entry);
    }
  }
  const TimePoint now = now_();
  const double rate = entry->limiter.Rate();
  // The source may answer differently from one request to the next; the existing bucket is
  // adjusted, not replaced.
  if (rate != limits.RequestsPerSecond || std::isnan(rate)) entry->limiter.SetRate(now, limits.RequestsPerSecond);
  if (entry->limiter.Burst() != limits.Burst) entry->limiter.SetBurst(now, limits.Burst);
  const bool allowed = entry->limiter.Allow(now);
  {
    // A refusal is use too. When the cleanup dropped the entry meanwhile, nothing is stamped and
    // the next request starts a fresh, full bucket.
    std::unique_lock lock(mu_);
    if (auto it = limiters_.find(principal); it != limiters_.end() && it->second == entry) entry->lastUsed = now_();
  }
  return allowed;
}

Duration RateLimiter::RetryAfter(std::string_view principal) const {
  std::shared_lock lock(mu_);
  // An unknown principal gets zero, and asking creates no bucket.
  auto it = limiters_.find(principal);
  if (it == limiters_.end()) return Duration();
  return it->second->limiter.Delay(now_());
}

RateLimiterPtr NewRateLimiterWithOptions(std::vector<Option> options) {
  RateLimiterOptions o;
  // Options apply in order, so the last one wins; empty ones are skipped because calling an empty
  // std::function throws.
  for (const Option& apply : options)
    if (apply) apply(o);
  return std::make_shared<RateLimiter>(std::move(o));
}

}  // namespace brinmor::net::ratelimit
