#include "server/authz/caching_authoriser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "test/fakes/account_service.h"
#include "test/fakes/issuer.h"

namespace brinmor::server::authz {
namespace BRINMOR_UNITY_ID {

namespace account = clients::account;
using brinmor::testing::RunCoroutine;
using test::fakes::AccountAnswer;
using test::fakes::Answered;
using test::fakes::AccountService;

// A clock the test moves.
struct FakeClock {
  std::shared_ptr<TimePoint> T = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1));
  std::function<TimePoint()> Func() const {
    auto p = T;
    return [p] { return *p; };
  }
  void Advance(Duration d) const { *T += d.Chrono(); }
};

AccountAnswer Allowed() { return Answered(200, R"({"allowed":true,"capabilities":{"k":true}})"); }

std::shared_ptr<const AccountAuthoriser> ClientOf(const AccountService& service) {
  auto url = platform::http::URL::Parse(service.URL());
  EXPECT_TRUE(url.has_value());
  return std::make_shared<const AccountClientAuthoriser>(account::NewClient(*url, test::fakes::LoopbackClient()));
}

CachingAuthoriser::Options Lifetimes(const FakeClock& clock, Duration ttl = 30 * Second,
                                     Duration stale = 10 * Minute) {
  CachingAuthoriser::Options o;
  o.TTL = ttl;
  o.StaleTTL = stale;
  o.Now = clock.Func();
  return o;
}

asio::awaitable<Result<account::AuthorizationDecision>> Ask(const CachingAuthoriser& cache, std::string principal,
                                                            Context ctx = Background()) {
  co_return co_await cache.Authorize(ctx, std::move(principal), std::vector<account::CapabilityKey>(1, "k"));
}

// The fake account service, serving for the whole test.
using CachingAuthoriserTest = brinmor::testing::FakeFixture<AccountService>;

// Fresh answers are reused for the fresh lifetime, not-found answers too; after it the service
// is asked again.
BRINMOR_CO_TEST_F(CachingAuthoriserTest, FreshAnswers) {
  AccountService& service = Fake();
  FakeClock clock;
  CachingAuthoriser cache(ClientOf(service), Lifetimes(clock));

  service.SetAnswer(Allowed());
  auto first = co_await Ask(cache, "alice");
  BRINMOR_CO_ASSERT_OK(first);
  clock.Advance(29 * Second);
  auto second = co_await Ask(cache, "alice");
  BRINMOR_CO_ASSERT_OK(second);
  EXPECT_TRUE(second->Allowed);
  EXPECT_TRUE(second->Capabilities["k"]);
  EXPECT_EQ(service.RequestCount(), 1);
  // Another capability list is another question.
  (void)co_await cache.Authorize(Background(), "alice", std::vector<account::CapabilityKey>(1, "other"));
  EXPECT_EQ(service.RequestCount(), 2);
  clock.Advance(1 * Second);
  (void)co_await Ask(cache, "alice");
  EXPECT_EQ(service.RequestCount(), 3);

  service.SetAnswer(Answered(404));
  auto missing = co_await Ask(cache, "bob");
  BRINMOR_CO_ASSERT(!missing.has_value());
  EXPECT_TRUE(missing.error().Is(account::ErrPrincipalNotFound));
  EXPECT_TRUE(missing.error().Message().starts_with("principal not found: request to ")) << missing.error().Message();
  service.SetAnswer(Allowed());
  clock.Advance(20 * Second);
  auto cached = co_await Ask(cache, "bob");
  BRINMOR_CO_ASSERT(!cached.has_value());
  EXPECT_TRUE(cached.error().Is(account::ErrPrincipalNotFound));
  EXPECT_EQ(cached.error().Message(), "principal not found");
  EXPECT_EQ(service.RequestCount(), 4);
  clock.Advance(10 * Second);
  auto asked = co_await Ask(cache, "bob");
  BRINMOR_CO_ASSERT_OK(asked);
  EXPECT_EQ(service.RequestCount(), 5);
}

