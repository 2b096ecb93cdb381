/*
 * Checks the retry loop and its back-off arithmetic, mostly in simulated time. A script lists what
 * each call returns and how long it appears to run; the scripted function and the loop share one
 * fake clock, which records the requested waits and moves on without sleeping. The tests then
 * compare those waits, the number of calls and the log lines with exact expectations. One test
 * uses the real clock instead, to show that cancelling cuts a long wait short.
 */
#include "tunnel/model/retry.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/conn.h"

namespace brinmor {
// Lives in the namespace of Duration because GoogleTest finds PrintTo by argument-dependent
// lookup; failed comparisons then show readable durations.
inline void PrintTo(const Duration& d, std::ostream* os) { *os << d.String(); }
}  // namespace brinmor

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
using brinmor::testing::RunCoroutine;

// Time that moves only when the test or the retry loop's waits move it.
class FakeClock final : public RetryClock {
 public:
  TimePoint Now() const override { return now_; }
  // The wait is recorded before the context is checked, so a cancelled wait still appears in waits
  // although it does not move the time. The tests that end by cancelling rely on this for their
  // last expected delay.
  asio::awaitable<brinmor::Status> Sleep(Context ctx, brinmor::Duration d) override {
    waits.push_back(d);
    if (Error e = ctx.Err()) co_return e;
    now_ += d.Chrono();
    co_return Ok();
  }
  void Advance(brinmor::Duration d) { now_ += d.Chrono(); }

  std::vector<brinmor::Duration> waits;

 private:
  // The loop uses only differences between time points, so the starting value does not affect a
  // delay.
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
};

// The tunnel client's kinds of failure, as far as the retry policy sees them.
class SlowFailure final : public SlowRetryError, public RetryAfterError {
 public:
  SlowFailure(bool slow, std::optional<brinmor::Duration> delay) : slow_(slow), delay_(delay) {}
  std::string Message() const override { return "server failure"; }
  bool IsSlowRetry() const override { return slow_; }
  std::optional<brinmor::Duration> RetryAfterDelay() const override { return delay_; }

 private:
  bool slow_;
  std::optional<brinmor::Duration> delay_;
};

// Has no slow-retry detail, so without a positive delay it is paced like an ordinary failure.
class RateLimited final : public RetryAfterError {
 public:
  explicit RateLimited(std::optional<brinmor::Duration> delay) : delay_(delay) {}
  std::string Message() const override { return "rate limited"; }
  std::optional<brinmor::Duration> RetryAfterDelay() const override { return delay_; }

 private:
  std::optional<brinmor::Duration> delay_;
};

// Unlike the error from NewPermanentError, this one can answer false, which the test of an outer
// detail hiding an inner one needs.
class Permanence final : public PermanentError {
 public:
  explicit Permanence(bool permanent) : permanent_(permanent) {}
  std::string Message() const override { return "configuration"; }
  bool IsPermanent() const override { return permanent_; }

 private:
  bool permanent_;
};

Error Slow() { return Error::Make<SlowFailure>(true, std::nullopt); }
Error SlowWithDelay(brinmor::Duration d) { return Error::Make<SlowFailure>(true, d); }
Error Limited(std::optional<brinmor::Duration> d) { return Error::Make<RateLimited>(d); }
Error Plain() { return Error("dial tcp: connection refused"); }

// One scripted attempt: what the function returns and how long it runs.
struct Step {
  // Implicit, so that a table can write {Plain()} for an instant failure and {} for an instant
  // success.
  Step(Error e = Error(), brinmor::Duration r = brinmor::Duration()) : Err(std::move(e)), Runs(r) {}  // NOLINT
  Error Err;
  brinmor::Duration Runs;
};

// Clock must be the one given to the retry loop; otherwise the loop would not see the running
// times of the steps.
struct Script {
  std::vector<Step> Steps;
  size_t Calls = 0;
  std::shared_ptr<FakeClock> Clock;
};

