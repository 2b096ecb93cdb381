/*
 * Drives the HTTP rate-limit middleware through whole requests and checks what the caller, the
 * metrics registry and the logs see of each decision. Serve sends one request into a wrapped
 * handler and returns what the recorder caught; ClientHeader turns a header into the principal,
 * and Hello counts how often the wrapped handler was reached. Decisions then reads the allowed and
 * blocked counts back from the registry. The tests that serve requests start with a fresh
 * registry, so counts begin at zero, and stop their limiters at the end. Where exact refill
 * matters, a FixedClock declared ahead of the limiter supplies the time.
 */
#include "common/ratelimit/http_rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/httpserver/resource.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/prometheus/gauge.h"

namespace brinmor::common::ratelimit {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace log = platform::log;
namespace phttp = platform::http;
namespace prometheus = platform::prometheus;
using brinmor::testing::RunCoroutine;

// Time stands still between calls of Advance, so refill can be worked out exactly. Func returns a
// function that holds a plain pointer to this object, so the clock has to outlive the limiter that
// uses it.
class FixedClock {
 public:
  NowFunc Func() {
    return [this] { return TimePoint(std::chrono::nanoseconds(ns_.load())); };
  }
  void Advance(Duration d) { ns_.fetch_add(d.Nanoseconds()); }