// While the service fails, answers younger than the stale lifetime still serve; the fifth
// consecutive failure opens the breaker for 10 s, during which the service is not asked.
BRINMOR_CO_TEST_F(CachingAuthoriserTest, StaleAnswersAndBreaker) {
  AccountService& service = Fake();
  FakeClock clock;
  CachingAuthoriser cache(ClientOf(service), Lifetimes(clock));

  service.SetAnswer(Allowed());
  BRINMOR_CO_ASSERT_OK(co_await Ask(cache, "alice"));
  service.SetAnswer(Answered(404));
  (void)co_await Ask(cache, "nobody");
  service.SetAnswer(Answered(503, "{}", "7"));
  clock.Advance(5 * Minute);

  // Four failures: each is asked, alice gets her old answer as a success.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto got = co_await Ask(cache, "alice");
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_TRUE(got->Allowed);
  }
  EXPECT_EQ(service.RequestCount(), 6);
  // A principal without an entry sees the service's error as it came, status and delay inside.
  auto fifth = co_await Ask(cache, "carol");
  BRINMOR_CO_ASSERT(!fifth.has_value());
  const auto* status = fifth.error().As<account::StatusError>();
  BRINMOR_CO_ASSERT(status != nullptr);
  EXPECT_EQ(status->StatusCode, 503);
  EXPECT_EQ(status->RetryAfter, 7 * Second);
  EXPECT_EQ(service.RequestCount(), 7);

  // Open: nobody is asked; stale entries (an answer, a not-found) serve, others are refused.
  clock.Advance(9 * Second);
  auto alice = co_await Ask(cache, "alice");
  BRINMOR_CO_ASSERT_OK(alice);
  EXPECT_TRUE(alice->Allowed);
  auto nobody = co_await Ask(cache, "nobody");
  BRINMOR_CO_ASSERT(!nobody.has_value());
  EXPECT_EQ(nobody.error().Message(), "principal not found");
  auto carol = co_await Ask(cache, "carol");
  BRINMOR_CO_ASSERT(!carol.has_value());
  EXPECT_TRUE(carol.error().Is(ErrAccountServiceCircuitOpen));
  EXPECT_EQ(carol.error().Message(), "account service circuit breaker is open");
  EXPECT_EQ(service.RequestCount(), 7);

  // Closed again after 10 s, with no half-open probe: the service is asked again.
  clock.Advance(1 * Second);
  service.SetAnswer(Allowed());
  BRINMOR_CO_ASSERT_OK(co_await Ask(cache, "carol"));
  EXPECT_EQ(service.RequestCount(), 8);

  // Past the stale lifetime the old answer no longer covers a failure.
  service.SetAnswer(Answered(500));
  clock.Advance(10 * Minute);
  auto old = co_await Ask(cache, "alice");
  EXPECT_FALSE(old.has_value());
}

// What counts toward the breaker: consecutive failures only, and never a caller that went away.
BRINMOR_CO_TEST_F(CachingAuthoriserTest, BreakerCount) {
  AccountService& service = Fake();
  FakeClock clock;
  CachingAuthoriser cache(ClientOf(service), Lifetimes(clock, -Second, -Second));

  // Four failures, one success, four failures: still closed.
  service.SetAnswer(Answered(503));
  for (int i = 0; i < 4; ++i) (void)co_await Ask(cache, "alice");
  service.SetAnswer(Allowed());
  BRINMOR_CO_ASSERT_OK(co_await Ask(cache, "alice"));
  service.SetAnswer(Answered(503));
  for (int i = 0; i < 4; ++i) (void)co_await Ask(cache, "alice");
  EXPECT_EQ(service.RequestCount(), 9);

  // Cancelled questions do not count; the next failure is only the fifth counted one.
  auto [gone, cancel] = WithCancel(Background());
  cancel();
  for (int i = 0; i < 3; ++i) {
    auto got = co_await Ask(cache, "alice", gone);
    BRINMOR_CO_ASSERT(!got.has_value());
    EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Message();
  }
  auto fifth = co_await Ask(cache, "alice");
  EXPECT_FALSE(fifth.error().Is(ErrAccountServiceCircuitOpen));
  const int asked = service.RequestCount();
  auto refused = co_await Ask(cache, "alice");
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrAccountServiceCircuitOpen));
  EXPECT_EQ(service.RequestCount(), asked);
}

