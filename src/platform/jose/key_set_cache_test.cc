/*
 * These tests drive the key set cache through fake sources that count their fetches, so each rule
 * shows up as a fetch count. Most run as coroutines on a clock the test moves by hand: Fixture
 * shares the clock and the source's state with the cache, and a test changes either between calls
 * to Keys. The sharing tests hold a fetch open while callers pile up, first on one executor and
 * then on three event loops, and release it to see every waiting caller answered by that one
 * fetch.
 */
#include "platform/jose/key_set_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <latch>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/net/loops.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::platform::jose {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

Key NamedKey(std::string kid) { return NewHMACKey("secret-" + kid, kid); }

// A source whose answers the test sets; it counts the fetches and can hold them until released.
struct FakeSource final : KeySetSource {
  // Shared, because the source itself is moved into the cache and the test still has to steer and
  // read it.
  struct State {
    int fetches = 0;
    std::vector<std::string> kids = {"a"};
    bool fail = false;
    std::shared_ptr<asio::steady_timer> gate;  // set: fetches wait until it is cancelled
  };
  explicit FakeSource(std::shared_ptr<State> s) : state(std::move(s)) {}

  asio::awaitable<Result<KeySet>> FetchKeySet(Context) override {
    // Counted before the wait, so a fetch that is still held already shows in the count.
    ++state->fetches;
    if (state->gate) {
      boost::system::error_code ec;
      // Cancelling the timer completes the wait with an error; redirect_error puts it in ec, where
      // it is ignored, instead of throwing it.
      co_await state->gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (state->fail) co_return Error("issuer is down");
    KeySet set;
    for (const auto& k : state->kids) set.Keys.push_back(NamedKey(k));
    co_return set;
  }
  std::shared_ptr<State> state;
};

struct Fixture {
  std::shared_ptr<FakeSource::State> source = std::make_shared<FakeSource::State>();
  // Starts an hour past the zero time point, so that no instant the cache reads equals a default
  // TimePoint.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint() + Hour.Chrono());
  std::shared_ptr<KeyProvider> cache;

  explicit Fixture(KeySetCacheOptions options = {}) {
    // The lambda holds its own reference to the clock, and replaces any Now the caller passed.
    options.Now = [n = now] { return *n; };
    cache = NewKeySetCache(std::make_unique<FakeSource>(source), options);
  }
  void Advance(Duration d) { *now += std::chrono::duration_cast<Clock::duration>(d.Chrono()); }
};

BRINMOR_CO_TEST(KeySetCache, LifetimeAndRefreshRules) {
  struct Step {
    const char* name;
    Duration advance;
    std::string kid;
    int want_fetches;
    bool want_found;
  };
  // Default TTL 300 s and refresh interval 10 s.
  const Step steps[] = {
      {"first use fetches", Duration(), "a", 1, true},
      {"known kid is cached", 100 * Second, "a", 1, true},
      {"empty kid is served from cache", Duration(), "", 1, true},
      {"unknown kid refreshes", Duration(), "b", 2, true},
      {"unknown kid right after a fetch does not", 5 * Second, "zzz", 2, false},
      {"unknown kid after the interval does", 6 * Second, "zzz", 3, false},
      {"within the lifetime", 299 * Second, "a", 3, true},
      {"past the lifetime", 2 * Second, "a", 4, true},
  };
  Fixture f;
  // The steps build on each other. The fetches fall at 0, 100, 111 and 412 s: at 105 s the last
  // one is 5 s old, under the 10 s interval, and at 111 s it is 11 s old. At 410 s the set is 299
  // s old and still used; at 412 s it is 301 s old and fetched again.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    f.Advance(s.advance);
    // The source gains "b" only now, so the earlier set lacks it and just a refresh can find it.
    if (std::string_view(s.name) == "unknown kid refreshes") f.source->kids = {"a", "b"};
    auto set = co_await f.cache->Keys(Background(), s.kid);
    // A kid that is still missing is no error: the "zzz" steps get a set without it.
    BRINMOR_CO_ASSERT_OK(set);
    EXPECT_EQ(f.source->fetches, s.want_fetches);
    bool found = s.kid.empty() || std::any_of((*set)->Keys.begin(), (*set)->Keys.end(),
                                              [&](const Key& k) { return k.ID() == s.kid; });
    EXPECT_EQ(found, s.want_found);
    EXPECT_EQ(f.cache->Cached(s.kid) != nullptr, s.want_found);
  }
}

// With a 20 s lifetime and a 1 s interval, the unknown kid at 2 s causes the second fetch. That
// set is 19 s old at 21 s and still served, and 21 s old at 23 s, so it is stale.
BRINMOR_CO_TEST(KeySetCache, SettingsChangeTheLifetimeAndInterval) {
  KeySetCacheOptions options;
  options.TTL = 20 * Second;
  options.MinRefreshInterval = Second;
  Fixture f(options);
  BRINMOR_CO_ASSERT_OK(co_await f.cache->Keys(Background(), "a"));
  f.Advance(2 * Second);
  BRINMOR_CO_ASSERT_OK(co_await f.cache->Keys(Background(), "unknown"));
  EXPECT_EQ(f.source->fetches, 2);
  f.Advance(19 * Second);
  EXPECT_NE(f.cache->Cached("a"), nullptr);
  f.Advance(2 * Second);
  EXPECT_EQ(f.cache->Cached("a"), nullptr);
  BRINMOR_CO_ASSERT_OK(co_await f.cache->Keys(Background(), "a"));
  EXPECT_EQ(f.source->fetches, 3);
}