 private:
  // Atomic because a limiter's cleanup thread may read the time while the test advances it. The
  // start of 2^40 ns is about 1100 s; the limiter works with differences, not with the start
  // itself.
  std::atomic<int64_t> ns_{int64_t{1} << 40};
};

// The principal is the X-Client header; none is an error.
Result<std::string> ClientHeader(const phttp::Request& r) {
  std::string client = r.Header.Get("X-Client");
  // An empty value counts as missing, so such requests do not end up sharing one bucket under an
  // empty name.
  if (client.empty()) return Error("no client header");
  return client;
}

asio::awaitable<void> Hello(std::shared_ptr<int> calls, phttp::ResponseWriter& w, phttp::Request&) {
  // Counted before the write, so a failed write still shows that the limiter let the request
  // through.
  ++*calls;
  (void)co_await w.WriteString("hello");
}

// What is left of a response once the recorder is gone. Code stays 0 when the request could not be
// built, which matches none of the statuses the tests expect.
struct Answer {
  int Code = 0;
  std::string Body;
  phttp::Header Header;
};

// Handler, context and client are taken by value, so the coroutine frame owns them across
// suspensions.
asio::awaitable<Answer> Serve(phttp::HandlerPtr handler, Context ctx, std::string client) {
  auto r = phttp::NewServerRequest(ctx, "GET", "/tunnel");
  Answer out;
  if (!r.has_value()) {
    // ADD_FAILURE with an explicit co_return replaces ASSERT, whose plain return does not compile
    // in a coroutine.
    ADD_FAILURE() << r.error().Message();
    co_return out;
  }
  // An empty client leaves the header out, which is how a test sends a request without a
  // principal.
  if (!client.empty()) r->Header.Set("X-Client", client);
  phttp::ResponseRecorder w;
  co_await handler->ServeHTTP(w, *r);
  out.Code = w.Code();
  out.Body = w.Body();
  out.Header = w.ResultHeader();
  co_return out;
}

// label value of "result" -> count, for the decision counter.
std::map<std::string, double> Decisions(const prometheus::Registry& registry) {
  // Stays empty when the registry does not export the family, so a comparison with expected counts
  // fails instead of passing unnoticed.
  std::map<std::string, double> out;
  for (const auto& family : registry.Gather().Families) {
    if (family.Name != kRateLimitCounterName) continue;
    EXPECT_EQ(family.Help, "Count of requests evaluated by rate limiter.");
    EXPECT_EQ(family.Type, prometheus::MetricType::kCounter);
    for (const auto& m : family.Metrics) {
      EXPECT_EQ(m.Labels.size(), 1u);
      // EXPECT_EQ carries on after a failure, so this check keeps Labels[0] from being read on a
      // metric without labels.
      if (!m.Labels.empty()) {
        EXPECT_EQ(m.Labels[0].Name, "result");
        out[m.Labels[0].Value] = m.Value;
      }
    }
  }
  return out;
}

// A request context whose logger writes nowhere.
Context Quiet() { return log::WithLogger(Background(), log::Logger()); }


// No static limit is passed, so the defaults of 10 requests a second and a burst of 20 apply. The
// clock is not advanced, so nothing refills: requests 1 to 20 empty the bucket and the 21st is
// refused.
TEST(HTTPRateLimiterTest, DefaultsAllowABurstOfTwentyThenRefuseWith429) {
  FixedClock clock;
  auto registry = std::make_shared<prometheus::Registry>();
  auto holder_log = std::make_shared<platform::log::testing::CaptureWriter>();
  auto limiter = NewRateLimiter(WithPrincipalFunc(&ClientHeader), WithRateLimiterRegistry(registry),
                                WithRateLimitLogger(log::Logger(holder_log)), WithRateLimitClock(clock.Func()));
  auto calls = std::make_shared<int>(0);
  // Installed as a middleware of the server framework's chain.
  common::httpserver::Middleware mw = std::bind_front(&HTTPRateLimiter::Middleware, limiter);
  phttp::HandlerPtr handler = common::httpserver::Chain(phttp::MakeHandler(std::bind_front(&Hello, calls)), {mw});

  // A second writer, separate from the holder's, shows which of the two loggers receives the
  // refusal.
  auto request_log = std::make_shared<platform::log::testing::CaptureWriter>();
  Context ctx = log::WithLogger(Background(), log::Logger(request_log));
  for (int i = 0; i < 20; ++i) {
    Answer a = RunCoroutine(Serve(handler, ctx, "client-1"));
    ASSERT_EQ(a.Code, 200) << i;
    EXPECT_EQ(a.Body, "hello");
  }
  EXPECT_EQ(*calls, 20);

  Answer refused = RunCoroutine(Serve(handler, ctx, "client-1"));
  EXPECT_EQ(refused.Code, 429);
  EXPECT_EQ(refused.Body, "rate limit exceeded\n");
  // At 10 tokens a second an empty bucket is 100 ms short of a token, and the header rounds that
  // up to a whole second.
  EXPECT_EQ(refused.Header.Get("Retry-After"), "1");
  EXPECT_EQ(refused.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.Header.Get("X-Content-Type-Options"), "nosniff");
  // Still 20: the refusal was answered by the middleware and did not reach Hello.
  EXPECT_EQ(*calls, 20);

  // Another principal has a full bucket of its own.
  EXPECT_EQ(RunCoroutine(Serve(handler, ctx, "client-2")).Code, 200);

  // 20 requests of client-1 and one of client-2 make 21 allowed; the refusal is the one blocked.
  EXPECT_EQ(Decisions(*registry), (std::map<std::string, double>{{"allowed", 21}, {"blocked", 1}}));
  // Exactly one line for 22 requests, so allowed requests write nothing here.
  EXPECT_EQ(request_log->Lines(),
            (std::vector<std::string>{R"({"level":"warn","principal":"client-1","rps":10,"burst":20,)"
                                      R"("message":"rate limit exceeded for principal"})"
                                      "\n"}));
  // The refusal goes to the request's logger, not the holder's.
  EXPECT_TRUE(holder_log->Lines().empty());
  limiter->Stop();
}

// When the principal function returns an error, the middleware answers 400 itself. It neither
// calls the handler nor counts a decision, since no bucket was asked.
TEST(HTTPRateLimiterTest, RequestWithoutPrincipalIs400AndNotCounted) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto limiter = NewRateLimiter(WithPrincipalFunc(&ClientHeader), WithRateLimiterRegistry(registry));
  auto calls = std::make_shared<int>(0);
  auto handler = limiter->Middleware(phttp::MakeHandler(std::bind_front(&Hello, calls)));
  auto request_log = std::make_shared<platform::log::testing::CaptureWriter>();
  Answer a = RunCoroutine(Serve(handler, log::WithLogger(Background(), log::Logger(request_log)), ""));
  EXPECT_EQ(a.Code, 400);
  EXPECT_EQ(a.Body, "unable to determine principal for rate limiting\n");
  EXPECT_EQ(a.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*calls, 0);
  // Both results are present at 0 although no decision was made, so the two series exist before
  // the first counted request.
  EXPECT_EQ(Decisions(*registry), (std::map<std::string, double>{{"allowed", 0}, {"blocked", 0}}));
  EXPECT_TRUE(request_log->Lines().empty());
  limiter->Stop();
}

