/*
 * Exercises the retry loop with a watch that counts its runs and cancels its own context on a
 * chosen one, and the removal routine with a consumer that takes a set number of events. Small
 * coroutines set up the context and queue and hand back counts or collected ids, which the test
 * bodies compare.
 */
#include "agent/discovery/session.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "platform/base/task_group.h"
#include "platform/base/testing/run.h"

namespace brinmor::agent::discovery {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

// Shared by pointer between the scenario and its watch, so it has to outlive the loop.
struct Runs {
  int Count = 0;
  int CancelAt = 0;  // the run that ends the context
  CancelFunc Cancel;
  std::vector<TimePoint> Started;
};

asio::awaitable<void> CountRun(Runs* runs, Context ctx) {
  runs->Started.push_back(Clock::now());
  // The count rises before the comparison: with CancelAt 3 the third run cancels, while a CancelAt
  // left at 0 matches no run.
  if (++runs->Count == runs->CancelAt) runs->Cancel();
  EXPECT_EQ(ctx.Done(), runs->Count == runs->CancelAt) << "the watch is given the context";
  co_return;
}

asio::awaitable<int> RunUntil(int cancel_at, Duration interval) {
  Runs runs;
  auto [ctx, cancel] = WithCancel(Background());
  runs.CancelAt = cancel_at;
  runs.Cancel = cancel;
  // The lambda only returns CountRun's awaitable; pointer and context are copied into that
  // coroutine's frame, so nothing reads the capture later.
  WatchFunc watch = [&runs](Context c) { return CountRun(&runs, c); };
  co_await RunSessionWithRetry(ctx, interval, watch);
  co_return runs.Count;
}

TEST(RunSessionWithRetryTest, RunsAgainAfterEachPauseUntilTheContextEnds) {
  EXPECT_EQ(RunCoroutine(RunUntil(3, 5 * Millisecond)), 3);
  EXPECT_EQ(RunCoroutine(RunUntil(1, 5 * Millisecond)), 1) << "no run after the context ended";
}

asio::awaitable<void> ZeroIntervalWaitsTenSeconds(Runs* runs) {
  auto [ctx, cancel] = WithCancel(Background());
  // Two runs are the fewest that give a gap between starts to measure.
  runs->CancelAt = 2;
  runs->Cancel = cancel;
  WatchFunc watch = [runs](Context c) { return CountRun(runs, c); };
  co_await RunSessionWithRetry(ctx, Duration{}, watch);
}

TEST(RunSessionWithRetryTest, AZeroIntervalPausesTenSeconds) {
  Runs runs;
  RunCoroutine(ZeroIntervalWaitsTenSeconds(&runs), 30 * Second);
  // Must be an ASSERT, since the next line indexes the second element.
  ASSERT_EQ(runs.Started.size(), 2u);
  EXPECT_GE(runs.Started[1] - runs.Started[0], std::chrono::seconds(10));
}

// Receives on Background, so cancelling the sender's context does not stop it; a failed receive
// returns without calling then.
asio::awaitable<void> Take(common::pubsub::Chan<TunnelEvent> events, int n, CancelFunc then,
                           std::vector<std::string>* got) {
  for (int i = 0; i < n; ++i) {
    Result<TunnelEvent> e = co_await events.Receive(Background());
    if (!e) co_return;
    EXPECT_EQ(e->Action, TunnelAction::kRemove);
    EXPECT_FALSE(e->Config);
    got->push_back(e->SourceID);
  }
  if (then) then();
}

struct RemoveResult {
  std::map<std::string, int> Known;
  std::vector<std::string> Sent;
};

// Outside the coroutine: g++ 12 mishandles braced lists of literals inside one.
std::map<std::string, int> FourKnown() { return {{"tcp/a", 1}, {"tcp/b", 2}, {"tcp/c", 3}, {"tcp/d", 4}}; }
// "tcp/x" is present but not known, so it must cause neither an event nor a new entry in the map.
std::set<std::string> PresentNow() { return {"tcp/b", "tcp/x"}; }

asio::awaitable<RemoveResult> RemoveWithConsumer(int take, bool cancel_after) {
  // With capacity 0 a send completes only when it is taken. That is what leaves the second remove
  // waiting when the consumer stops after one.
  auto events = common::pubsub::Chan<TunnelEvent>::Make(0);
  auto [ctx, cancel] = WithCancel(Background());
  RemoveResult r;
  TaskGroup group(co_await asio::this_coro::executor);
  // The consumer has to be spawned before RemoveAbsent is awaited, or the first send would have
  // nobody to take it.
  group.Spawn(Take(events, take, cancel_after ? cancel : CancelFunc{}, &r.Sent));
  std::map<std::string, int> known = FourKnown();
  std::set<std::string> present = PresentNow();
  r.Known = co_await RemoveAbsent(ctx, known, present, events);
  // The consumer writes into r.Sent, so the group is stopped before r is returned.
  co_await group.Stop(Second);
  cancel();
  co_return r;
}

TEST(RemoveAbsentTest, SendsARemoveForEachAbsentIdAndForgetsIt) {
  RemoveResult all = RunCoroutine(RemoveWithConsumer(3, false));
  // The order is fixed because std::map iterates by key.
  EXPECT_EQ(all.Sent, (std::vector<std::string>{"tcp/a", "tcp/c", "tcp/d"}));
  EXPECT_EQ(all.Known, (std::map<std::string, int>{{"tcp/b", 2}}));

  // The context ends while the second remove waits: only the first is forgotten.
  RemoveResult cut = RunCoroutine(RemoveWithConsumer(1, true));
  EXPECT_EQ(cut.Sent, (std::vector<std::string>{"tcp/a"}));
  EXPECT_EQ(cut.Known, (std::map<std::string, int>{{"tcp/b", 2}, {"tcp/c", 3}, {"tcp/d", 4}}));
}

}  // namespace
}  // namespace brinmor::agent::discovery
