/*
 * Decides per principal whether a request may pass. Allow resolves the limits in force, finds or
 * makes the principal's bucket, brings it to those limits, takes a token and stamps the time of
 * use. A background thread drops entries that have been idle too long until Stop ends it. mu_
 * guards the map, the limit source and the stamps, while a bucket locks itself. Entries are shared
 * pointers, so one dropped by the cleanup stays alive for a request still using it.
 */
#include "common/ratelimit/rate_limiter.h"

#include <cmath>
#include <utility>

namespace brinmor::common::ratelimit {

Option WithRateLimiterStaticLimits(double requestsPerSecond, int burst) {
  return [requestsPerSecond, burst](RateLimiterOptions& o) {
    o.RequestsPerSecond = requestsPerSecond;
    o.Burst = burst;
  };
}

Option WithRateLimiterSource(RateLimitSourcePtr source) {
  // Copied, not moved, out of the closure, so the same Option can be applied more than once.
  return [source = std::move(source)](RateLimiterOptions& o) { o.LimitSource = source; };
}

Option WithRateLimiterLogger(platform::log::Logger logger) {
  return [logger = std::move(logger)](RateLimiterOptions& o) { o.Logger = logger; };
}

Option WithRateLimiterClock(NowFunc now) {
  return [now = std::move(now)](RateLimiterOptions& o) { o.Now = now; };
}

namespace internal {
Option WithCleanupTiming(Duration cleanupInterval, Duration staleTTL) {
  return [cleanupInterval, staleTTL](RateLimiterOptions& o) {
    o.CleanupInterval = cleanupInterval;
    o.StaleTtl = staleTTL;
  };
}
}  // namespace internal

// A missing clock is replaced here because calling an empty std::function throws.
RateLimiter::RateLimiter(RateLimiterOptions options)
    : logger_(std::move(options.Logger)),
      requests_per_second_(options.RequestsPerSecond),
      burst_(options.Burst),
      cleanup_interval_(options.CleanupInterval > Duration() ? options.CleanupInterval : kDefaultCleanupInterval),
      stale_ttl_(options.StaleTtl > Duration() ? options.StaleTtl : kDefaultStaleTTL),
      limit_source_(std::move(options.LimitSource)),
      now_(options.Now ? std::move(options.Now) : NowFunc([] { return Clock::now(); })),
      cleanup_([this] { CleanupLoop(); }) {}

// The thread uses the members and must be joined before they go; destroying a joinable std::thread
// would also terminate the process.
RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  // call_once makes concurrent callers wait until the first one has joined the task.
  std::call_once(stop_once_, [this] {
    {
      // Set under the mutex the loop waits with. Otherwise the loop could test the flag, miss the
      // notification and sleep a full interval, 5 minutes by default, while Stop waits in join.
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    if (cleanup_.joinable()) cleanup_.join();
  });
}

void RateLimiter::CleanupLoop() {
  std::unique_lock lock(stop_mu_);
  for (;;) {
    // True means stopping, false means the interval passed. The flag is tested before waiting too,
    // so a Stop during a cleanup pass is noticed at once afterwards.
    if (stop_cv_.wait_for(lock, cleanup_interval_.Chrono(), [this] { return stopping_; })) return;
    lock.unlock();
    CleanupExpiredLimiters();
    lock.lock();
  }
}

void RateLimiter::CleanupExpiredLimiters() {
  std::unique_lock lock(mu_);
  // Read under the lock, as the stamps are, so with a steady clock no stamp lies later than now.
  const TimePoint now = now_();
  size_t removed = std::erase_if(limiters_, [&](const auto& item) {
    return now - item.second->LastUsed > stale_ttl_.Chrono();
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
  limit_source_ = std::move(source);
}

Limits RateLimiter::ResolveLimits(std::string_view principal) {
  RateLimitSourcePtr source;
  {
    std::shared_lock lock(mu_);
    // The source is copied so that GetLimit runs without mu_: a slow source does not block other
    // principals, and SetLimitSource can swap it during the call.
    source = limit_source_;
  }
  if (source) {
    if (std::optional<Limits> limits = source->GetLimit(principal)) return *limits;
    // The exchange comes last, so the flag is used up just when the warning applies, and one of
    // several racing threads writes it.
    if (requests_per_second_ == 0 && burst_ == 0 && !warned_zero_fallback_.exchange(true)) {
      logger_.Warn()
          .Str("principal", principal)
          .Msg("RateLimitSource returned ok=false and no static fallback limits are configured "
               "(WithRateLimiterStaticLimits); unmatched principals will be denied");
    }
  }
  return Limits{.RequestsPerSecond = requests_per_second_, .Burst = burst_};
}

bool RateLimiter::Allow(std::string_view principal) {
  const Limits limits = ResolveLimits(principal);
  std::shared_ptr<LimiterEntry> entry;
  {
    std::shared_lock lock(mu_);
    if (auto it = limiters_.find(principal); it != limiters_.end()) entry = it->second;
  }
  if (!entry) {
    std::unique_lock lock(mu_);
    // Looked up again because another thread may have added the principal between the two locks;
    // both must draw from one bucket.
    auto it = limiters_.find(principal);
    if (it != limiters_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<LimiterEntry>(limits.RequestsPerSecond, limits.Burst, now_());
      limiters_.emplace(std::string(principal), entry);
    }
  }
  const TimePoint now = now_();
  const double rate = entry->Bucket.Rate();
  // Done before the bucket decides, so changed limits already hold for this request.
  if (rate != limits.RequestsPerSecond || std::isnan(rate)) entry->Bucket.SetRate(now, limits.RequestsPerSecond);
  if (entry->Bucket.Burst() != limits.Burst) entry->Bucket.SetBurst(now, limits.Burst);
  const bool allowed = entry->Bucket.Allow(now);
  {
    // A refusal is use too. When the cleanup dropped the entry meanwhile, nothing is stamped and
    // the next request starts a fresh, full bucket.
    std::unique_lock lock(mu_);
    if (auto it = limiters_.find(principal); it != limiters_.end() && it->second == entry) entry->LastUsed = now_();
  }
  return allowed;
}

// Creates no entry and stamps no use. It works with the limits the last Allow put into the bucket,
// so a source changed since then does not show yet.
Duration RateLimiter::RetryAfter(std::string_view principal) const {
  std::shared_lock lock(mu_);
  auto it = limiters_.find(principal);
  if (it == limiters_.end()) return Duration();
  return it->second->Bucket.Delay(now_());
}

RateLimiterPtr NewRateLimiterWithOptions(std::vector<Option> options) {
  RateLimiterOptions o;
  for (const Option& apply : options)
    if (apply) apply(o);
  return std::make_shared<RateLimiter>(std::move(o));
}

}  // namespace brinmor::common::ratelimit