// A burst of 0 holds no token, so even 1000 a second does not help and the wait is kInfDuration.
// The header carries that as seconds: the largest int64 count of nanoseconds is 9223372036.85 s,
// rounded up to 9223372037.
TEST(HTTPRateLimiterTest, RetryAfterOfABucketThatNeverGrants) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto limiter =
      NewRateLimiter(WithPrincipalFunc(&ClientHeader), WithRateLimiterRegistry(registry), WithStaticRateLimit(1000, 0));
  auto calls = std::make_shared<int>(0);
  auto handler = limiter->Middleware(phttp::MakeHandler(std::bind_front(&Hello, calls)));
  Answer a = RunCoroutine(Serve(handler, Quiet(), "anyone"));
  EXPECT_EQ(a.Code, 429);
  EXPECT_EQ(a.Header.Get("Retry-After"), "9223372037");
  EXPECT_EQ(*calls, 0);
  limiter->Stop();
}

// Delays are rounded up to whole seconds with a minimum of 1. Rounding down would send a client
// back before its token is there: 1200 ms gives 2, and so does one nanosecond over a second, while
// exactly 90 s stays 90.
TEST(HTTPRateLimiterTest, RetryAfterSeconds) {
  struct Case {
    Duration Delay;
    int64_t Want;
  };
  const Case cases[] = {
      {Duration(), 1},
      {300 * Millisecond, 1},
      {Second, 1},
      {1200 * Millisecond, 2},
      {Second + Nanosecond, 2},
      {90 * Second, 90},
      {kInfDuration, 9223372037},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Delay.String());
    EXPECT_EQ(internal::RetryAfterSeconds(c.Delay), c.Want);
  }
}

TEST(HTTPRateLimiterTest, RetryAfterFollowsTheBucket) {
  FixedClock clock;
  auto registry = std::make_shared<prometheus::Registry>();
  // One token every 2.5 s.
  auto limiter = NewRateLimiter(WithPrincipalFunc(&ClientHeader), WithRateLimiterRegistry(registry),
                                WithStaticRateLimit(0.4, 1), WithRateLimitClock(clock.Func()));
  auto calls = std::make_shared<int>(0);
  auto handler = limiter->Middleware(phttp::MakeHandler(std::bind_front(&Hello, calls)));
  EXPECT_EQ(RunCoroutine(Serve(handler, Quiet(), "c")).Code, 200);
  // The bucket is empty, so a whole token is 2.5 s away, which rounds up to 3.
  EXPECT_EQ(RunCoroutine(Serve(handler, Quiet(), "c")).Header.Get("Retry-After"), "3");
  clock.Advance(1300 * Millisecond);
  // 1.3 s at 0.4 a second has brought 0.52 of a token. The missing 0.48 takes another 1.2 s, hence
  // 2.
  EXPECT_EQ(RunCoroutine(Serve(handler, Quiet(), "c")).Header.Get("Retry-After"), "2");
  clock.Advance(1300 * Millisecond);
  // After 2.6 s the bucket has reached its cap of one token. The two refusals in between took
  // nothing from it, or this request would fail too.
  EXPECT_EQ(RunCoroutine(Serve(handler, Quiet(), "c")).Code, 200);
  limiter->Stop();
}

