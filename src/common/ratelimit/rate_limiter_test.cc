/*
 * Checks the token bucket by itself and then the per-principal limiter built on it. FakeClock
 * supplies nearly all times, handed to the bucket with each call and to the limiter as a function,
 * so expected waits are exact numbers. Cleanup is tested both by calling a pass directly and by
 * letting the background thread run one, with SignallingWriter reporting when its log line
 * arrives. Captured log lines show what was removed and that a warning is not repeated.
 */
#include "common/ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ratelimit/token_bucket.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::common::ratelimit {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;

// A clock that moves only when told to.
class FakeClock {
 public:
  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(Duration d) { ns_.fetch_add(d.Nanoseconds()); }
  // The function points back to this clock, so the clock must be declared before the limiter and
  // outlive it.
  NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  // Starts at 1000 s, which leaves room for the test that steps back 10 s. Atomic, since the
  // cleanup thread reads it while a test advances it.
  std::atomic<int64_t> ns_{int64_t{1000} * 1000 * 1000 * 1000};
};

// A capture writer that also says when its first record has arrived.
class SignallingWriter final : public platform::log::testing::CaptureWriter {
 public:
  Status Write(std::string_view record) override {
    // The record is stored before the signal goes out, so a test woken by the signal finds the
    // line.
    Status st = platform::log::testing::CaptureWriter::Write(record);
    // A promise can be fulfilled once; a second set_value would throw on the writing thread.
    std::call_once(first_, [this] { written_.set_value(); });
    return st;
  }
  // Returns false when the limit passes without a record, so a cleanup that does not run fails the
  // test instead of hanging it.
  bool WaitForFirst(std::chrono::seconds limit) { return future_.wait_for(limit) == std::future_status::ready; }

 private:
  std::once_flag first_;
  std::promise<void> written_;
  // Taken from written_ and so declared after it, as members are initialized in that order.
  std::future<void> future_ = written_.get_future();
};


TEST(TokenBucketTest, StartsFullAndRefillsUpToItsBurst) {
  FakeClock clock;
  TokenBucket bucket(1, 3, clock.Now());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Allow(clock.Now())) << i;
  EXPECT_FALSE(bucket.Allow(clock.Now()));
  clock.Advance(Second);
  EXPECT_TRUE(bucket.Allow(clock.Now()));
  EXPECT_FALSE(bucket.Allow(clock.Now()));
  // A long pause fills the bucket to its burst, no further.
  clock.Advance(Hour);
  // An hour at one token a second would be 3600 tokens; the cap leaves 3.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Allow(clock.Now())) << i;
  EXPECT_FALSE(bucket.Allow(clock.Now()));
}

TEST(TokenBucketTest, DelayTakesNothing) {
  FakeClock clock;
  TokenBucket bucket(10, 1, clock.Now());
  EXPECT_EQ(bucket.Delay(clock.Now()), Duration());
  EXPECT_TRUE(bucket.Allow(clock.Now()));
  // An empty bucket at 10 tokens a second needs 100 ms for the next one. After 40 ms it holds 0.4,
  // and the missing 0.6 takes 60 ms. Asking twice gives the same answer because asking takes
  // nothing.
  EXPECT_EQ(bucket.Delay(clock.Now()), 100 * Millisecond);
  clock.Advance(40 * Millisecond);
  EXPECT_EQ(bucket.Delay(clock.Now()), 60 * Millisecond);
  EXPECT_EQ(bucket.Delay(clock.Now()), 60 * Millisecond);
  clock.Advance(60 * Millisecond);
  EXPECT_TRUE(bucket.Allow(clock.Now()));
}

// Two ways to wait for ever: without a burst there is no room for a token whatever the rate, and
// without a rate the token the bucket started with is the last.
TEST(TokenBucketTest, LimitsThatNeverGrant) {
  FakeClock clock;
  TokenBucket no_burst(1000, 0, clock.Now());
  EXPECT_FALSE(no_burst.Allow(clock.Now()));
  clock.Advance(Hour);
  EXPECT_FALSE(no_burst.Allow(clock.Now()));
  EXPECT_EQ(no_burst.Delay(clock.Now()), kInfDuration);

  TokenBucket no_rate(0, 1, clock.Now());
  EXPECT_TRUE(no_rate.Allow(clock.Now()));
  clock.Advance(1000 * Hour);
  EXPECT_FALSE(no_rate.Allow(clock.Now()));
  EXPECT_EQ(no_rate.Delay(clock.Now()), kInfDuration);
}

// The bucket moves its reference time back with the clock and counts no time as elapsed. A
// negative elapsed time would have taken 10 tokens away.
TEST(TokenBucketTest, AClockThatStepsBackTakesNoTokens) {
  FakeClock clock;
  TokenBucket bucket(1, 2, clock.Now());
  EXPECT_TRUE(bucket.Allow(clock.Now()));
  clock.Advance(Duration(-10 * Second.Nanoseconds()));
  EXPECT_TRUE(bucket.Allow(clock.Now())) << "the second token is still there";
  EXPECT_FALSE(bucket.Allow(clock.Now()));
}

