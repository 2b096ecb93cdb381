#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/wait_group.h"

namespace brinmor {
namespace BRINMOR_UNITY_ID {

// Lets every coroutine already posted to this executor run to its next suspension.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<void> AwaitEvent(const Event* event, Context ctx, std::optional<Status>* out, WaitGroup* ended) {
  out->emplace(co_await event->Wait(ctx));
  ended->Done();
}

// Waiters that are already parked and waiters that come after the event is set both end; the
// event is set from a thread that runs no event loop.
BRINMOR_CO_TEST(EventTest, SetWakesParkedAndLaterWaiters) {
  auto ex = co_await asio::this_coro::executor;
  Event event;
  std::vector<std::optional<Status>> early(3);
  WaitGroup ended;
  for (auto& out : early) {
    ended.Add();
    asio::co_spawn(ex, AwaitEvent(&event, Background(), &out, &ended), asio::detached);
  }
  co_await Yield();
  for (const auto& out : early) EXPECT_FALSE(out.has_value()) << "a wait ended before the event was set";
  std::thread setter([&event] { event.Set(); });
  Status s = co_await event.Wait(Background());
  setter.join();
  EXPECT_TRUE(s.has_value());
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  BRINMOR_CO_ASSERT((co_await ended.Wait(ctx)).has_value());  // every parked wait ended
  for (const auto& out : early) EXPECT_TRUE(out.has_value() && out->has_value());
  EXPECT_TRUE(event.IsSet());
  event.Set();  // a second Set changes nothing
  EXPECT_TRUE((co_await event.Wait(Background())).has_value());
}

asio::awaitable<Status> WaitWithTimeout(const Event* event, Duration timeout) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  co_return co_await event->Wait(ctx);
}

asio::awaitable<Status> WaitCancelled(const Event* event) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  Status s = co_await event->Wait(ctx);
  canceller.join();
  co_return s;
}

asio::awaitable<Status> WaitOnDestroyedEvent() {
  auto event = std::make_unique<Event>();
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
  auto wait = event->Wait(ctx);
  event.reset();  // the wait keeps what it needs
  co_return co_await std::move(wait);
}

TEST(EventTest, ContextEndsTheWaitFirst) {
  Event never;
  struct Case {
    const char* Name;
    Status Got;
    const Sentinel& Want;
  };
  const Case cases[] = {
      {"deadline", testing::RunCoroutine(WaitWithTimeout(&never, 20 * Millisecond)), ErrDeadlineExceeded},
      {"cancelled from another thread", testing::RunCoroutine(WaitCancelled(&never)), ErrCanceled},
      {"event destroyed while awaited", testing::RunCoroutine(WaitOnDestroyedEvent()), ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Got.has_value());
    EXPECT_TRUE(Is(c.Got.error(), c.Want)) << c.Got.error().Message();
  }
  EXPECT_FALSE(never.IsSet());

  // Once set, a wait succeeds even with a context that has ended.
  Event set;
  set.Set();
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(testing::RunCoroutine(set.Wait(done)).has_value());
}

TEST(EventTest, BlockingWait) {
  Event event;
  EXPECT_FALSE(event.WaitBlocking(10 * Millisecond));
  std::thread setter([&event] { event.Set(); });
  EXPECT_TRUE(event.WaitBlocking(10 * Second));
  setter.join();
}

asio::awaitable<void> ParkOn(const Event* event, Context ctx) { (void)co_await event->Wait(ctx); }

// A loop destroyed while tasks wait on an event takes their waits with it: setting the event or
// ending the waits' context afterwards, from another thread, posts nothing into the freed loop.
TEST(EventTest, WaitsOfALoopThatIsGoneAreForgotten) {
  Event event;
  auto [ctx, cancel] = WithCancel(Background());
  {
    asio::io_context loop(1);
    asio::co_spawn(loop, ParkOn(&event, Background()), asio::detached);
    asio::co_spawn(loop, ParkOn(&event, ctx), asio::detached);
    loop.poll();
    ASSERT_FALSE(loop.stopped()) << "the waits did not park";
  }
  std::thread other([&event, cancel = cancel] {
    cancel();
    event.Set();
  });
  other.join();
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(testing::RunCoroutine(event.Wait(Background())).has_value());
}

BRINMOR_CO_TEST(WaitGroupTest, WaitsForTheCountToReachZero) {
  WaitGroup wg;
  EXPECT_TRUE((co_await wg.Wait(Background())).has_value()) << "a wait on a zero count ends at once";
  wg.Add(2);
  std::thread worker([&wg] {
    wg.Done();
    wg.Done();
  });
  Status s = co_await wg.Wait(Background());
  worker.join();
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(wg.Count(), 0);

  // The count rises again: a new wait waits for the new work, not for the earlier zero.
  wg.Add();
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
  s = co_await wg.Wait(ctx);
  BRINMOR_CO_ASSERT(!s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(wg.WaitBlocking(Millisecond));
  wg.Done();
  EXPECT_TRUE((co_await wg.Wait(Background())).has_value());
  EXPECT_TRUE(wg.WaitBlocking(Millisecond));
}

TEST(WaitGroupTest, MoreDoneThanAddAborts) {
  WaitGroup wg;
  wg.Add();
  wg.Done();
  EXPECT_DEATH(wg.Done(), "without a matching Add");
}

// Parks where only the group's asio cancellation could end the wait, and that is switched off:
// it ends when `release` is set.
asio::awaitable<void> IgnoreCancellation(const Event* release) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  (void)co_await release->Wait(Background());
}