// Moves the clock before returning, so the loop measures the step's running time as if it had
// really passed. The script is held by pointer and must outlive the coroutine.
asio::awaitable<brinmor::Status> Attempt(Script* s) {
  const size_t i = s->Calls++;
  // A call past the end succeeds but is still counted, so a loop that runs too long shows up in
  // Calls.
  if (i >= s->Steps.size()) co_return Ok();
  s->Clock->Advance(s->Steps[i].Runs);
  if (s->Steps[i].Err) co_return s->Steps[i].Err;
  co_return Ok();
}

// Runs the script; with RetryOnSuccess on, the context is cancelled at the wait after the last
// step, so the loop ends.
brinmor::Status RunScript(Script& s, bool retry_on_success, double random = 0.5, std::vector<Error>* seen = nullptr) {
  auto [ctx, cancel] = WithCancel(Background());
  RetryOptions o;
  o.RetryOnSuccess = retry_on_success;
  o.Clock = s.Clock;
  o.Random = [random] { return random; };
  // OnWait runs just before the wait, so cancelling here makes that same wait fail and ends the
  // loop. With RetryOnSuccess off, a script whose last step succeeds returns before it gets here.
  o.OnWait = [&, cancel = cancel](brinmor::Duration, const Error& err) {
    if (seen) seen->push_back(err);
    if (s.Calls >= s.Steps.size()) cancel();
  };
  Script* sp = &s;
  return RunCoroutine(SimpleRetry(ctx, [sp] { return Attempt(sp); }, o));
}

// A success ends the loop before a delay is computed, so the clock records no wait.
TEST(SimpleRetryTest, ImmediateSuccessCallsOnce) {
  Script s{.Steps = {{}}, .Clock = std::make_shared<FakeClock>()};
  auto st = RunScript(s, false);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(s.Calls, 1u);
  EXPECT_TRUE(s.Clock->waits.empty());
}

using Waits = std::vector<brinmor::Duration>;

// Each script ends in a success, so the recorded waits are exactly the delays chosen after its
// failures.
TEST(SimpleRetryTest, WaitsFollowTheErrorKinds) {
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
    Waits Want;  // with the jitter's random value at 0.5
  };
  // At 0.5 the jitter lands halfway between 100 ms and the full delay: full delays of 100, 200,
  // 400 and 800 ms give 100, 150, 250 and 450 ms. In the row of requested delays, 90 s and the
  // capped 20 min leave the fast count at 0, so the missing, zero and negative delays after them
  // give its first three values.
  const Case cases[] = {
      {"ordinary failures grow the fast back-off",
       {{Plain()}, {Plain()}, {Plain()}, {Plain()}, {}},
       {100 * Millisecond, 150 * Millisecond, 250 * Millisecond, 450 * Millisecond}},
      {"slow retries use their own counter",
       {{Plain()}, {Slow()}, {Slow()}, {Slow()}, {Slow()}, {Plain()}, {}},
       // The slow waits pass the five-minute resets of the fast counter, so it starts again.
       {100 * Millisecond, 5 * Minute, 10 * Minute, 20 * Minute, 20 * Minute, 100 * Millisecond}},
      {"an ordinary error between slow ones moves only the fast counter",
       {{Plain()}, {Plain()}, {Slow()}, {Slow()}, {}},
       {100 * Millisecond, 150 * Millisecond, 5 * Minute, 10 * Minute}},
      {"server-requested delays, capped at twenty minutes, move no counter",
       {{Limited(90 * Second)}, {Limited(45 * Minute)}, {Limited(std::nullopt)}, {Limited(brinmor::Duration())},
        {Limited(-5 * Second)}, {}},
       {90 * Second, 20 * Minute, 100 * Millisecond, 150 * Millisecond, 250 * Millisecond}},
      {"a delay wins over the slow back-off, a zero delay does not",
       {{SlowWithDelay(2 * Minute)}, {SlowWithDelay(3 * Hour)}, {SlowWithDelay(brinmor::Duration())}, {}},
       {2 * Minute, 20 * Minute, 5 * Minute}},
      {"found through wrapping",
       {{Errorf("failed to create reverse tunnel: %w", Errorf("attempt 4: %w", Slow()))},
        {Errorf("x: %w", Join({Plain(), Limited(7 * Second)}))},
        {}},
       {5 * Minute, 7 * Second}},
      {"the fast back-off is reset every five minutes from the start",
       {{Plain()}, {Plain()}, {Plain(), 5 * Minute}, {Plain()}, {Plain(), 4 * Minute}, {Plain(), Minute}, {}},
       // 100, 150, then the clock passes 5 min: 100; 150; at 9m+ no new tick: 250; past 10 min: 100.
       {100 * Millisecond, 150 * Millisecond, 100 * Millisecond, 150 * Millisecond, 250 * Millisecond,
        100 * Millisecond}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new clock for each case keeps the waits and the five-minute periods of one case out of the
    // next.
    Script s{.Steps = c.Steps, .Clock = std::make_shared<FakeClock>()};
    auto st = RunScript(s, false);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    // Equal counts show that no step was skipped and that the final success was not retried.
    EXPECT_EQ(s.Calls, c.Steps.size());
    EXPECT_EQ(s.Clock->waits, c.Want);
  }
}