BRINMOR_CO_TEST(KeySetCache, FailedFetchIsReturnedAndRetried) {
  Fixture f;
  f.source->fail = true;
  auto set = co_await f.cache->Keys(Background(), "a");
  BRINMOR_CO_ASSERT(!set.has_value());
  EXPECT_EQ(set.error().Message(), "issuer is down");
  f.source->fail = false;
  // The clock has not moved since the failure, so a failed fetch must not start the refresh
  // interval.
  set = co_await f.cache->Keys(Background(), "a");
  BRINMOR_CO_ASSERT_OK(set);
  EXPECT_EQ(f.source->fetches, 2);
  // A failure past the lifetime does not leave the stale set in use.
  f.Advance(301 * Second);
  f.source->fail = true;
  EXPECT_FALSE((co_await f.cache->Keys(Background(), "a")).has_value());
  EXPECT_EQ(f.cache->Cached("a"), nullptr);
}

// Parameters are taken by value because the coroutine frame keeps them across its waits. Results
// are appended in the order the callers finish, not the order they were spawned.
asio::awaitable<void> Lookup(std::shared_ptr<KeyProvider> cache, Context ctx, std::shared_ptr<std::vector<Status>> out) {
  auto set = co_await cache->Keys(ctx, "a");
  out->push_back(set ? Ok() : Status(set.error()));
}

BRINMOR_CO_TEST(KeySetCache, ConcurrentCallersShareOneFetch) {
  auto ex = co_await asio::this_coro::executor;
  Fixture f;
  // An expiry at the maximum time point leaves cancel as the only way to release the fetch.
  f.source->gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  TaskGroup tasks(ex);
  auto results = std::make_shared<std::vector<Status>>();
  auto [gone, cancel_gone] = WithCancel(Background());
  for (int i = 0; i < 3; ++i) tasks.Spawn(Lookup(f.cache, Background(), results));
  tasks.Spawn(Lookup(f.cache, gone, results));
  // Let every caller reach its wait, then make one give up and release the fetch.
  for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_EQ(f.source->fetches, 1);
  cancel_gone();
  for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
  // Only the caller that gave up has finished while the gate is shut, so its result is at index 0
  // and the three others follow from index 1.
  BRINMOR_CO_ASSERT(results->size() == 1u);
  EXPECT_EQ((*results)[0].error().Message(), "context canceled");
  f.source->gate->cancel();
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
  BRINMOR_CO_ASSERT(results->size() == 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE((*results)[i].has_value());
  // Still one: the caller that left neither aborted the shared fetch nor caused another.
  EXPECT_EQ(f.source->fetches, 1);
}

// A source for callers on several threads: it counts its fetches and holds each until `open`.
struct GatedSource final : KeySetSource {
  struct State {
    // Atomic, since a fetch runs on a loop's thread while the test reads the count from its own.
    std::atomic<int> fetches = 0;
    brinmor::Event open;
  };
  explicit GatedSource(std::shared_ptr<State> s) : state(std::move(s)) {}
  asio::awaitable<Result<KeySet>> FetchKeySet(Context ctx) override {
    ++state->fetches;
    BRINMOR_CO_TRY(co_await state->open.Wait(ctx));
    KeySet set;
    set.Keys.push_back(NamedKey("a"));
    co_return set;
  }
  std::shared_ptr<State> state;
};

asio::awaitable<void> LookupInto(std::shared_ptr<KeyProvider> cache, Status* out, std::latch* started,
                                 std::shared_ptr<WaitGroup> done) {
  // Counted before Keys is called, so the latch tells that a caller runs, not that it is already
  // waiting.
  started->count_down();
  auto set = co_await cache->Keys(Background(), "a");
  *out = set ? Ok() : Status(set.error());
  // Comes after the result is stored, so whoever sees the group finish can read the slot. Each
  // caller has its own slot and needs no lock.
  done->Done();
}

// The cache serves every event loop: callers on several threads at once share one fetch, and
// each is woken on its own loop.
TEST(KeySetCache, CallersOnSeveralLoopsShareOneFetch) {
  auto source = std::make_shared<GatedSource::State>();
  std::shared_ptr<KeyProvider> cache = NewKeySetCache(std::make_unique<GatedSource>(source), {});
  net::Loops loops(3);
  loops.Start();
  TaskGroup tasks(loops.Get(0));
  constexpr int kCallers = 12;
  // Filled with an error, so a slot that no caller wrote fails the check below.
  std::vector<Status> got(kCallers, Error("not called"));
  std::latch started(kCallers);
  auto done = std::make_shared<WaitGroup>();
  done->Add(kCallers);
  // Spread round the loops: with three of them, callers 0, 3, 6 and 9 land on the first.
  for (int i = 0; i < kCallers; ++i) tasks.Spawn(loops.Get(i % loops.Size()), LookupInto(cache, &got[i], &started, done));
  started.wait();
  // A caller that gets to Keys only after this finds the set cached or joins the fetch, so the
  // count is one either way.
  source->open.Set();
  ASSERT_TRUE(done->WaitBlocking(10 * Second));
  for (const Status& s : got) EXPECT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(source->fetches.load(), 1);
  EXPECT_TRUE(tasks.StopBlocking(5 * Second));
}

}  // namespace
}  // namespace brinmor::platform::jose