BRINMOR_CO_TEST(TaskGroupTest, WaitReportsTasksThatOutliveTheBudget) {
  auto ex = co_await asio::this_coro::executor;
  Event release;
  TaskGroup group(ex);
  group.Spawn(IgnoreCancellation(&release));
  EXPECT_FALSE(co_await group.Stop(30 * Millisecond)) << "a task that still runs was reported as ended";
  EXPECT_EQ(group.Running(), 1u);
  release.Set();
  EXPECT_TRUE(co_await group.Wait(5 * Second));
  EXPECT_EQ(group.Running(), 0u);
}

asio::awaitable<void> WaitForRelease(const Event* release) { (void)co_await release->Wait(Background()); }

// A task spawned after Cancel starts cancelled; tasks on an io_context run by another thread end
// there, and the group's wait on this thread sees it.
asio::awaitable<void> SpawnAfterCancel(asio::any_io_executor other) {
  Event never;
  TaskGroup group(other);
  group.Spawn(WaitForRelease(&never));
  group.Cancel();
  group.Spawn(WaitForRelease(&never));
  EXPECT_TRUE(co_await group.Wait(5 * Second));
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.Ctx().Done());
}

TEST(TaskGroupTest, CancelReachesTasksOnTheirOwnExecutor) {
  asio::io_context other(1);
  auto work = asio::make_work_guard(other);
  std::thread runner([&other] { other.run(); });
  testing::RunCoroutine(SpawnAfterCancel(other.get_executor()));
  work.reset();
  runner.join();
}

// Records the thread the task runs on.
asio::awaitable<void> NoteThread(std::thread::id* out) {
  *out = std::this_thread::get_id();
  co_return;
}

// A task given its own executor runs there, and the group waits for it and cancels it as any.
asio::awaitable<void> SpawnElsewhere(asio::any_io_executor other, std::thread::id other_thread) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup group(ex);
  std::thread::id ran;
  group.Spawn(other, NoteThread(&ran));
  EXPECT_TRUE(co_await group.Wait(5 * Second));
  EXPECT_EQ(ran, other_thread);
  Event never;
  group.Spawn(other, WaitForRelease(&never));
  EXPECT_TRUE(co_await group.Stop(5 * Second));
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupTest, SpawnOnAnotherExecutor) {
  asio::io_context other(1);
  auto work = asio::make_work_guard(other);
  std::thread runner([&other] { other.run(); });
  testing::RunCoroutine(SpawnElsewhere(other.get_executor(), runner.get_id()));
  work.reset();
  runner.join();
}

TEST(TaskGroupTest, StopBlockingFromAThreadThatRunsNoTask) {
  asio::io_context other(1);
  auto work = asio::make_work_guard(other);
  std::thread runner([&other] { other.run(); });
  Event never;
  {
    TaskGroup group(other.get_executor());
    group.Spawn(WaitForRelease(&never));
    group.Spawn(WaitForRelease(&never));
    EXPECT_TRUE(group.StopBlocking(5 * Second));
    EXPECT_EQ(group.Running(), 0u);
  }
  work.reset();
  runner.join();
}

// A loop destroyed while tasks of a group wait there takes the tasks with it: the group forgets
// them, so a later Cancel posts nothing into the freed loop and a Stop has nothing to wait for.
TEST(TaskGroupTest, TasksOfALoopThatIsGoneAreForgotten) {
  struct Case {
    const char* Name;
    bool GroupOnTheLoop;
  };
  const Case cases[] = {{"the group's own loop", true}, {"a loop the tasks were given", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    asio::io_context home(1);
    Event never;
    std::optional<TaskGroup> group;
    {
      asio::io_context loop(1);
      group.emplace(c.GroupOnTheLoop ? loop.get_executor() : home.get_executor());
      group->Spawn(loop.get_executor(), WaitForRelease(&never));
      group->Spawn(loop.get_executor(), WaitForRelease(&never));
      loop.poll();
      ASSERT_FALSE(loop.stopped()) << "the tasks did not park";
      ASSERT_EQ(group->Running(), 2u);
    }
    EXPECT_EQ(group->Running(), 0u);
    bool stopped = false;
    std::thread other([&group, &stopped] { stopped = group->StopBlocking(5 * Second); });
    other.join();
    EXPECT_TRUE(stopped);
  }
}

}  // namespace
}  // namespace brinmor
