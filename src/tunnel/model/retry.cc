/*
 * Calls a function repeatedly and decides how long to wait between the calls. The loop in
 * SimpleRetry sorts each outcome: a success ends it unless successes are retried too, a permanent
 * error ends it, and anything else becomes a delay. The Retrier of that call picks the delay,
 * first from the server's request, then from the slow or the fast back-off. The two back-offs
 * count attempts separately, so one kind of failure does not lengthen the waits of the other.
 */
#include "tunnel/model/retry.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "platform/base/task_group.h"
#include "tunnel/model/lifecycle.h"

namespace brinmor::tunnel::model {

namespace log = platform::log;

namespace {

// The package's own permanent error: the text and the cause of the error it wraps.
class PermanentCause final : public PermanentError {
 public:
  explicit PermanentCause(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool IsPermanent() const override { return true; }

 private:
  std::string text_;
};

class SystemClock final : public RetryClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  asio::awaitable<brinmor::Status> Sleep(Context ctx, brinmor::Duration d) override { return brinmor::Sleep(ctx, d); }
};

// Each draw changes the generator's state, so the lock keeps concurrent retry loops from racing on
// it.
double SharedRandom() {
  static std::mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(source);
}

}  // namespace

// The original goes in as the wrapped error, so Is still finds the cause behind the new detail.
Error NewPermanentError(Error err) {
  if (!err) return Error();
  return Error::FromDetail(std::make_shared<const PermanentCause>(err.Message()), err.Message(), {err});
}

bool IsPermanentError(const Error& err) {
  const auto* p = err.As<PermanentError>();
  return p != nullptr && p->IsPermanent();
}

bool IsSlowRetryError(const Error& err) {
  const auto* s = err.As<SlowRetryError>();
  return s != nullptr && s->IsSlowRetry();
}

// A zero or negative delay is passed on as given; Retrier::Delay is what ignores it.
std::optional<brinmor::Duration> RetryAfterOf(const Error& err) {
  const auto* r = err.As<RetryAfterError>();
  if (r == nullptr) return std::nullopt;
  return r->RetryAfterDelay();
}

std::shared_ptr<RetryClock> SystemRetryClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

Backoff::Backoff(brinmor::Duration min, brinmor::Duration max, double factor, bool jitter)
    : min_(min > brinmor::Duration() ? min : 100 * Millisecond),
      max_(max),
      factor_(factor > 0 ? factor : 2),
      jitter_(jitter) {}

// fetch_add yields the old count, so the first call after construction or Reset computes attempt
// 0.
brinmor::Duration Backoff::Next(const std::function<double()>& random) {
  return ForAttempt(attempt_.fetch_add(1), random);
}

// With 100 ms and factor 2, attempt 3 is 800 ms; a random value of 0.5 makes it 100 + 0.5 * 700 =
// 450 ms.
brinmor::Duration Backoff::ForAttempt(uint64_t n, const std::function<double()>& random) const {
  if (min_ >= max_) return max_;
  const double min = static_cast<double>(min_.Nanoseconds());
  double d = min * std::pow(factor_, static_cast<double>(n));
  // The cap comes after the jitter. An infinite power times a random 0 gives NaN, which the
  // negated comparison below also sends to the maximum.
  if (jitter_) d = min + (random ? random() : SharedRandom()) * (d - min);
  // Beyond what a signed 64-bit count of nanoseconds holds (infinity included).
  if (!(d < static_cast<double>(std::numeric_limits<int64_t>::max()))) return max_;
  brinmor::Duration out(static_cast<int64_t>(d));
  if (out < min_) return min_;
  if (out > max_) return max_;
  return out;
}

namespace {

// The state of one SimpleRetry call: the two back-offs, and the fast one's periodic reset,
// applied when a delay is next computed (same effect as a ticker, with no task of its own).
class Retrier {
 public:
  explicit Retrier(RetryOptions options)
      : options_(std::move(options)),
        clock_(options_.Clock ? options_.Clock : SystemRetryClock()),
        fast_(brinmor::Duration(), cfg_.MaxBackoff, 0, cfg_.Jitter),
        slow_(cfg_.SlowMinBackoff, cfg_.SlowMaxBackoff, 2, false),
        start_(clock_->Now()) {}

