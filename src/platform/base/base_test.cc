#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <latch>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/defer.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/base/strings.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"

namespace brinmor {
namespace BRINMOR_UNITY_ID {

inline constexpr Sentinel ErrTest{"test sentinel"};

struct PermanentError : ErrorDetail {
  explicit PermanentError(std::string why) : Why(std::move(why)) {}
  std::string Message() const override { return "permanent: " + Why; }
  std::string Why;
};

TEST(ErrorTest, WrappedAndJoinedErrorsAreFoundByIsAndAs) {
  Error typed = Error::Make<PermanentError>("disk full");
  Error wrapped = Errorf("failed to write %s: %w", "a.txt", typed);
  Error joined = Join({Errorf("first: %w", ErrTest), Error(), wrapped});

  EXPECT_EQ(wrapped.Message(), "failed to write a.txt: permanent: disk full");
  EXPECT_EQ(joined.Message(), "first: test sentinel\nfailed to write a.txt: permanent: disk full");
  EXPECT_TRUE(Is(joined, ErrTest));
  EXPECT_TRUE(Is(joined, typed));
  EXPECT_FALSE(Is(wrapped, ErrTest));
  ASSERT_NE(joined.As<PermanentError>(), nullptr);
  EXPECT_EQ(joined.As<PermanentError>()->Why, "disk full");
  EXPECT_EQ(Errorf("no cause: %v", typed).As<PermanentError>(), nullptr);
  EXPECT_FALSE(Join({Error(), Error()}));
  // A sentinel with the same text is still a different error.
  static constexpr Sentinel kOther{"test sentinel"};
  EXPECT_FALSE(Is(joined, kOther));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  BRINMOR_TRY_ASSIGN(int h, Half(v));
  BRINMOR_TRY_ASSIGN(h, Half(h));
  return h;
}

Status CheckAll(std::vector<int> vs) {
  for (int v : vs) BRINMOR_TRY(Half(v));
  return Join({});
}

TEST(ResultTest, PropagationMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_TRUE(CheckAll({2, 4}).has_value());
  EXPECT_EQ(CheckAll({2, 5}).Err().Message(), "odd value 5");
  Status from_empty = Error();
  EXPECT_TRUE(from_empty.has_value());
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b"};
  std::map<std::string, int> m{{"x", 1}, {"y", 2}};
  const Case cases[] = {
      {Sprintf("%s=%d", "k", 42), "k=42"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", m), "map[x:1 y:2]"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042"},
      {Sprintf("%12d|%.10f", 7, 0.5), "           7|0.5000000000"},
      {Sprintf("%.2f %v %v", 3.14159, 2.5, 1e6), "3.14 2.5 1e+06"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%e %E %F", 1234.5678, 1234.5678, 2.5), "1.234568e+03 1.234568E+03 2.500000"},
      {Sprintf("%.3g %.3G %G %+.1f", 1234.5678, 1234.5678, 1e-7, 2.0), "1.23e+03 1.23E+03 1E-07 +2.0"},
      {Sprintf("%v", 90 * Second), "1m30s"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Error(ErrTest)), "test sentinel"},
      {Sprintf("%T", 1), "int"},
      {Sprintf("%d", RuntimeFormat{"%d %d"}.Text.size()), "5"},
      {Sprintf(RuntimeFormat{"%d %d"}, 1), "1 %!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The strict UTF-8 test matches what the JSON writer accepts, and a cut never splits a
// sequence (half a sequence is invalid text again).
TEST(StringsTest, Utf8AndCuts) {
  struct Valid {
    const char* Text;
    bool Ok;
  };
  const Valid texts[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true},  // e acute, euro, emoji, U+10FFFF
      {"\xff", false},
      {"\x80", false},              // a lone continuation byte
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong in three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\xe2\x28\xa1", false},      // a bad continuation
  };
  for (const Valid& t : texts) EXPECT_EQ(IsValidUtf8(t.Text), t.Ok) << Quote(t.Text);

  struct Cut {
    std::string Text;
    size_t Max;
    std::string Want;
  };
  const Cut cuts[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd... (6 bytes)"},
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9... (4 bytes)"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac... (6 bytes)"},
      {"\xe2\x82\xac", 2, "... (3 bytes)"},
  };
  for (const Cut& c : cuts) {
    EXPECT_EQ(CutText(c.Text, c.Max), c.Want) << Quote(c.Text) << " " << c.Max;
    EXPECT_TRUE(IsValidUtf8(CutText(c.Text, c.Max)));
  }
}

TEST(DurationTest, TextAndBareNumbers) {
  struct Case {
    const char* Text;
    int64_t Ns;
    const char* Printed;
  };
  const Case cases[] = {
      {"1h30m", (90 * Minute).Nanoseconds(), "1h30m0s"},
      {"90s", (90 * Second).Nanoseconds(), "1m30s"},
      {"1.5s", (1500 * Millisecond).Nanoseconds(), "1.5s"},
      {"250ms", (250 * Millisecond).Nanoseconds(), "250ms"},
      {"-2m", (-2 * Minute).Nanoseconds(), "-2m0s"},
      {"1us", 1000, "1µs"},
      {"1µs", 1000, "1µs"},
      {"15ns", 15, "15ns"},
      {"0", 0, "0s"},
      {"2h45m10.5s", (2 * Hour + 45 * Minute + 10500 * Millisecond).Nanoseconds(), "2h45m10.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto d = ParseDuration(c.Text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->Nanoseconds(), c.Ns);
    EXPECT_EQ(d->String(), c.Printed);
  }
  for (const char* bad : {"", "90", "1x", "s", "1.s.", "--1s", "9999999999999999999h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).has_value());
  }
  EXPECT_EQ(ParseDuration("90").error().Message(), "time: missing unit in duration \"90\"");
  EXPECT_EQ(Duration(90).String(), "90ns");  // a bare number counts nanoseconds
}

TEST(ContextTest, CancelDeadlineAndValues) {
  static constexpr ContextKey<std::string> kName{"name"};
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeout(WithValue(parent, kName, std::string("v")), Hour);
  int called = 0;
  auto reg = child.OnDone([&] { ++called; });
  EXPECT_FALSE(child.Err());
  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "v");
  EXPECT_EQ(parent.Value(kName), nullptr);

  cancel_parent();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_EQ(called, 1);
  cancel_child();
  EXPECT_EQ(called, 1);

  // A callback registered after the end runs at once; a released one never runs.
  int late = 0;
  auto reg2 = child.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  auto [c3, cancel3] = WithCancel(Background());
  auto reg3 = c3.OnDone([&] { ++late; });
  reg3.Release();
  cancel3();
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(Background().Done());

  // A child keeps the earlier of its own deadline and its parent's.
  auto [soon, cancel_soon] = WithTimeout(Background(), Hour);
  auto [later, cancel_later] = WithTimeout(soon, 2 * Hour);
  auto [sooner, cancel_sooner] = WithTimeout(soon, Minute);
  ASSERT_TRUE(soon.Deadline() && later.Deadline() && sooner.Deadline());
  EXPECT_EQ(*later.Deadline(), *soon.Deadline());
  EXPECT_LT(*sooner.Deadline(), *soon.Deadline());
  EXPECT_FALSE(WithCancel(Background()).first.Deadline().has_value());
}

asio::awaitable<Status> SleepLong(Context ctx) { co_return co_await Sleep(ctx, Hour); }

// The deadline thread waits for the earliest deadline while cancellations on this thread
// remove deadlines, the one it waits for among them; a new earliest deadline wakes it. Under
// AddressSanitizer a wait that still refers to a removed deadline is a use after free.
TEST(ContextTest, DeadlinesCancelledWhileTheTimerThreadWaits) {
  for (int i = 0; i < 3000; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), Hour + i * Millisecond);
    cancel();
    ASSERT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
  // The thread still fires deadlines afterwards.
  auto [ctx, cancel] = WithTimeout(Background(), Millisecond);
  Status s = testing::RunCoroutine(SleepLong(ctx), 5 * Second);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
}

// The timer thread sleeps until the earliest deadline: a later one added meanwhile leaves it asleep,
// an earlier one wakes it, so a short time-out fires on time behind a long one.
TEST(ContextTest, AnEarlierDeadlineWakesTheTimerThread) {
  {
    // Start the thread and see it fire once, so that it is running before the long deadlines.
    auto [warm, cancel_warm] = WithTimeout(Background(), Millisecond);
    ASSERT_FALSE(testing::RunCoroutine(SleepLong(warm), 5 * Second).has_value());
  }
  auto [later, cancel_later] = WithTimeout(Background(), Hour);
  auto [latest, cancel_latest] = WithTimeout(Background(), 2 * Hour);
  // Nothing can be awaited here: give the thread time to go to sleep on the hour. The test
  // cannot fail by this sleep being short, only miss the fault it looks for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [ctx, cancel] = WithTimeout(Background(), Millisecond);
  Status s = testing::RunCoroutine(SleepLong(ctx), 5 * Second);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(later.Done());
  cancel_latest();
  cancel_later();
}

// A registration released while its callback runs on the cancelling thread returns only once the
// callback has, so the callback never touches what its owner frees next; a registration released
// before its turn is never called.
TEST(ContextTest, ReleaseWaitsForARunningCallbackAndDropsAPendingOne) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false}, releasing{false}, finished{false};
  Context::Registration running = ctx.OnDone([&] {
    entered = true;
    while (!releasing) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give an early return its chance
    finished = true;
  });
  bool second_called = false;
  Context::Registration second;
  Context::Registration first_of_two;
  {
    auto [other, cancel_other] = WithCancel(Background());
    first_of_two = other.OnDone([&] { second.Release(); });
    second = other.OnDone([&] { second_called = true; });
    cancel_other();
  }
  EXPECT_FALSE(second_called);