TEST(SimpleRetryTest, JitterStaysBetweenTheMinimumAndTheDoubledBound) {
  struct Case {
    double Random;
    Waits Want;
  };
  // A random 0 always gives the minimum. At 0.999999 the second wait is 100 ms + 0.999999 * 100 ms
  // = 199.9999 ms and the third 100 ms + 0.999999 * 300 ms = 399.9997 ms; the first stays at 100
  // ms because its range is empty.
  const Case cases[] = {
      {0.0, {100 * Millisecond, 100 * Millisecond, 100 * Millisecond}},
      {0.999999, {100 * Millisecond, 199999900 * Nanosecond, 399999700 * Nanosecond}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Random);
    Script s{.Steps = {{Plain()}, {Plain()}, {Plain()}, {}}, .Clock = std::make_shared<FakeClock>()};
    ASSERT_TRUE(RunScript(s, false, c.Random).has_value());
    EXPECT_EQ(s.Clock->waits, c.Want);
  }
}

// Calls ForAttempt directly, which reaches high attempt numbers without running the loop or moving
// the count.
TEST(BackoffTest, DelayForAttempt) {
  struct Case {
    const char* Name;
    brinmor::Duration min, max;
    double Factor;
    bool Jitter;
    uint64_t N;
    brinmor::Duration Want;
  };
  // From 100 ms, attempt 8 is 100 * 256 = 25600 ms, while attempt 9 would be 51200 ms and is cut
  // to 30 s. At attempt 5000 the power is infinite as a double and still ends at the maximum. A
  // minimum of 2 min with a maximum of 1 min gives the maximum.
  const Case cases[] = {
      {"fast, attempt 0", {}, 30 * Second, 0, true, 0, 100 * Millisecond},
      {"fast, attempt 8 stays under the bound", {}, 30 * Second, 0, false, 8, 25600 * Millisecond},
      {"fast, attempt 9 is capped", {}, 30 * Second, 0, false, 9, 30 * Second},
      {"a huge attempt is capped, not overflowed", {}, 30 * Second, 0, false, 5000, 30 * Second},
      {"slow, attempt 1", 5 * Minute, 20 * Minute, 2, false, 1, 10 * Minute},
      {"slow, attempt 3", 5 * Minute, 20 * Minute, 2, false, 3, 20 * Minute},
      {"minimum not below the maximum", 2 * Minute, Minute, 2, true, 0, Minute},
      {"factor three", Second, Hour, 3, false, 2, 9 * Second},
      {"negative minimum means 100 ms", -Second, Hour, -1, false, 1, 200 * Millisecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Backoff b(c.min, c.max, c.Factor, c.Jitter);
    // The random value does not affect these results: of the two rows with jitter, one is attempt
    // 0, which has no range, and the other returns the maximum early.
    EXPECT_EQ(b.ForAttempt(c.N, [] { return 0.5; }).Nanoseconds(), c.Want.Nanoseconds());
  }
  // Without jitter the random source is not called, so Next can be given an empty function.
  Backoff b({}, Second, 0, false);
  EXPECT_EQ(b.Next({}), 100 * Millisecond);
  EXPECT_EQ(b.Next({}), 200 * Millisecond);
  EXPECT_EQ(b.Attempt(), 2u);
  b.Reset();
  EXPECT_EQ(b.Next({}), 100 * Millisecond);
}

// Runs with RetryOnSuccess on, since a success would otherwise end the loop before the reset is
// reached.
TEST(SimpleRetryTest, ALongSuccessfulRunResetsBothBackoffs) {
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
    Waits Want;
  };
  // The last expected wait is the one that gets cancelled. A success is followed by a fast delay
  // even between slow failures, hence the 100 ms in the slow rows. After exactly 10 s the slow
  // count stays at 2, so the next slow wait is 5 * 4 = 20 min; after 11 s it starts again at 5
  // min.
  const Case cases[] = {
      {"fast, 11 s resets", {{Plain()}, {Plain()}, {Error(), 11 * Second}},
       {100 * Millisecond, 150 * Millisecond, 100 * Millisecond}},
      {"fast, exactly 10 s does not", {{Plain()}, {Plain()}, {Error(), 10 * Second}},
       {100 * Millisecond, 150 * Millisecond, 250 * Millisecond}},
      {"slow, 11 s resets", {{Slow()}, {Slow()}, {Error(), 11 * Second}, {Slow()}},
       {5 * Minute, 10 * Minute, 100 * Millisecond, 5 * Minute}},
      {"slow, exactly 10 s does not", {{Slow()}, {Slow()}, {Error(), 10 * Second}, {Slow()}},
       {5 * Minute, 10 * Minute, 100 * Millisecond, 20 * Minute}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Script s{.Steps = c.Steps, .Clock = std::make_shared<FakeClock>()};
    auto st = RunScript(s, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrCanceled)) << "with RetryOnSuccess on only the context ends the loop";
    EXPECT_EQ(s.Calls, c.Steps.size());
    EXPECT_EQ(s.Clock->waits, c.Want);
  }
}

