/*
 * Limits HTTP requests per principal. NewRateLimiter() applies the options to an HTTPRateLimiter,
 * builds the limiter from the resulting fields and registers a counter; Middleware() then wraps
 * handlers that share that one object, and so one limiter and one pair of counts. For each request
 * the handler finds the principal, asks the limiter, and either passes the request on or answers
 * 429 with a Retry-After header. Options have to be applied before the limiter is built, since it
 * is given its rates, logger and clock at that point.
 */
#include "net/ratelimit/http_rate_limiter.h"

#include <string>
#include <utility>

#include "platform/base/check.h"

namespace brinmor::net::ratelimit {

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace prometheus = platform::prometheus;
namespace log = platform::log;

RateLimiterOption WithPrincipalFunc(PrincipalFunc fn) {
  return [fn = std::move(fn)](HTTPRateLimiter& h) { h.getPrincipal_ = fn; };
}

RateLimiterOption WithStaticRateLimit(double requestsPerSecond, int burst) {
  return [requestsPerSecond, burst](HTTPRateLimiter& h) {
    h.requestsPerSecond_ = requestsPerSecond;
    h.burst_ = burst;
  };
}

RateLimiterOption WithRateLimitLogger(log::Logger logger) {
  return [logger = std::move(logger)](HTTPRateLimiter& h) { h.logger_ = logger; };
}

RateLimiterOption WithRateLimiterRegistry(std::shared_ptr<prometheus::Registerer> registry) {
  return [registry = std::move(registry)](HTTPRateLimiter& h) { h.registry_ = registry; };
}

RateLimiterOption WithRateLimitClock(NowFunc now) {
  return [now = std::move(now)](HTTPRateLimiter& h) { h.now_ = now; };
}

namespace internal {

int64_t retryAfterSeconds(Duration delay) {
  const int64_t ns = delay.Nanoseconds();
  if (ns <= 0) return 1;
  // Rounds up, so that a client is not told to come back too early: 1,200,000,000 ns gives 1 + 1 =
  // 2, and 3,000,000,000 ns gives 3. Testing the remainder after the division avoids the overflow
  // that adding almost a second to ns first could cause.
  const int64_t seconds = ns / Second.Nanoseconds() + (ns % Second.Nanoseconds() != 0 ? 1 : 0);
  return seconds < 1 ? 1 : seconds;
}

}  // namespace internal

class rateLimitHandler final : public phttp::Handler {
 public:
  rateLimitHandler(std::shared_ptr<HTTPRateLimiter> holder, phttp::HandlerPtr next)
      : holder_(std::move(holder)), next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(phttp::ResponseWriter& w, phttp::Request& r) override {
    Result<std::string> principal = holder_->getPrincipal_(r);
    if (!principal.has_value()) {
      // Such a request is refused without asking the limiter, and counts as neither allowed nor
      // blocked.
      co_await phttp::WriteError(w, "unable to determine principal for rate limiting", 400);
      co_return;
    }
    if (holder_->limiter_->Allow(*principal)) {
      holder_->allowed_->Inc();
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    log::FromContext(r.Context())
        .Warn()
        .Str("principal", *principal)
        .Float("rps", holder_->requestsPerSecond_)
        .Int("burst", holder_->burst_)
        .Msg("rate limit exceeded for principal");
    holder_->blocked_->Inc();
    const int64_t retry = internal::retryAfterSeconds(holder_->limiter_->RetryAfter(*principal));
    w.Header().Set("Retry-After", std::to_string(retry));
    co_await phttp::WriteError(w, "rate limit exceeded", 429);
  }

 private:
  std::shared_ptr<HTTPRateLimiter> holder_;
  phttp::HandlerPtr next_;
};

phttp::HandlerPtr HTTPRateLimiter::Middleware(phttp::HandlerPtr next) {
  // shared_from_this() needs the object to be held by a shared_ptr, as NewRateLimiter() makes it;
  // the handler's copy then keeps the limiter and its counters alive.
  return std::make_shared<rateLimitHandler>(shared_from_this(), std::move(next));
}

void HTTPRateLimiter::Stop() { limiter_->Stop(); }

HTTPRateLimiterPtr NewRateLimiter(std::vector<RateLimiterOption> options) {
  auto h = std::make_shared<HTTPRateLimiter>();
  // Applied in order: of two options that set the same field, the later wins.
  for (const RateLimiterOption& apply : options)
    if (apply) apply(*h);
  BRINMOR_CHECK(h->getPrincipal_ != nullptr,
                "http: NewRateLimiter requires a PrincipalFunc; pass WithPrincipalFunc explicitly, with a function "
                "that names the principal of a request: its client address for a per-address limit, or the "
                "authenticated principal from the request's context for a per-principal limit");

  std::vector<Option> limiter_options = {WithRateLimiterLogger(h->logger_),
                                         WithRateLimiterStaticLimits(h->requestsPerSecond_, h->burst_)};
  if (h->source_) limiter_options.push_back(WithRateLimiterSource(h->source_));
  if (h->now_) limiter_options.push_back(WithRateLimiterClock(h->now_));
  h->limiter_ = NewRateLimiterWithOptions(std::move(limiter_options));

  std::shared_ptr<prometheus::Registerer> registry = h->registry_;
  if (!registry) registry = prometheus::DefaultRegistry();
  h->counter_ = prometheus::NewCounterVec(
      {.name = kRateLimitCounterName, .help = "Count of requests evaluated by rate limiter."}, {"result"});
  // A second limiter on the same registry takes over the counter already there, so both add to the
  // same counts. If the existing collector has another type, h keeps its own unregistered counter
  // and limiting goes on.
  if (Status st = registry->Register(h->counter_); !st) {
    if (const auto* already = st.error().As<prometheus::AlreadyRegisteredError>()) {
      if (auto existing = std::dynamic_pointer_cast<prometheus::CounterVec>(already->existing))
        h->counter_ = std::move(existing);
      else
        h->logger_.Error().Err(st.error()).Msg("rate-limit counter registration conflict: existing collector has unexpected type");
    } else {
      h->logger_.Error().Err(st.error()).Msg("rate-limit counter registration failed; metrics will not be exported");
    }
  }
  // Plain pointers to counters reached through counter_, so they are taken only once it is settled
  // which counter h keeps.
  h->allowed_ = &h->counter_->WithLabelValues("allowed");
  h->blocked_ = &h->counter_->WithLabelValues("blocked");
  return h;
}

}  // namespace brinmor::net::ratelimit
