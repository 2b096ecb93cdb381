/*
 * Checks DependencyState with small tunnel events: the aggregate computed from the dependency map,
 * the announcements of its changes, the waits, and the closing of its channels. Changes enter by
 * direct calls (Add, Set, Remove), which assess the aggregate before they return, or through an
 * event channel that the tracker's background tasks read. Results are observed through the
 * getters, the change channels or the waits. The coroutine tests run helper tasks beside a wait to
 * end it; the last test instead drives a thread pool from a plain thread so that updates overlap.
 */
#include "common/pubsub/dependency_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::common::pubsub {
namespace BRINMOR_UNITY_ID {

using testing::RunCoroutine;
using ::testing::ElementsAre;
using ::testing::Pair;

// The member State hides the alias of the same name inside this struct, which is why both members
// are spelled std::string.
struct TunnelEvent {
  std::string Id;
  std::string State;
};

using Tracker = DependencyState<TunnelEvent>;

const IDStateFunc<TunnelEvent> kIDState = [](const TunnelEvent& e) { return std::make_pair(e.Id, e.State); };

// The state every tracker here wants; any other string, such as kClosed, counts as not met.
const State kConnected = "connected";
const State kClosed = "closed";
const State kMet(kDependenciesMet);
const State kNotMet(kDependenciesNotMet);
const State kUnknown(kDependenciesUnknown);

using ::brinmor::testing::Bounded;

// Waits that must end on a change get a time limit beyond the test's own, so that one which only
// ends with its limit fails the test instead of passing late.
constexpr Duration kTestLimit = 10 * Second;
constexpr Duration kLongerThanTheTest = 60 * Second;

// Shared rather than unique, so that a helper coroutine can hold the tracker for as long as it
// runs.
std::shared_ptr<Tracker> NewTracker(asio::any_io_executor executor) {
  return NewDependencyState<TunnelEvent>(std::move(executor), kIDState, kConnected);
}

BRINMOR_CO_TEST(DependencyStateTest, AnnouncesEveryChangeOfTheAggregateOnce) {
  std::shared_ptr<Tracker> tracker = NewTracker(co_await asio::this_coro::executor);
  EXPECT_EQ(tracker->CurrentState(), kUnknown);
  // Subscribed before the first Add, since the channel carries only changes made after this call.
  common::pubsub::Chan<State> changes = tracker->Chan(Bounded(30 * Second));

  std::vector<TunnelEvent> a_connected{{"a", kConnected}};
  co_await tracker->Add(Bounded(30 * Second), a_connected);
  Result<State> first = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_EQ(first.value_or(""), kMet) << "the first announcement; a new tracker announces nothing";
  EXPECT_EQ(tracker->CurrentState(), kMet);

  co_await tracker->Set(Bounded(30 * Second), "a", kConnected);  // unchanged: announces nothing
  co_await tracker->Set(Bounded(30 * Second), "a", kClosed);
  // Had the unchanged Set announced anything, a second kMet would arrive here ahead of kNotMet.
  Result<State> second = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_EQ(second.value_or(""), kNotMet);

  std::vector<TunnelEvent> a_gone{{"a", "whatever"}};  // the state of a removal is ignored
  co_await tracker->Remove(Bounded(30 * Second), a_gone);
  Result<State> third = co_await changes.Receive(Bounded(30 * Second));
  // Removing the only entry leaves an empty map, which counts as unknown rather than as met.
  EXPECT_EQ(third.value_or(""), kUnknown);
  EXPECT_TRUE(tracker->GetDependencyStates().empty());
  EXPECT_FALSE(changes.TryReceive().has_value());
}

BRINMOR_CO_TEST(DependencyStateTest, AggregateFollowsTheDependencyMap) {
  std::shared_ptr<Tracker> tracker = NewTracker(co_await asio::this_coro::executor);
  std::vector<TunnelEvent> both{{"a", kConnected}, {"b", kClosed}};
  co_await tracker->Add(Bounded(30 * Second), both);
  EXPECT_EQ(tracker->CurrentState(), kNotMet);
  EXPECT_TRUE(tracker->IsDependencyMet("a"));
  EXPECT_FALSE(tracker->IsDependencyMet("b"));
  EXPECT_FALSE(tracker->IsDependencyMet("never-added"));
  co_await tracker->Set(Bounded(30 * Second), "b", kConnected);
  EXPECT_EQ(tracker->CurrentState(), kMet);
  co_await tracker->Set(Bounded(30 * Second), "c", kClosed);  // Set registers a missing identifier
  EXPECT_EQ(tracker->CurrentState(), kNotMet);
  // The map is ordered by identifier, so the expected pairs can be listed in a fixed order.
  EXPECT_THAT(tracker->GetDependencyStates(),
              ElementsAre(Pair("a", kConnected), Pair("b", kConnected), Pair("c", kClosed)));
}

BRINMOR_CO_TEST(DependencyStateTest, EventsUpdateOnlyRegisteredDependencies) {
  auto executor = co_await asio::this_coro::executor;
  common::pubsub::Chan<common::pubsub::Event> events = common::pubsub::Chan<common::pubsub::Event>::Make(8);
  auto [tracker, changes] = NewDependencyState<TunnelEvent>(Bounded(30 * Second), executor, kIDState, kConnected, events);
  // Registration has to come first: an event about an identifier missing from the map is
  // discarded, not kept for later.
  std::vector<TunnelEvent> a_closed{{"a", kClosed}};
  co_await tracker->Add(Bounded(30 * Second), a_closed);
  Result<State> first = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_EQ(first.value_or(""), kNotMet);

  events.TrySend(common::pubsub::Event(TunnelEvent{"b", kConnected}));  // never added: ignored
  events.TrySend(common::pubsub::Event(std::string("not a tunnel event")));
  events.TrySend(common::pubsub::Event(TunnelEvent{"a", kConnected}));
  // The events are handled in the order sent, so once the third has turned the aggregate to met,
  // the two before it have been dealt with. That makes the check of the map below conclusive: b
  // would already be in it.
  Result<State> second = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_EQ(second.value_or(""), kMet);
  EXPECT_THAT(tracker->GetDependencyStates(), ElementsAre(Pair("a", kConnected)));
}

// The helpers below act once the test's wait has begun: the test sets `waiting` just before it
// calls the wait, which subscribes before it first parks, and a wait on the event resumes only
// after the test's coroutine has parked.
asio::awaitable<void> SetLater(std::shared_ptr<Tracker> tracker, std::string id, State state, const brinmor::Event* waiting) {
  // The event belongs to the test's block and is used only up to here; the wait it guards can end
  // only through the step that follows, so the block is still alive.
  BRINMOR_CO_ASSERT_OK(co_await waiting->Wait(Bounded(30 * Second)));
  co_await tracker->Set(Bounded(30 * Second), id, state);
}

asio::awaitable<void> CancelLater(CancelFunc cancel, const brinmor::Event* waiting) {
  BRINMOR_CO_ASSERT_OK(co_await waiting->Wait(Bounded(30 * Second)));
  cancel();
}

BRINMOR_CO_TEST_LIMIT(DependencyStateTest, WaitUntilState, kTestLimit) {
  auto executor = co_await asio::this_coro::executor;
  TaskGroup helpers(executor);
  std::shared_ptr<Tracker> tracker = NewTracker(executor);
  {
    SCOPED_TRACE("the current state succeeds at once, even with no time at all");
    // The state is compared before anything is awaited, so a limit of 0 does not matter when it
    // already matches.
    Status now = co_await tracker->WaitUntilState(Bounded(30 * Second), kUnknown, Duration(0));
    EXPECT_TRUE(now.has_value());
    // Here nothing matches, so the expired limit ends the receive, and the context's error is
    // returned after a last look at the state.
    Status never = co_await tracker->WaitUntilState(Bounded(30 * Second), kMet, Duration(0));
    EXPECT_TRUE(never.Err().Is(ErrDeadlineExceeded)) << never.Err().Message();
  }
  std::vector<TunnelEvent> a_closed{{"a", kClosed}};
  co_await tracker->Add(Bounded(30 * Second), a_closed);
  {
    SCOPED_TRACE("the time limit passes while a dependency is not met");
    // The limit of 30 ms is far below the 30 s of the context, so it is the limit that ends this
    // wait; WaitForDependencies turns the error into false.
    bool met = co_await tracker->WaitForDependencies(Bounded(30 * Second), 30 * Millisecond);
    EXPECT_FALSE(met);
  }
  {
    SCOPED_TRACE("the wait ends with its caller's context");
    auto [ctx, cancel] = WithCancel(Background());
    brinmor::Event waiting;
    helpers.Spawn(CancelLater(cancel, &waiting));
    waiting.Set();
    Status ended = co_await tracker->WaitUntilState(ctx, kMet, kLongerThanTheTest);
    // ErrCanceled rather than ErrDeadlineExceeded shows that the caller's cancellation ended the
    // wait, not the limit.
    EXPECT_TRUE(ended.Err().Is(ErrCanceled)) << ended.Err().Message();
  }
  {
    SCOPED_TRACE("the wait succeeds when the state is reached");
    brinmor::Event waiting;
    // Relies on "a" still being closed from the Add above: only the step from not met to met is
    // announced and wakes the wait.
    helpers.Spawn(SetLater(tracker, "a", kConnected, &waiting));
    waiting.Set();
    bool met = co_await tracker->WaitForDependencies(Bounded(30 * Second), kLongerThanTheTest);
    EXPECT_TRUE(met);
  }
  bool ended = co_await helpers.Wait(5 * Second);
  EXPECT_TRUE(ended);
}

BRINMOR_CO_TEST_LIMIT(DependencyStateTest, WaitForAny, kTestLimit) {
  auto executor = co_await asio::this_coro::executor;
  TaskGroup helpers(executor);
  std::shared_ptr<Tracker> tracker = NewTracker(executor);
  {
    // An empty list is refused before any waiting, so the limit of one second plays no part.
    Result<std::string> none = co_await tracker->WaitForAny(Bounded(30 * Second), {}, Second);
    EXPECT_EQ(none.Err().Message(), "WaitForAny requires at least one dependency ID");
  }
  std::vector<TunnelEvent> closed{{"a", kClosed}, {"b", kClosed}};
  co_await tracker->Add(Bounded(30 * Second), closed);
  {
    SCOPED_TRACE("none met before the time limit");
    std::vector<std::string> ids{"a", "b"};
    Result<std::string> late = co_await tracker->WaitForAny(Bounded(30 * Second), ids, 30 * Millisecond);
    EXPECT_TRUE(late.Err().Is(ErrDeadlineExceeded));
    EXPECT_EQ(late.Err().Message(), "context deadline exceeded");
  }
  {
    SCOPED_TRACE("returns on the first dependency that becomes met, though the aggregate stays not met");
    brinmor::Event waiting;
    helpers.Spawn(SetLater(tracker, "b", kConnected, &waiting));
    // "x" is not registered and "a" stays closed, so the search passes over both and can stop only
    // at "b".
    std::vector<std::string> ids{"x", "a", "b"};
    waiting.Set();
    Result<std::string> first = co_await tracker->WaitForAny(Bounded(30 * Second), ids, kLongerThanTheTest);
    EXPECT_EQ(first.value_or(""), "b");
    // With "a" closed the aggregate did not change and nothing was announced, so the wait must
    // have been woken by the notice sent for each update of the map.
    EXPECT_EQ(tracker->CurrentState(), kNotMet);
  }
  co_await tracker->Set(Bounded(30 * Second), "a", kConnected);
  {
    SCOPED_TRACE("both met: the first of the list");
    std::vector<std::string> ab{"a", "b"};
    std::vector<std::string> ba{"b", "a"};
    // The list is searched before the first receive, so a limit of 0 is enough, and the order of
    // the list, not of the map, picks the result.
    Result<std::string> first = co_await tracker->WaitForAny(Bounded(30 * Second), ab, Duration(0));
    Result<std::string> second = co_await tracker->WaitForAny(Bounded(30 * Second), ba, Duration(0));
    EXPECT_EQ(first.value_or(""), "a");
    EXPECT_EQ(second.value_or(""), "b");
  }
  {
    SCOPED_TRACE("the wait ends with its caller's context");
    auto [ctx, cancel] = WithCancel(Background());
    brinmor::Event waiting;
    helpers.Spawn(CancelLater(cancel, &waiting));
    // An unregistered identifier cannot be met, which leaves the cancellation as the only way out
    // before the limit.
    std::vector<std::string> ids{"never-added"};
    waiting.Set();
    Result<std::string> ended = co_await tracker->WaitForAny(ctx, ids, kLongerThanTheTest);
    EXPECT_TRUE(ended.Err().Is(ErrCanceled)) << ended.Err().Message();
  }
  bool ended = co_await helpers.Wait(5 * Second);
  EXPECT_TRUE(ended);
}

BRINMOR_CO_TEST(DependencyStateTest, LaggingReaderFindsOnlyTheNewestChange) {
  auto executor = co_await asio::this_coro::executor;
  // Stays open and empty: closing it would end the forwarding, and the changes here come from
  // direct calls.
  common::pubsub::Chan<common::pubsub::Event> events = common::pubsub::Chan<common::pubsub::Event>::Make(1);
  auto [tracker, changes] = NewDependencyState<TunnelEvent>(Bounded(30 * Second), executor, kIDState, kConnected, events);
  std::vector<TunnelEvent> a_connected{{"a", kConnected}};
  co_await tracker->Add(Bounded(30 * Second), a_connected);
  co_await Sleep(Bounded(30 * Second), 20 * Millisecond);  // lets each change reach the channel before the next
  // The output holds one value. kMet is pending, so kNotMet finds no room, takes its place, and is
  // replaced in the same way by kUnknown after the removal.
  co_await tracker->Set(Bounded(30 * Second), "a", kClosed);
  co_await Sleep(Bounded(30 * Second), 20 * Millisecond);
  co_await tracker->Remove(Bounded(30 * Second), a_connected);
  co_await Sleep(Bounded(30 * Second), 20 * Millisecond);
  Result<State> latest = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_EQ(latest.value_or(""), kUnknown);
  EXPECT_FALSE(changes.TryReceive().has_value()) << "older changes were replaced";
}

BRINMOR_CO_TEST(DependencyStateTest, ChanClosesAfterItsContextEnds) {
  std::shared_ptr<Tracker> tracker = NewTracker(co_await asio::this_coro::executor);
  auto [ctx, cancel] = WithCancel(Background());
  common::pubsub::Chan<State> changes = tracker->Chan(ctx);
  // The end of the context makes a tracker task unsubscribe; that closes the subscription and,
  // through the cast, the channel the reader holds.
  cancel();
  Result<State> end = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_TRUE(end.Err().Is(common::pubsub::ErrChanClosed)) << end.Err().Message();
}

BRINMOR_CO_TEST(DependencyStateTest, ChangesCloseWithTheTrackersContext) {
  auto executor = co_await asio::this_coro::executor;
  common::pubsub::Chan<common::pubsub::Event> events = common::pubsub::Chan<common::pubsub::Event>::Make(1);
  auto [ctx, cancel] = WithCancel(Background());
  auto [tracker, changes] = NewDependencyState<TunnelEvent>(ctx, executor, kIDState, kConnected, events);
  // Ends both the event processor and the forwarding task; the latter waits at most 100 ms for the
  // former before it closes the output.
  cancel();
  Result<State> end = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_TRUE(end.Err().Is(common::pubsub::ErrChanClosed)) << end.Err().Message();
  // The tracker goes on working for direct calls.
  co_await tracker->Set(Bounded(30 * Second), "a", kConnected);
  EXPECT_EQ(tracker->CurrentState(), kMet);
  co_await tracker->Set(Bounded(30 * Second), "a", kClosed);
  EXPECT_EQ(tracker->CurrentState(), kNotMet);
}

BRINMOR_CO_TEST(DependencyStateTest, ChangesCloseWhenTheEventsEnd) {
  auto executor = co_await asio::this_coro::executor;
  common::pubsub::Chan<common::pubsub::Event> events = common::pubsub::Chan<common::pubsub::Event>::Make(1);
  auto [tracker, changes] = NewDependencyState<TunnelEvent>(Bounded(30 * Second), executor, kIDState, kConnected, events);
  // The context is still running, so the end must travel from the events: the filtered channel
  // closes, the processor leaves and cancels the forwarding, and that closes the output.
  events.Close();
  Result<State> end = co_await changes.Receive(Bounded(30 * Second));
  EXPECT_TRUE(end.Err().Is(common::pubsub::ErrChanClosed)) << end.Err().Message();
}

// Even rounds close the dependency and odd ones connect it; the extra Set at the end makes the
// final state connected whatever the number of rounds.
asio::awaitable<void> Flap(std::shared_ptr<Tracker> tracker, std::string id) {
  for (int i = 0; i < 50; ++i) co_await tracker->Set(Bounded(30 * Second), id, i % 2 == 0 ? kClosed : kConnected);
  co_await tracker->Set(Bounded(30 * Second), id, kConnected);
}

// Eight writers on four threads change the map while others assess it. An aggregate computed from
// an older map and stored after a newer one would leave the tracker not met, although every
// dependency ends connected.
TEST(DependencyStateTest, ConcurrentUpdatesEndInTheStateOfTheLatestMap) {
  asio::thread_pool pool(4);
  std::shared_ptr<Tracker> tracker = NewTracker(pool.get_executor());
  {
    TaskGroup writers(pool.get_executor());
    for (int i = 0; i < 8; ++i) writers.Spawn(Flap(tracker, "dep-" + std::to_string(i)));
    // This thread is no coroutine and cannot await the group, so it polls, with a limit that turns
    // a stuck writer into a failed expectation.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writers.Running() > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(writers.Running(), 0u);
  }
  EXPECT_EQ(tracker->CurrentState(), kMet);
  EXPECT_EQ(tracker->GetDependencyStates().size(), 8u);
  // The tracker is released while the pool still exists, because its task group runs on the pool's
  // executor; join then waits for whatever work is left.
  tracker.reset();
  pool.join();
}

}  // namespace
}  // namespace brinmor::common::pubsub