  std::thread canceller([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  releasing = true;
  running.Release();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, DeadlineEndsAWaitingCoroutine) {
  auto [ctx, cancel] = WithTimeout(Background(), 30 * Millisecond);
  Status s = testing::RunCoroutine(SleepLong(ctx), 5 * Second);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  EXPECT_EQ(s.error().Message(), "context deadline exceeded");
  ASSERT_TRUE(ctx.Deadline().has_value());
}

// Sleeps until its context ends, counting the end in `ended`; sets `over`, when given, once it
// is over.
asio::awaitable<void> Forever(Context ctx, int* ended, Event* over = nullptr) {
  Status s = co_await Sleep(ctx, Hour);
  if (!s) ++*ended;
  if (over != nullptr) over->Set();
}

asio::awaitable<void> ForeverIgnoringContext(int* ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) ++*ended;
}

asio::awaitable<bool> StartAndStop(int* ended) {
  TaskGroup group(co_await asio::this_coro::executor);
  group.Spawn(Forever(group.Ctx(), ended));
  group.Spawn(ForeverIgnoringContext(ended));  // ended by the asio cancellation alone
  EXPECT_EQ(group.Running(), 2u);
  co_return co_await group.Stop(5 * Second);
}

TEST(TaskGroupTest, StopCancelsAndWaits) {
  int ended = 0;
  EXPECT_TRUE(testing::RunCoroutine(StartAndStop(&ended)));
  EXPECT_EQ(ended, 2);
}

asio::awaitable<void> DropGroupWhileRunning(int* ended) {
  Event over;
  {
    TaskGroup group(co_await asio::this_coro::executor);
    group.Spawn(Forever(group.Ctx(), ended, &over));
  }
  // The group is gone; its task was cancelled and must still end cleanly.
  BRINMOR_CO_ASSERT_OK(co_await over.Wait(Background()));
}

TEST(TaskGroupTest, DestroyedGroupCancelsItsTasks) {
  int ended = 0;
  testing::RunCoroutine(DropGroupWhileRunning(&ended));
  EXPECT_EQ(ended, 1);
}

// What a task awaits once it has been cancelled: each must give its error or value back.
enum class LaterAwait { kCoroutine, kTimer, kSleep };

asio::awaitable<int> Seven() { co_return 7; }

// Parks on a timer that only the task's cancellation ends, then awaits once more and records
// what that await gave.
asio::awaitable<void> AwaitAfterCancel(LaterAwait later, std::string* got) {
  asio::steady_timer park(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await park.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec != asio::error::operation_aborted) co_return;
  switch (later) {
    case LaterAwait::kCoroutine:
      *got = std::to_string(co_await Seven());
      break;
    case LaterAwait::kTimer: {
      asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::nanoseconds(0));
      co_await now.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      *got = ec ? ec.message() : "expired";
      break;
    }
    case LaterAwait::kSleep: {
      Status s = co_await Sleep(Background(), Duration());
      *got = s ? "slept" : s.error().Message();
      break;
    }
  }
}

asio::awaitable<void> CancelThenAwait(LaterAwait later, std::string* got) {
  TaskGroup group(co_await asio::this_coro::executor);
  group.Spawn(AwaitAfterCancel(later, got));
  EXPECT_TRUE(co_await group.Stop(5 * Second));
}

TEST(TaskGroupTest, AwaitsAfterCancellationReturnInsteadOfThrowing) {
  struct Case {
    const char* Name;
    LaterAwait Later;
    std::string Want;
  };
  const Case cases[] = {
      {"a coroutine", LaterAwait::kCoroutine, "7"},
      {"an asio operation", LaterAwait::kTimer, "expired"},
      {"one of ours", LaterAwait::kSleep, "slept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string got = "never got there";
    testing::RunCoroutine(CancelThenAwait(c.Later, &got));
    EXPECT_EQ(got, c.Want);
  }
}

// Returns without ever suspending, once `go` lets it: by then its cancellation has been emitted
// on another thread of the pool.
asio::awaitable<void> ReturnWhenLetGo(std::latch* started, std::latch* go) {
  started->count_down();
  go->wait();
  co_return;
}

// A task on a pool that returns after its cancellation without having suspended once: co_spawn's
// own closing await must not throw (it used to end the process from the pool's thread).
TEST(TaskGroupTest, ATaskThatNeverSuspendedEndsCleanlyAfterItsCancellation) {
  asio::thread_pool pool(2);
  std::latch started(1), go(1);
  TaskGroup group(pool.get_executor());
  group.Spawn(ReturnWhenLetGo(&started, &go));
  started.wait();
  // One thread runs the task, so the other runs the cancellation and then this post, in order.
  group.Cancel();
  asio::post(pool, [&go] { go.count_down(); });
  EXPECT_TRUE(group.StopBlocking(10 * Second));
  pool.join();
}

TEST(DeferTest, RunsUnlessDismissed) {
  int n = 0;
  {
    Defer a([&] { ++n; });
    Defer b([&] { n += 10; });
    b.Dismiss();
  }
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace brinmor

namespace brinmor {
namespace BRINMOR_UNITY_ID {

TEST(StringsTest, AsciiHelpers) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));  // no folding outside ASCII
  EXPECT_EQ(ToLower("X-Request-ID"), "x-request-id");
  EXPECT_EQ(ToUpper("log.level"), "LOG.LEVEL");
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t"), "");
  EXPECT_EQ(Trim("\t x\t", " \t"), "x");
  std::string s;
  for (uint32_t r : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u, 0x110000u}) AppendUtf8(s, r);
  EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brinmor