TEST(TokenBucketTest, ALowerBurstDropsTheTokensAboveIt) {
  FakeClock clock;
  TokenBucket bucket(0, 5, clock.Now());  // no refill: only the burst counts
  // The bucket held 5 tokens; the two above were not there before but are what remains of them.
  bucket.SetBurst(clock.Now(), 2);
  EXPECT_TRUE(bucket.Allow(clock.Now()));
  EXPECT_TRUE(bucket.Allow(clock.Now()));
  EXPECT_FALSE(bucket.Allow(clock.Now()));
}

TEST(TokenBucketTest, ChangedLimitsAccrueAtTheOldRateFirst) {
  FakeClock clock;
  TokenBucket bucket(1, 10, clock.Now());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Allow(clock.Now()));
  clock.Advance(2 * Second);
  // Two tokens accrued at 1/s; the new rate applies from now on.
  bucket.SetRate(clock.Now(), 100);
  EXPECT_EQ(bucket.Rate(), 100);
  EXPECT_TRUE(bucket.Allow(clock.Now()));
  EXPECT_TRUE(bucket.Allow(clock.Now()));
  // Had the new rate been applied to the two seconds already past, the bucket would be full with
  // 10 tokens and this request would pass.
  EXPECT_FALSE(bucket.Allow(clock.Now()));
  clock.Advance(Second);
  // One second at the new rate fills the bucket to its old burst of 10, and the lower burst then
  // cuts that to 3.
  bucket.SetBurst(clock.Now(), 3);
  EXPECT_EQ(bucket.Burst(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Allow(clock.Now())) << i;
  EXPECT_FALSE(bucket.Allow(clock.Now()));
}

TEST(RateLimiterTest, PrincipalsHaveBucketsOfTheirOwn) {
  FakeClock clock;
  auto limiter = NewRateLimiterWithOptions(WithRateLimiterStaticLimits(10, 20), WithRateLimiterClock(clock.Func()));
  // No entry exists yet, and asking does not make one.
  EXPECT_EQ(limiter->RetryAfter("alice"), Duration());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limiter->Allow("alice")) << i;
  EXPECT_FALSE(limiter->Allow("alice"));
  EXPECT_EQ(limiter->RetryAfter("alice"), 100 * Millisecond);
  EXPECT_EQ(limiter->RetryAfter("bob"), Duration());
  EXPECT_TRUE(limiter->Allow("bob"));
  // 100 ms at 10 a second is exactly one token, so one request passes and the next does not.
  clock.Advance(100 * Millisecond);
  EXPECT_TRUE(limiter->Allow("alice"));
  EXPECT_FALSE(limiter->Allow("alice"));
  limiter->Stop();
}

TEST(RateLimiterTest, CleanupForgetsIdlePrincipals) {
  FakeClock clock;
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  // One token an hour: an emptied bucket stays empty for the whole test.
  auto limiter = NewRateLimiterWithOptions(WithRateLimiterStaticLimits(1.0 / 3600, 1), WithRateLimiterClock(clock.Func()),
                                           WithRateLimiterLogger(log::Logger(writer)));
  // From here on "idle" is left alone, while "busy" is stamped by its refusals.
  EXPECT_TRUE(limiter->Allow("idle"));
  EXPECT_TRUE(limiter->Allow("busy"));
  // The busy principal keeps being refused; refusals count as use.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(10 * Minute);
    // Even after 30 minutes the bucket holds just half a token.
    EXPECT_FALSE(limiter->Allow("busy"));
  }
  // 30 minutes idle exactly: not yet stale.
  limiter->CleanupExpiredLimiters();
  EXPECT_TRUE(writer->Lines().empty());
  // A wait above zero shows that the entry survived, since a forgotten principal would report
  // zero.
  EXPECT_GT(limiter->RetryAfter("idle"), Duration());

  // Now "idle" is 30 minutes and 1 second old and goes; "busy" was last used a second ago and
  // stays.
  clock.Advance(Second);
  limiter->CleanupExpiredLimiters();
  EXPECT_EQ(writer->Lines(), (std::vector<std::string>{
                                 R"({"level":"info","removed_limiters":1,"remaining_limiters":1,)"
                                 R"("message":"cleaned up stale rate limiters"})"
                                 "\n"}));
  EXPECT_EQ(limiter->RetryAfter("idle"), Duration());
  // A fresh, full bucket for the forgotten principal; the busy one keeps its empty bucket.
  EXPECT_TRUE(limiter->Allow("idle"));
  EXPECT_FALSE(limiter->Allow("busy"));
  limiter->Stop();
}