  const RetryOptions& Options() const { return options_; }
  RetryClock& TheClock() { return *clock_; }
  const RetryConfig& Config() const { return cfg_; }

  void ResetBoth() {
    fast_.Reset();
    slow_.Reset();
  }

  // A requested delay moves neither count and leaves the periodic reset to the next ordinary
  // delay. An empty err, from a success that is retried, carries no typed detail and takes the
  // fast back-off.
  brinmor::Duration Delay(const Error& err) {
    if (auto requested = RetryAfterOf(err); requested && *requested > brinmor::Duration()) {
      brinmor::Duration d = std::min(*requested, cfg_.SlowMaxBackoff);
      if (auto l = Log(log::Level::Info)) l->Info().Err(err).Dur("delay", d).Msg("server asked for a delay before the next attempt");
      return d;
    }
    if (IsSlowRetryError(err)) {
      brinmor::Duration d = slow_.Next(options_.Random);
      if (auto l = Log(log::Level::Info))
        l->Info().Err(err).Dur("delay", d).Msg("server reported a persistent failure, backing off before retry");
      return d;
    }
    ApplyPeriodicReset();
    return fast_.Next(options_.Random);
  }

  const log::Logger* Log(log::Level level) const {
    if (!options_.Logger || !options_.Logger->Enabled(level)) return nullptr;
    return &*options_.Logger;
  }

 private:
  void ApplyPeriodicReset() {
    if (cfg_.ResetBackoff <= brinmor::Duration()) return;
    // Whole periods since the start: 9 min gives 1, 10 min gives 2. Several periods passing in one
    // long wait cause a single reset.
    const int64_t ticks = brinmor::Duration(clock_->Now() - start_) / cfg_.ResetBackoff;
    if (ticks > ticks_seen_) {
      ticks_seen_ = ticks;
      fast_.Reset();
    }
  }

  // Members are initialised in this order: clock_ reads options_, the back-offs read cfg_, and
  // start_ reads clock_.
  RetryOptions options_;
  RetryConfig cfg_;
  std::shared_ptr<RetryClock> clock_;
  Backoff fast_;
  Backoff slow_;
  TimePoint start_;
  int64_t ticks_seen_ = 0;
};

}  // namespace

asio::awaitable<brinmor::Status> SimpleRetry(Context ctx, std::function<asio::awaitable<brinmor::Status>()> fn, RetryOptions options) {
  Retrier r(std::move(options));
  for (;;) {
    const TimePoint started = r.TheClock().Now();
    brinmor::Status st = co_await fn();
    const brinmor::Duration ran(r.TheClock().Now() - started);
    if (st.has_value() && !r.Options().RetryOnSuccess) co_return Ok();
    Error err = st.has_value() ? Error() : st.error();
    // An expected close is kept out of the debug log but is still retried after a delay.
    if (err && !IsExpectedCloseError(err)) {
      if (auto l = r.Log(log::Level::Debug)) l->Debug().Err(err).Msg("method failed. retrying.");
    }
    if (IsPermanentError(err)) {
      if (auto l = r.Log(log::Level::Error)) l->Error().Err(err).Msg("aborting retry loop due to permanent error");
      co_return err;
    }
    // Must precede Delay so that the reset applies to this very wait. A failed run does not reset
    // here, however long it lasted, nor does a success of exactly 10 s.
    if (!err && ran > r.Config().FunctionSuccessTime) r.ResetBoth();
    const brinmor::Duration delay = r.Delay(err);
    if (r.Options().OnWait) r.Options().OnWait(delay, err);
    brinmor::Status waited = co_await r.TheClock().Sleep(ctx, delay);
    if (!waited.has_value()) co_return waited.error();
  }
}

}  // namespace brinmor::tunnel::model