// The second holder finds the counter already registered and counts into it. The buckets stay
// separate: principal "a" passes once through each holder, and just the second request through h2,
// whose burst is 1, is refused.
TEST(HTTPRateLimiterTest, HoldersOnOneRegistryShareTheCounter) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto first = NewRateLimiter(WithPrincipalFunc(&ClientHeader), WithRateLimiterRegistry(registry));
  auto holder_log = std::make_shared<platform::log::testing::CaptureWriter>();
  auto second = NewRateLimiter(WithPrincipalFunc(&ClientHeader), WithRateLimiterRegistry(registry),
                               WithRateLimitLogger(log::Logger(holder_log)), WithStaticRateLimit(1, 1));
  auto calls = std::make_shared<int>(0);
  auto h1 = first->Middleware(phttp::MakeHandler(std::bind_front(&Hello, calls)));
  auto h2 = second->Middleware(phttp::MakeHandler(std::bind_front(&Hello, calls)));
  EXPECT_EQ(RunCoroutine(Serve(h1, Quiet(), "a")).Code, 200);
  EXPECT_EQ(RunCoroutine(Serve(h2, Quiet(), "a")).Code, 200);
  EXPECT_EQ(RunCoroutine(Serve(h2, Quiet(), "a")).Code, 429);
  EXPECT_EQ(Decisions(*registry), (std::map<std::string, double>{{"allowed", 2}, {"blocked", 1}}));
  // Finding its own kind of counter in the registry is normal for the second holder and is not
  // logged.
  EXPECT_TRUE(holder_log->Lines().empty());
  first->Stop();
  second->Stop();
}

// A collector of another kind that exports the counter's very family.
class LookAlike final : public prometheus::Collector {
 public:
  // Name, help, type and label match the real counter, so the registry sees the same family and
  // the clash lies in the collector's C++ type alone.
  std::vector<prometheus::Desc> Describe() const override {
    return {{.Name = kRateLimitCounterName,
             .Help = "Count of requests evaluated by rate limiter.",
             .Type = prometheus::MetricType::kCounter,
             .LabelNames = {"result"}}};
  }
  void Collect(std::vector<prometheus::MetricFamily>&) const override {}
};

TEST(HTTPRateLimiterTest, RegistrationProblemsAreLoggedAndDoNotFail) {
  struct Case {
    const char* Name;
    // A function rather than a collector, so the object is made when its case runs.
    std::function<prometheus::CollectorPtr()> existing;
    const char* Want;
  };
  const Case cases[] = {
      {"same family, another collector type", [] { return std::make_shared<LookAlike>(); },
       "rate-limit counter registration conflict: existing collector has unexpected type"},
      {"the name taken by a gauge",
       [] { return prometheus::NewGauge({.Name = kRateLimitCounterName, .Help = "something else"}); },
       "rate-limit counter registration failed; metrics will not be exported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto registry = std::make_shared<prometheus::Registry>();
    // Has to come before NewRateLimiter, which does its own registration and must find the name
    // taken.
    ASSERT_TRUE(registry->Register(c.existing()).has_value());
    auto holder_log = std::make_shared<platform::log::testing::CaptureWriter>();
    auto limiter = NewRateLimiter(WithPrincipalFunc(&ClientHeader), WithRateLimiterRegistry(registry),
                                  WithRateLimitLogger(log::Logger(holder_log)));
    auto lines = holder_log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The beginning and the end of the line are compared; the error text between them comes from
    // the registration and is left open.
    EXPECT_TRUE(lines[0].starts_with(R"({"level":"error","error":")")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(std::string(R"(","message":")") + c.Want + "\"}\n")) << lines[0];
    // The limit works all the same.
    auto calls = std::make_shared<int>(0);
    auto handler = limiter->Middleware(phttp::MakeHandler(std::bind_front(&Hello, calls)));
    EXPECT_EQ(RunCoroutine(Serve(handler, Quiet(), "a")).Code, 200);
    EXPECT_EQ(*calls, 1);
    limiter->Stop();
  }
}

TEST(HTTPRateLimiterDeathTest, PrincipalFuncIsMandatory) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, which matters in a process that may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Static limits are given, so the missing principal function is what ends the process.
  EXPECT_DEATH((void)NewRateLimiter(WithStaticRateLimit(1, 1)),
               "http: NewRateLimiter requires a PrincipalFunc; pass WithPrincipalFunc explicitly");
}

}  // namespace
}  // namespace brinmor::common::ratelimit