// The interval of 1 ms runs in real time, but idleness is measured on the fake clock. A pass
// before the hour is added removes nothing and logs nothing; one after it finds "p" idle for
// longer than the limit of a minute.
TEST(RateLimiterTest, CleanupTaskRunsEveryInterval) {
  FakeClock clock;
  auto writer = std::make_shared<SignallingWriter>();
  auto limiter = NewRateLimiterWithOptions(WithRateLimiterStaticLimits(1, 1), WithRateLimiterClock(clock.Func()),
                                           WithRateLimiterLogger(log::Logger(writer)),
                                           internal::WithCleanupTiming(Millisecond, Minute));
  EXPECT_TRUE(limiter->Allow("p"));
  clock.Advance(Hour);
  EXPECT_TRUE(writer->WaitForFirst(std::chrono::seconds(10))) << "no cleanup pass ran";
  // Joins the cleanup thread, so nothing writes while the lines are read.
  limiter->Stop();
  ASSERT_FALSE(writer->Lines().empty());
  EXPECT_NE(writer->Lines()[0].find(R"("message":"cleaned up stale rate limiters")"), std::string::npos);
  EXPECT_EQ(limiter->RetryAfter("p"), Duration());
}

// Answers for "vip" alone; the empty answer for others sends the limiter to its static limits.
class MapSource final : public RateLimitSource {
 public:
  std::optional<Limits> GetLimit(std::string_view principal) override {
    if (principal == "vip") return Limits{.RequestsPerSecond = 1, .Burst = 3};
    return std::nullopt;
  }
};

// Without static limits the fallback is a rate of 0 and a burst of 0, which refuses. Both "guest"
// and "other" fall back to it, but the warning names the first of them and is not repeated.
TEST(RateLimiterTest, LimitSourceWithoutFallbackDeniesAndWarnsOnce) {
  FakeClock clock;
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  auto limiter = NewRateLimiterWithOptions(WithRateLimiterSource(std::make_shared<MapSource>()),
                                           WithRateLimiterClock(clock.Func()), WithRateLimiterLogger(log::Logger(writer)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Allow("vip")) << i;
  EXPECT_FALSE(limiter->Allow("vip"));
  EXPECT_FALSE(limiter->Allow("guest"));
  EXPECT_FALSE(limiter->Allow("other"));
  // The refused principal has an entry too, and its burst of 0 gives an endless wait rather than
  // the zero of an unknown one.
  EXPECT_EQ(limiter->RetryAfter("guest"), kInfDuration);
  EXPECT_EQ(writer->Lines(),
            (std::vector<std::string>{
                R"({"level":"warn","principal":"guest","message":"RateLimitSource returned ok=false and no )"
                R"(static fallback limits are configured (WithRateLimiterStaticLimits); unmatched principals )"
                R"(will be denied"})"
                "\n"}));
  limiter->Stop();
}

TEST(RateLimiterTest, LimitSourceFallsBackToStaticLimits) {
  FakeClock clock;
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  auto limiter = NewRateLimiterWithOptions(WithRateLimiterStaticLimits(1, 1), WithRateLimiterClock(clock.Func()),
                                           WithRateLimiterLogger(log::Logger(writer)));
  EXPECT_TRUE(limiter->Allow("vip"));
  EXPECT_FALSE(limiter->Allow("vip"));
  // A source set later changes the limits of an existing bucket: what accrued so far counts at
  // the old burst of 1, the larger burst of 3 holds from then on.
  limiter->SetLimitSource(std::make_shared<MapSource>());
  clock.Advance(5 * Second);
  // The 5 seconds are settled under the old burst, giving one token. Raising the burst to 3 adds
  // room but no tokens.
  EXPECT_TRUE(limiter->Allow("vip"));
  EXPECT_FALSE(limiter->Allow("vip"));
  clock.Advance(5 * Second);
  // Another 5 seconds would bring 5 tokens; the burst of 3 caps them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Allow("vip")) << i;
  EXPECT_FALSE(limiter->Allow("vip"));
  EXPECT_TRUE(limiter->Allow("guest"));
  EXPECT_FALSE(limiter->Allow("guest"));
  // Static limits exist, so falling back to them for "guest" is no cause for a warning.
  EXPECT_TRUE(writer->Lines().empty());
  limiter->Stop();
}

TEST(RateLimiterTest, ASourceRateReplacesTheStaticRateOfAnExistingBucket) {
  FakeClock clock;
  auto limiter = NewRateLimiterWithOptions(WithRateLimiterStaticLimits(1.0 / 3600, 1), WithRateLimiterClock(clock.Func()));
  EXPECT_TRUE(limiter->Allow("vip"));
  EXPECT_FALSE(limiter->Allow("vip"));
  limiter->SetLimitSource(std::make_shared<MapSource>());  // vip: 1 a second
  // The new rate counts from this moment, so the change itself grants nothing.
  EXPECT_FALSE(limiter->Allow("vip"));
  clock.Advance(Second);
  EXPECT_TRUE(limiter->Allow("vip")) << "a token a second, not an hour";
  limiter->Stop();
}

// Stop is called from two threads at once and then again after the task has ended; each call has
// to return. The second thread refers to the local limiter and is joined before the test leaves.
TEST(RateLimiterTest, StopReturnsEveryTime) {
  auto limiter = NewRateLimiterWithOptions(WithRateLimiterStaticLimits(1, 1));
  std::thread other([&] { limiter->Stop(); });
  limiter->Stop();
  other.join();
  limiter->Stop();
  // Decisions still work without the cleanup task.
  EXPECT_TRUE(limiter->Allow("p"));
}

}  // namespace
}  // namespace brinmor::common::ratelimit
