#pragma once

// The HTTP side of rate limiting: a middleware that names the principal of each request, asks a
// per-principal RateLimiter, counts every decision and refuses with 429 and Retry-After.
// Middleware(next) has the shape of a net::http::Middleware:
//   std::bind_front(&HTTPRateLimiter::Middleware, limiter)

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/ratelimit/rate_limiter.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/log/logger.h"
#include "platform/prometheus/counter.h"
#include "platform/prometheus/registry.h"

namespace brinmor::net::ratelimit {

// Names the principal a request is limited as.
using PrincipalFunc = std::function<Result<std::string>(const platform::http::Request& r)>;

inline constexpr const char* kRateLimitCounterName = "quarn_net_http_rate_limit_requests_total";

class HTTPRateLimiter;
using RateLimiterOption = std::function<void(HTTPRateLimiter&)>;

// Mandatory.
RateLimiterOption WithPrincipalFunc(PrincipalFunc fn);
RateLimiterOption WithStaticRateLimit(double requestsPerSecond, int burst);
// The holder's logger, also given to the per-principal limiter.
RateLimiterOption WithRateLimitLogger(platform::log::Logger logger);
// Where the decision counter is registered (default: the process-wide registry).
RateLimiterOption WithRateLimiterRegistry(std::shared_ptr<platform::prometheus::Registerer> registry);
// The clock of the buckets (default: the steady clock).
RateLimiterOption WithRateLimitClock(NowFunc now);

class HTTPRateLimiter : public std::enable_shared_from_this<HTTPRateLimiter> {
 public:
  HTTPRateLimiter() = default;
  HTTPRateLimiter(const HTTPRateLimiter&) = delete;
  HTTPRateLimiter& operator=(const HTTPRateLimiter&) = delete;

  // A handler that applies the limit before next: 400 "unable to determine principal for rate
  // limiting" when the principal function fails (neither counted nor logged); 429 "rate limit
  // exceeded" with Retry-After (whole seconds rounded up, at least 1) when the bucket is empty.
  platform::http::HandlerPtr Middleware(platform::http::HandlerPtr next);
  // Stops the per-principal limiter's cleanup task.
  void Stop();

  const RateLimiterPtr& Limiter() const { return limiter_; }

 private:
  friend std::shared_ptr<HTTPRateLimiter> NewRateLimiter(std::vector<RateLimiterOption> options);
  friend RateLimiterOption WithPrincipalFunc(PrincipalFunc fn);
  friend RateLimiterOption WithStaticRateLimit(double requestsPerSecond, int burst);
  friend RateLimiterOption WithRateLimitLogger(platform::log::Logger logger);
  friend RateLimiterOption WithRateLimiterRegistry(std::shared_ptr<platform::prometheus::Registerer> registry);
  friend RateLimiterOption WithRateLimitClock(NowFunc now);
  friend class rateLimitHandler;

  RateLimiterPtr limiter_;
  PrincipalFunc getPrincipal_;
  RateLimitSourcePtr source_;  // no option of this system sets it
  double requestsPerSecond_ = 10;
  int burst_ = 20;
  platform::log::Logger logger_;  // writes nothing
  std::shared_ptr<platform::prometheus::CounterVec> counter_;
  std::shared_ptr<platform::prometheus::Registerer> registry_;
  NowFunc now_;
  platform::prometheus::Counter* allowed_ = nullptr;
  platform::prometheus::Counter* blocked_ = nullptr;
};

using HTTPRateLimiterPtr = std::shared_ptr<HTTPRateLimiter>;

// A holder with 10 requests a second and a burst of 20 unless an option says otherwise. Without a
// principal function the process stops: that is a programming error.
HTTPRateLimiterPtr NewRateLimiter(std::vector<RateLimiterOption> options);

template <class... O>
HTTPRateLimiterPtr NewRateLimiter(O... options) {
  return NewRateLimiter(std::vector<RateLimiterOption>{std::move(options)...});
}

namespace internal {
// The Retry-After value of a delay: whole seconds rounded up, at least 1.
int64_t retryAfterSeconds(Duration delay);
}  // namespace internal

}  // namespace brinmor::net::ratelimit