using Records = platform::log::testing::CaptureWriter;

TEST(SimpleRetryTest, PermanentErrorEndsTheLoopUnchanged) {
  const Error permanent = NewPermanentError(Error("bad token audience"));
  struct Case {
    const char* Name;
    Error Err;
    bool Stops;
  };
  // The last row wraps a permanent error inside a detail that answers false. The lookup stops at
  // the outer detail, so the loop goes on.
  const Case cases[] = {
      {"own permanent error", permanent, true},
      {"wrapped", Errorf("failed to create reverse tunnel: %w", permanent), true},
      {"typed detail saying true", Error::Make<Permanence>(true), true},
      {"outer detail saying false hides the inner one",
       Error::FromDetail(std::make_shared<const Permanence>(false), "outer", {permanent}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto records = std::make_shared<Records>();
    auto clock = std::make_shared<FakeClock>();
    // The second step succeeds, which lets the row that does not stop finish after one retry.
    Script s{.Steps = {{c.Err}, {}}, .Clock = clock};
    bool waited = false;
    RetryOptions o;
    o.Clock = clock;
    o.Logger = log::Logger(records);
    o.OnWait = [&](brinmor::Duration, const Error&) { waited = true; };
    Script* sp = &s;
    auto st = RunCoroutine(SimpleRetry(Background(), [sp] { return Attempt(sp); }, o));
    if (!c.Stops) {
      EXPECT_TRUE(st.has_value());
      EXPECT_EQ(s.Calls, 2u);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(c.Err)) << "returned exactly as the function returned it";
    EXPECT_EQ(s.Calls, 1u);
    // The permanent check comes before the delay is computed, so OnWait is not told of a wait.
    EXPECT_FALSE(waited);
    auto lines = records->Records();
    // The debug line is written before the error is tested for permanence, so even an error that
    // ends the loop is first logged as a failed call.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["level"], "debug");
    EXPECT_EQ(lines[0]["message"], "method failed. retrying.");
    EXPECT_EQ(lines[1]["level"], "error");
    EXPECT_EQ(lines[1]["message"], "aborting retry loop due to permanent error");
    EXPECT_EQ(lines[1]["error"], c.Err.Message());
  }
}

// Three failures give only four lines. The rate limit and the slow failure each log the failure
// and then the delay; the closed connection logs neither, as it is an expected close and a fast
// delay is not logged.
TEST(SimpleRetryTest, LogsDelaysAndSkipsExpectedCloseErrors) {
  auto records = std::make_shared<Records>();
  auto clock = std::make_shared<FakeClock>();
  Script s{.Steps = {{Limited(Minute)}, {Slow()}, {Error(platform::net::ErrClosed)}, {}}, .Clock = clock};
  RetryOptions o;
  o.Clock = clock;
  o.Logger = log::Logger(records);
  Script* sp = &s;
  ASSERT_TRUE(RunCoroutine(SimpleRetry(Background(), [sp] { return Attempt(sp); }, o)).has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& l : records->Records()) got.emplace_back(l["level"], l["message"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"debug", "method failed. retrying."},
                     {"info", "server asked for a delay before the next attempt"},
                     {"debug", "method failed. retrying."},
                     {"info", "server reported a persistent failure, backing off before retry"},
                 }));
}

