/*
 * Limits HTTP requests by principal. Options fill one struct, from which the constructor builds
 * the limiter and its decision counter; Middleware then wraps a handler so that a request is
 * named, checked against the limiter, counted, and either passed on or answered with 429. The
 * wrapping handlers share ownership of the HTTPRateLimiter, so it must itself be held by a
 * shared_ptr, as NewRateLimiter arranges.
 */
#include "common/ratelimit/http_rate_limiter.h"

#include <string>
#include <utility>

#include "platform/base/check.h"

namespace brinmor::common::ratelimit {

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace prometheus = platform::prometheus;
namespace log = platform::log;

RateLimiterOption WithPrincipalFunc(PrincipalFunc fn) {
  // The captured fn is const inside the lambda, so it is copied out, not moved, and one option can
  // be applied to several limiters.
  return [fn = std::move(fn)](HTTPRateLimiterOptions& o) { o.PrincipalFunc = fn; };
}

RateLimiterOption WithStaticRateLimit(double requestsPerSecond, int burst) {
  return [requestsPerSecond, burst](HTTPRateLimiterOptions& o) {
    o.RequestsPerSecond = requestsPerSecond;
    o.Burst = burst;
  };
}

RateLimiterOption WithRateLimitLogger(log::Logger logger) {
  return [logger = std::move(logger)](HTTPRateLimiterOptions& o) { o.Logger = logger; };
}

RateLimiterOption WithRateLimiterRegistry(std::shared_ptr<prometheus::Registerer> registry) {
  return [registry = std::move(registry)](HTTPRateLimiterOptions& o) { o.Registry = registry; };
}

RateLimiterOption WithRateLimitClock(NowFunc now) {
  return [now = std::move(now)](HTTPRateLimiterOptions& o) { o.Now = now; };
}

namespace internal {

int64_t RetryAfterSeconds(Duration delay) {
  const int64_t ns = delay.Nanoseconds();
  if (ns <= 0) return 1;
  // Rounds up: 1.5 s gives 1 + 1 = 2, 2 s gives 2 + 0 = 2, and 1 ns gives 0 + 1 = 1.
  const int64_t seconds = ns / Second.Nanoseconds() + (ns % Second.Nanoseconds() != 0 ? 1 : 0);
  return seconds < 1 ? 1 : seconds;
}

}  // namespace internal

class HTTPRateLimiter::LimitHandler final : public phttp::Handler {
 public:
  LimitHandler(std::shared_ptr<HTTPRateLimiter> holder, phttp::HandlerPtr next)
      : holder_(std::move(holder)), next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(phttp::ResponseWriter& w, phttp::Request& r) override {
    Result<std::string> principal = holder_->principal_func_(r);
    if (!principal.has_value()) {
      // A failed lookup ends here, before the limiter is asked, so it uses up no principal's
      // allowance.
      co_await phttp::WriteError(w, "unable to determine principal for rate limiting", 400);
      co_return;
    }
    if (holder_->limiter_->Allow(*principal)) {
      // Counted before next runs, so the request counts as allowed whatever the handler then does
      // with it.
      holder_->allowed_->Inc();
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    log::FromContext(r.Context())
        .Warn()
        .Str("principal", *principal)
        .Float("rps", holder_->requests_per_second_)
        .Int("burst", holder_->burst_)
        .Msg("rate limit exceeded for principal");
    holder_->blocked_->Inc();
    const int64_t retry = internal::RetryAfterSeconds(holder_->limiter_->RetryAfter(*principal));
    // The header has to be set before WriteError sends the response.
    w.Header().Set("Retry-After", std::to_string(retry));
    co_await phttp::WriteError(w, "rate limit exceeded", 429);
  }

 private:
  std::shared_ptr<HTTPRateLimiter> holder_;
  phttp::HandlerPtr next_;
};

phttp::HandlerPtr HTTPRateLimiter::Middleware(phttp::HandlerPtr next) {
  return std::make_shared<LimitHandler>(shared_from_this(), std::move(next));
}

void HTTPRateLimiter::Stop() { limiter_->Stop(); }

HTTPRateLimiter::HTTPRateLimiter(Options options)
    : principal_func_(std::move(options.PrincipalFunc)),
      requests_per_second_(options.RequestsPerSecond),
      burst_(options.Burst),
      logger_(std::move(options.Logger)) {
  BRINMOR_CHECK(principal_func_ != nullptr,
                "http: NewRateLimiter requires a PrincipalFunc; pass WithPrincipalFunc explicitly, with a function "
                "that names the principal of a request: its client address for a per-address limit, or the "
                "authenticated principal from the request's context for a per-principal limit");
  limiter_ = std::make_shared<RateLimiter>(RateLimiterOptions{.RequestsPerSecond = requests_per_second_,
                                                              .Burst = burst_,
                                                              .LimitSource = std::move(options.Source),
                                                              .Logger = logger_,
                                                              .Now = std::move(options.Now)});

  std::shared_ptr<prometheus::Registerer> registry = options.Registry;
  if (!registry) registry = prometheus::DefaultRegistry();
  counter_ = prometheus::NewCounterVec(
      {.Name = kRateLimitCounterName, .Help = "Count of requests evaluated by rate limiter."}, {"result"});
  // A second limiter on the same registry meets the counter of the first; adopting that one makes
  // both add to the same exported counts. After any other failure the limiter keeps its own
  // unregistered counter, so limiting still works but its counts are not exported.
  if (Status st = registry->Register(counter_); !st) {
    if (const auto* already = st.error().As<prometheus::AlreadyRegisteredError>()) {
      if (auto existing = std::dynamic_pointer_cast<prometheus::CounterVec>(already->Existing))
        counter_ = std::move(existing);
      else
        logger_.Error().Err(st.error()).Msg("rate-limit counter registration conflict: existing collector has unexpected type");
    } else {
      logger_.Error().Err(st.error()).Msg("rate-limit counter registration failed; metrics will not be exported");
    }
  }
  // These pointers refer to counters owned by counter_, so they are taken only after it may have
  // been replaced; taken earlier, they could dangle once the first vector is released.
  allowed_ = &counter_->WithLabelValues("allowed");
  blocked_ = &counter_->WithLabelValues("blocked");
}

HTTPRateLimiterPtr NewRateLimiter(std::vector<RateLimiterOption> options) {
  HTTPRateLimiterOptions o;
  // Options are applied in order, so a later one overrides an earlier one that sets the same
  // field; empty ones are skipped.
  for (const RateLimiterOption& apply : options)
    if (apply) apply(o);
  return std::make_shared<HTTPRateLimiter>(std::move(o));
}

}  // namespace brinmor::common::ratelimit