// Negative lifetimes turn reuse and fallback off.
BRINMOR_CO_TEST_F(CachingAuthoriserTest, NegativeLifetimes) {
  AccountService& service = Fake();
  FakeClock clock;
  CachingAuthoriser no_fresh(ClientOf(service), Lifetimes(clock, -Second, 10 * Minute));
  CachingAuthoriser neither(ClientOf(service), Lifetimes(clock, -Second, -Second));

  service.SetAnswer(Allowed());
  BRINMOR_CO_ASSERT_OK(co_await Ask(no_fresh, "alice"));
  BRINMOR_CO_ASSERT_OK(co_await Ask(no_fresh, "alice"));
  BRINMOR_CO_ASSERT_OK(co_await Ask(neither, "alice"));
  EXPECT_EQ(service.RequestCount(), 3);
  service.SetAnswer(Answered(503));
  auto covered = co_await Ask(no_fresh, "alice");
  EXPECT_TRUE(covered.has_value());
  auto uncovered = co_await Ask(neither, "alice");
  EXPECT_FALSE(uncovered.has_value());
  EXPECT_EQ(service.RequestCount(), 5);
}

// An in-process service that answers yes, or fails, and counts the questions.
class YesAuthoriser final : public AccountAuthoriser {
 public:
  explicit YesAuthoriser(bool fail = false) : fail_(fail) {}
  asio::awaitable<Result<account::AuthorizationDecision>> Authorize(
      Context, std::string, std::vector<account::CapabilityKey>) const override {
    ++asked_;
    return Yes(fail_);
  }
  int Asked() const { return asked_; }

 private:
  static asio::awaitable<Result<account::AuthorizationDecision>> Yes(bool fail) {
    if (fail) co_return Error("connection refused");
    account::AuthorizationDecision d;
    d.Allowed = true;
    co_return d;
  }
  bool fail_;
  mutable std::atomic<int> asked_{0};
};

// At 10,000 entries a store first sweeps out the entries older than both lifetimes; when none
// is that old the map grows.
BRINMOR_CO_TEST(CachingAuthoriser, Sweep) {
  FakeClock clock;
  CachingAuthoriser cache(std::make_shared<const YesAuthoriser>(), Lifetimes(clock, 30 * Second, Minute));
  for (int i = 0; i < 10'000; ++i) (void)co_await Ask(cache, "p" + std::to_string(i));
  EXPECT_EQ(cache.Size(), 10'000u);
  clock.Advance(59 * Second);
  (void)co_await Ask(cache, "new");
  EXPECT_EQ(cache.Size(), 10'001u);
  clock.Advance(Second);
  (void)co_await Ask(cache, "newer");
  // Only "new" (1 s old) is left beside the one just stored.
  EXPECT_EQ(cache.Size(), 2u);
}

asio::awaitable<void> AskMany(std::shared_ptr<const CachingAuthoriser> cache, int thread, std::atomic<int>* ok) {
  for (int i = 0; i < 400; ++i) {
    auto got = co_await Ask(*cache, "p" + std::to_string((i + thread) % 40));
    if (got) ++*ok;
  }
}

// Requests on every loop share one cache: answers stay whole, and a failing service opens the
// breaker for all of them.
TEST(CachingAuthoriser, SharedByLoops) {
  FakeClock clock;
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto next = std::make_shared<const YesAuthoriser>(fail);
    auto cache = std::make_shared<const CachingAuthoriser>(next, Lifetimes(clock));
    std::atomic<int> ok{0};
    std::vector<std::thread> loops;
    for (int t = 0; t < 4; ++t) loops.emplace_back([cache, t, &ok] { RunCoroutine(AskMany(cache, t, &ok)); });
    for (auto& l : loops) l.join();
    if (!fail) {
      EXPECT_EQ(ok, 1600);
      // Concurrent misses of one key may each ask; nothing more.
      EXPECT_GE(next->Asked(), 40);
      EXPECT_LE(next->Asked(), 160);
    } else {
      EXPECT_EQ(ok, 0);
      // Five failures open the breaker; questions racing with the fifth may still go out.
      EXPECT_GE(next->Asked(), 5);
      EXPECT_LE(next->Asked(), 8);
    }
  }
}

}  // namespace
}  // namespace brinmor::server::authz