// An hour is above the cap, so the loop waits 20 min, the value that the test's OnWait expects.
asio::awaitable<brinmor::Status> RateLimitedForAnHour(int* calls) {
  ++*calls;
  co_return Limited(Hour);
}

// Stores the executor before the loop starts, because the caller's OnWait dereferences it to post
// the cancellation.
asio::awaitable<brinmor::Status> RetryOnItsExecutor(Context ctx, RetryOptions o, int* calls,
                                                    std::optional<asio::any_io_executor>* ex) {
  *ex = co_await asio::this_coro::executor;
  std::function<asio::awaitable<brinmor::Status>()> fn = [calls] { return RateLimitedForAnHour(calls); };
  co_return co_await SimpleRetry(ctx, std::move(fn), std::move(o));
}

TEST(SimpleRetryTest, CancellingDuringALongWaitReturnsAtOnce) {
  // A real timer of twenty minutes: the test's own deadline would fail if the wait went on.
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  std::optional<asio::any_io_executor> executor;
  RetryOptions o;
  // The cancellation is posted, not called directly: a direct call would end the context before
  // the wait starts and would not show that a running wait can be interrupted.
  o.OnWait = [&, cancel = cancel](brinmor::Duration d, const Error&) {
    EXPECT_EQ(d, 20 * Minute);
    // Cancelled once the wait has begun.
    asio::post(*executor, [cancel] { cancel(); });
  };
  auto st = RunCoroutine(RetryOnItsExecutor(ctx, o, &calls, &executor), 10 * Second);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(calls, 1);
}

TEST(SimpleRetryTest, AnEndedContextStillCallsOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto clock = std::make_shared<FakeClock>();
  // The second step would succeed, so a loop that ignored the ended context would return success
  // with two calls instead of ErrCanceled with one.
  Script s{.Steps = {{Plain()}, {}}, .Clock = clock};
  RetryOptions o;
  o.Clock = clock;
  Script* sp = &s;
  auto st = RunCoroutine(SimpleRetry(ctx, [sp] { return Attempt(sp); }, o));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(s.Calls, 1u);
}

// Wrapping no error must give no error, or a success passed through NewPermanentError would turn
// into a failure.
TEST(RetryErrorsTest, NewPermanentErrorKeepsTextAndCause) {
  EXPECT_FALSE(NewPermanentError(Error()));
  const Error cause("no such server type");
  const Error p = NewPermanentError(cause);
  EXPECT_EQ(p.Message(), "no such server type");
  // Matches through the wrapped error, so callers can still test for the original cause.
  EXPECT_TRUE(p.Is(cause));
  EXPECT_TRUE(IsPermanentError(p));
  // The cause itself is not altered; only the new outer error carries the permanent detail.
  EXPECT_FALSE(IsPermanentError(cause));
  EXPECT_FALSE(IsPermanentError(Error()));
  EXPECT_FALSE(IsSlowRetryError(p));
  EXPECT_FALSE(RetryAfterOf(p).has_value());
  EXPECT_EQ(RetryAfterOf(Errorf("w: %w", Limited(3 * Second))), 3 * Second);
  EXPECT_FALSE(RetryAfterOf(Limited(std::nullopt)).has_value());
  // Having the detail is not enough; its answer decides.
  EXPECT_FALSE(IsSlowRetryError(Error::Make<SlowFailure>(false, std::nullopt)));
}

}  // namespace
}  // namespace brinmor::tunnel::model
