#include "platform/base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/wait_group.h"

namespace brinmor {
namespace BRINMOR_UNITY_ID {

BRINMOR_CO_TEST(BlockingPoolTest, RunsOffTheLoopAndResumesOnIt) {
  BlockingPool pool(2);
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread;
  std::function<Result<std::string>()> work = [&worker_thread]() -> Result<std::string> {
    worker_thread = std::this_thread::get_id();
    return std::string("made");
  };
  Result<std::string> got = co_await pool.Run(Background(), work);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "made");
  EXPECT_NE(worker_thread, loop_thread) << "the work ran on the event loop";
  EXPECT_EQ(std::this_thread::get_id(), loop_thread) << "the coroutine resumed off its own executor";

  std::function<Status()> failing = [] { return Status(Errorf("disk %s", "full")); };
  Status failed = co_await pool.Run(Background(), failing);
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().Message(), "disk full");

  auto [done, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  std::function<Status()> never = [&ran] {
    ran = true;
    return Ok();
  };
  Status refused = co_await pool.Run(done, never);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrCanceled));
  EXPECT_FALSE(ran) << "work with an ended context was started";
}

struct Gate {
  Event Started;
  Event Release;
  std::atomic<bool> Finished{false};
};

asio::awaitable<void> RunAndRecord(BlockingPool* pool, Context ctx, std::function<Result<int>()> work,
                                   std::optional<Result<int>>* out, WaitGroup* ended) {
  out->emplace(co_await pool->Run(ctx, work));
  ended->Done();
}

// The context ends while the work runs and while further work waits for a thread: both waits end
// at once with the context's error, the running work finishes later with its result dropped,
// and the queued work never starts.
BRINMOR_CO_TEST(BlockingPoolTest, AnEndedContextEndsTheWait) {
  auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> queued_ran{false};
  std::optional<Result<int>> running_out, queued_out;
  WaitGroup ended;
  {
    BlockingPool pool(1);
    auto [ctx, cancel] = WithCancel(Background());
    std::function<Result<int>()> blocking = [gate]() -> Result<int> {
      gate->Started.Set();
      gate->Release.WaitBlocking(10 * Second);
      gate->Finished = true;
      return 7;
    };
    std::function<Result<int>()> queued = [&queued_ran]() -> Result<int> {
      queued_ran = true;
      return 8;
    };
    ended.Add(2);
    asio::co_spawn(ex, RunAndRecord(&pool, ctx, blocking, &running_out, &ended), asio::detached);
    asio::co_spawn(ex, RunAndRecord(&pool, ctx, queued, &queued_out, &ended), asio::detached);
    BRINMOR_CO_ASSERT((co_await gate->Started.Wait(Background())).has_value());
    cancel();
    auto [bounded, stop] = WithTimeout(Background(), 5 * Second);
    BRINMOR_CO_ASSERT((co_await ended.Wait(bounded)).has_value());
    EXPECT_FALSE(gate->Finished) << "the wait lasted until the work had finished";
    for (const auto* out : {&running_out, &queued_out}) {
      BRINMOR_CO_ASSERT(out->has_value() && !(*out)->has_value());
      EXPECT_TRUE(Is((*out)->error(), ErrCanceled));
    }
    gate->Release.Set();
  }  // the pool joins its thread: the running work has finished
  EXPECT_TRUE(gate->Finished);
  EXPECT_FALSE(queued_ran) << "work whose waiter had left was started";
}

asio::awaitable<void> RunInGroup(BlockingPool* pool, std::function<Result<int>()> work, std::optional<Result<int>>* out) {
  out->emplace(co_await pool->Run(Background(), work));
}

// A waiter cancelled by its task group, with a context that never ends, leaves as well: its
// queued work is not started.
BRINMOR_CO_TEST(BlockingPoolTest, ACancelledWaiterLeavesItsQueuedWork) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> queued_ran{false};
  std::optional<Result<int>> out;
  {
    BlockingPool pool(1);
    std::function<Result<int>()> blocking = [gate]() -> Result<int> {
      gate->Started.Set();
      gate->Release.WaitBlocking(10 * Second);
      return 7;
    };
    std::function<Result<int>()> queued = [&queued_ran]() -> Result<int> {
      queued_ran = true;
      return 8;
    };
    std::optional<Result<int>> first;
    TaskGroup group(co_await asio::this_coro::executor);
    group.Spawn(RunInGroup(&pool, blocking, &first));
    BRINMOR_CO_ASSERT((co_await gate->Started.Wait(Background())).has_value());
    group.Spawn(RunInGroup(&pool, queued, &out));
    EXPECT_TRUE(co_await group.Stop(5 * Second));
    gate->Release.Set();
    // Work queued after it runs after it, so by now the left work would have run.
    std::function<Status()> later = [] { return Ok(); };
    EXPECT_TRUE((co_await pool.Run(Background(), later)).has_value());
  }
  BRINMOR_CO_ASSERT(out.has_value() && !out->has_value());
  EXPECT_TRUE(Is(out->error(), ErrCanceled));
  EXPECT_FALSE(queued_ran) << "work whose waiter had left was started";
}

// With a bound on queued work, Run beyond it fails at once without queueing; the work already
// queued still runs, and room frees as it starts.
BRINMOR_CO_TEST(BlockingPoolTest, ABoundedQueueRefusesWorkBeyondIt) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran{0};
  TaskGroup group(co_await asio::this_coro::executor);
  BlockingPool pool(1, 2);
  std::function<Result<int>()> blocking = [gate]() -> Result<int> {
    gate->Started.Set();
    gate->Release.WaitBlocking(10 * Second);
    return 1;
  };
  std::function<Result<int>()> counted = [&ran]() -> Result<int> { return ++ran; };
  std::optional<Result<int>> first, second, third;
  group.Spawn(RunInGroup(&pool, blocking, &first));
  BRINMOR_CO_ASSERT((co_await gate->Started.Wait(Background())).has_value());
  group.Spawn(RunInGroup(&pool, counted, &second));
  group.Spawn(RunInGroup(&pool, counted, &third));
  // Both are queued once this coroutine's turn comes again.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Result<int> refused = co_await pool.Run(Background(), counted);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrPoolFull)) << refused.error().Message();
  gate->Release.Set();
  EXPECT_TRUE(co_await group.Wait(5 * Second));
  for (const auto* out : {&first, &second, &third}) BRINMOR_CO_ASSERT(out->has_value() && (*out)->has_value());
  EXPECT_EQ(ran, 2) << "the refused work ran";
  // Room again once the queue has drained.
  Result<int> later = co_await pool.Run(Background(), counted);
  BRINMOR_CO_ASSERT_OK(later);
  EXPECT_EQ(*later, 3);
}

BRINMOR_CO_TEST(BlockingPoolTest, DefaultPool) {
  int seen = 0;
  auto count = [&seen]() -> Result<int> { return ++seen; };
  Result<int> got = co_await RunBlocking(Background(), count);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, 1);
}

}  // namespace
}  // namespace brinmor
