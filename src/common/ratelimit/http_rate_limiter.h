#pragma once

// The HTTP side of rate limiting: a middleware that names the principal of each request, asks a
// per-principal RateLimiter, counts every decision and refuses with 429 and Retry-After.
// Middleware(next) has the shape of a net::http::Middleware:
//   std::bind_front(&HTTPRateLimiter::Middleware, limiter)

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ratelimit/rate_limiter.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/log/logger.h"
#include "platform/prometheus/counter.h"
#include "platform/prometheus/registry.h"

namespace brinmor::common::ratelimit {

// Names the principal a request is limited as.
using PrincipalFunc = std::function<Result<std::string>(const platform::http::Request& r)>;

inline constexpr const char* kRateLimitCounterName = "quarn_net_http_rate_limit_requests_total";

// What the options of NewRateLimiter fill.
struct HTTPRateLimiterOptions {
  ratelimit::PrincipalFunc PrincipalFunc{};  // mandatory
  double RequestsPerSecond = 10;  // the refill rate of each principal's bucket
  int Burst = 20;  // each principal's bucket capacity
  platform::log::Logger Logger{};  // writes nothing
  // Where the decision counter is registered (default: the process-wide registry).
  std::shared_ptr<platform::prometheus::Registerer> Registry{};
  NowFunc Now{};                   // the steady clock
  RateLimitSourcePtr Source{};     // no option of this system sets it
};

using RateLimiterOption = std::function<void(HTTPRateLimiterOptions&)>;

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
  using Options = HTTPRateLimiterOptions;

  // Without a principal function the process stops: that is a programming error.
  explicit HTTPRateLimiter(Options options);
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
  class LimitHandler;  // http_rate_limiter.cc

  PrincipalFunc principal_func_;
  double requests_per_second_;
  int burst_;
  platform::log::Logger logger_;
  RateLimiterPtr limiter_;
  std::shared_ptr<platform::prometheus::CounterVec> counter_;
  platform::prometheus::Counter* allowed_ = nullptr;
  platform::prometheus::Counter* blocked_ = nullptr;
};

using HTTPRateLimiterPtr = std::shared_ptr<HTTPRateLimiter>;

// A holder with 10 requests a second and a burst of 20 unless an option says otherwise.
HTTPRateLimiterPtr NewRateLimiter(std::vector<RateLimiterOption> options);

template <class... O>
HTTPRateLimiterPtr NewRateLimiter(O... options) {
  return NewRateLimiter(std::vector<RateLimiterOption>{std::move(options)...});
}

namespace internal {
// The Retry-After value of a delay: whole seconds rounded up, at least 1.
int64_t RetryAfterSeconds(Duration delay);
}  // namespace internal

}  // namespace brinmor::common::ratelimit
