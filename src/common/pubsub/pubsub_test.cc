/*
 * Tests one topic by itself, then the hub, then the feeders that publish through it. Plain tests
 * publish and read back with TryReceive, with no event loop; coroutine tests spawn readers or
 * feeders and check what arrives once they have had a chance to run. Several tests compare the log
 * of a RecordingObserver, which fixes the order of subscriptions, publications and drops as well
 * as their number. Shared test state is held by shared_ptr where a spawned coroutine writes to it.
 */
#include "common/pubsub/pubsub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pubsub/testing_internal.h"
#include "common/pubsub/topic.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::common::pubsub {
namespace BRINMOR_UNITY_ID {

using testing::RunCoroutine;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using ::brinmor::testing::Bounded;

// The int an event carries, or -1.
int IntOf(const Result<Event>& event) {
  // A failed receive, an empty event and an event of another type all give -1. The tests publish
  // no negative numbers, so -1 cannot pass for an expected value, and callers can use
  // value_or(Event()) without a separate check.
  if (!event || !event->Is<int>()) return -1;
  return *event->As<int>();
}

// Turns each callback into one line of text, such as "drop t1 2" for event 2 dropped on topic t1.
// Callbacks may run while a topic is locked, so they only append under their own mutex and never
// call back into the topic. Log returns a copy, which can be compared without holding the mutex.
class RecordingObserver final : public Observer {
 public:
  void OnDrop(const std::string& topic, const Event& event) override { Add(Sprintf("drop %s %d", topic, Int(event))); }
  void OnPublish(const std::string& topic, const Event& event) override {
    Add(Sprintf("publish %s %d", topic, Int(event)));
  }
  void OnSubscribe(const std::string& topic) override { Add("subscribe " + topic); }
  void OnUnsubscribe(const std::string& topic) override { Add("unsubscribe " + topic); }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  static int Int(const Event& event) { return event.Is<int>() ? *event.As<int>() : -1; }
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

BRINMOR_CO_TEST_LIMIT(TopicTest, FullSubscriberCountsDropsAndReliablePublishGivesUp, 5 * Second) {
  auto observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<Topic> topic = NewTopic({.Name = "t1", .Observer = observer});
  Chan<Event> slow = topic->Subscribe();  // capacity 1, never read until the end

  // Event 1 takes the only slot. Event 2 finds it taken and counts as a drop, not a delivery.
  PublishResult first = topic->Publish({Event(1)});
  PublishResult second = topic->Publish({Event(2)});
  EXPECT_EQ(first.Deliveries, 1);
  EXPECT_EQ(first.Drops, 0);
  EXPECT_EQ(second.Deliveries, 0);
  EXPECT_EQ(second.Drops, 1);

  // Gives up on the full subscriber after its 100 ms (its context would let it wait for ever) and
  // reports the event as not delivered.
  std::vector<Event> third{Event(3)};
  // A steady clock, because a change of the wall clock during the wait would falsify the lower
  // bound below.
  const auto started = std::chrono::steady_clock::now();
  int reliable = co_await topic->PublishReliable(Background(), third);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reliable, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(100)) << "it must wait before it gives up";

  // Event 1 is still the one held: neither the plain nor the reliable publication replaced it, and
  // nothing was queued behind it.
  EXPECT_EQ(IntOf(slow.TryReceive().value_or(Event())), 1);
  EXPECT_FALSE(slow.TryReceive().has_value());
  topic->Unsubscribe(slow);
  // Each publication is logged even when no subscriber gets the event, and its drop comes after
  // it. The reliable attempt leaves the same pair of lines as the plain one.
  std::vector<std::string> want = {"subscribe t1", "publish t1 1", "publish t1 2", "drop t1 2",
                                   "publish t1 3", "drop t1 3",   "unsubscribe t1"};
  EXPECT_EQ(observer->Log(), want);
}

// Makes exactly n receives. A failed one is stored as -1 and the loop goes on, so a missing event
// shows up in the caller's comparison. The result is shared because the coroutine runs apart from
// the code that spawned it.
asio::awaitable<void> ReadAll(Chan<Event> ch, int n, std::shared_ptr<std::vector<int>> got) {
  for (int i = 0; i < n; ++i) {
    Result<Event> e = co_await ch.Receive(Bounded());
    got->push_back(IntOf(e));
  }
}

BRINMOR_CO_TEST(TopicTest, ReliablePublishWaitsForSubscriberThatReads) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  std::shared_ptr<Topic> topic = NewTopic();
  Chan<Event> sub = topic->Subscribe();
  // Fills the single slot, so the reliable publication below has to wait for the reader: taking 1
  // makes room for 2, and taking 2 makes room for 3.
  EXPECT_EQ(topic->Publish({Event(1)}).Deliveries, 1);
  auto got = std::make_shared<std::vector<int>>();
  tasks.Spawn(ReadAll(sub, 3, got));
  // The subscriber is full when this starts; the reader frees it well within the wait.
  std::vector<Event> events{Event(2), Event(3)};
  int delivered = co_await topic->PublishReliable(Bounded(), events);
  EXPECT_EQ(delivered, 2);
  // The publication can finish before the reader has taken its last event, so got is complete only
  // after this wait.
  bool ok1 = co_await tasks.Wait(5 * Second);
  EXPECT_TRUE(ok1);
  EXPECT_THAT(*got, ElementsAre(1, 2, 3));
}

// Takes what the channel holds once the task that spawned it lets the loop run: during a wait of
// that task, if it waits.
asio::awaitable<void> DrainLater(Chan<Event> ch, std::shared_ptr<std::vector<int>> got) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Puts the rest at the back of the loop's queue. Even if the spawn started this coroutine at
  // once, the drain would still come after the code that is running now.
  co_await asio::post(ex, asio::use_awaitable);
  while (std::optional<Event> e = ch.TryReceive()) got->push_back(IntOf(*e));
}

// A reliable publication whose context has ended gives up at once on a subscriber without room:
// had it waited, the reader that frees the room would have run and taken its event.
asio::awaitable<void> PublishWithEndedContext(Context ended, bool unbuffered) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<Topic> topic = NewTopic({.Name = "t", .Observer = observer});
  Chan<Event> sub = unbuffered ? topic->SubscribeUnbuffered() : topic->Subscribe();
  // An unbuffered subscriber that is not receiving has no room to begin with; a buffered one must
  // first have its slot filled.
  if (!unbuffered) {
    EXPECT_EQ(topic->Publish({Event(1)}).Deliveries, 1);
  }
  auto got = std::make_shared<std::vector<int>>();
  tasks.Spawn(DrainLater(sub, got));
  std::vector<Event> events{Event(2)};
  int delivered = co_await topic->PublishReliable(ended, events);
  EXPECT_EQ(delivered, 0);
  EXPECT_THAT(observer->Log(), ::testing::Contains("drop t 2"));
  // The drain must have finished before got is checked, or an event that arrived late would be
  // missed.
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
  // The buffered case holds only the event 1 that filled it, the unbuffered case nothing. A 2 in
  // either list would mean that the publication had waited for the drain.
  EXPECT_EQ(*got, unbuffered ? std::vector<int>{} : std::vector<int>{1}) << "the event of the ended publication arrived";
}

// Runs the same body for contexts ended in two ways, by cancellation and by a deadline, since both
// must stop the wait.
TEST(TopicTest, AReliablePublicationWithAnEndedContextDoesNotWait) {
  struct Case {
    const char* Name;
    bool Cancelled;  // else its deadline has passed
    bool Unbuffered;
  };
  const Case cases[] = {
      {"cancelled, buffered subscriber full", true, false},
      {"cancelled, unbuffered subscriber not receiving", true, true},
      {"deadline passed, buffered subscriber full", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [cancelled, cancel] = WithCancel(Background());
    cancel();
    Context ended = c.Cancelled ? cancelled : WithTimeout(Background(), Duration()).first;
    RunCoroutine(PublishWithEndedContext(ended, c.Unbuffered));
  }
}

// Without a buffer a plain publication succeeds only if a receiver is already waiting. Each event
// is counted by itself, so two events and one subscriber give 2 drops, and neither is kept for a
// later receive.
TEST(TopicTest, UnbufferedSubscriberThatIsNotReceivingLosesPlainPublications) {
  std::shared_ptr<Topic> topic = NewTopic();
  Chan<Event> sub = topic->SubscribeUnbuffered();
  PublishResult r = topic->Publish({Event(1), Event(2)});
  EXPECT_EQ(r.Deliveries, 0);
  EXPECT_EQ(r.Drops, 2);
  EXPECT_FALSE(sub.TryReceive().has_value());
}

// Unsubscribing a channel the topic does not know must leave it open, and repeating an unsubscribe
// must have no effect. The log proves the second part: it holds a single "unsubscribe t" after
// three calls.
TEST(TopicTest, UnsubscribeClosesOnlyASubscribedChannelOnce) {
  auto observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<Topic> topic = NewTopic({.Name = "t", .Observer = observer});
  Chan<Event> sub = topic->Subscribe();
  Chan<Event> stranger = Chan<Event>::Make(1);
  topic->Unsubscribe(stranger);
  EXPECT_FALSE(stranger.Closed());
  topic->Unsubscribe(sub);
  topic->Unsubscribe(sub);
  EXPECT_TRUE(sub.Closed());
  EXPECT_THAT(observer->Log(), ElementsAre("subscribe t", "unsubscribe t"));
  EXPECT_EQ(topic->Publish({Event(1)}).Deliveries, 0);
}

TEST(TopicTest, ShutdownClosesSubscriptionsUnlessTheContextHasEnded) {
  std::shared_ptr<Topic> topic = NewTopic();
  Chan<Event> a = topic->Subscribe();
  Chan<Event> b = topic->SubscribeWithBuffer(4);
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  topic->Shutdown(ended);
  EXPECT_FALSE(a.Closed());
  EXPECT_FALSE(b.Closed());
  // Both subscriptions are still attached as well as open: one event gives one delivery to each of
  // a and b.
  EXPECT_EQ(topic->Publish({Event(1)}).Deliveries, 2);

  topic->Shutdown(Background());
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
  // The topic stays usable.
  Chan<Event> later = topic->Subscribe();
  EXPECT_EQ(topic->Publish({Event(2)}).Deliveries, 1);
  // The new subscription starts empty, without the event 1 published earlier, because this topic
  // keeps no history.
  EXPECT_EQ(IntOf(later.TryReceive().value_or(Event())), 2);
}

BRINMOR_CO_TEST(TopicTest, SubscribeFuncCallsInOrderUntilUnsubscribed) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  std::shared_ptr<Topic> topic = NewTopic();
  // The callback's copy of seen refers to the same channel that is read below. Its capacity of 8
  // exceeds the three events sent, so TrySend does not lose one for lack of room.
  Chan<int> seen = Chan<int>::Make(8);
  Chan<Event> sub = topic->SubscribeFunc(tasks, [seen](const Event& event) {
    if (event.Is<int>()) seen.TrySend(*event.As<int>());
  });
  for (int i = 1; i <= 3; ++i) {
    std::vector<Event> events{Event(i)};
    // Published reliably because the subscription's task must take each event before the next
    // fits; a plain publication could drop one.
    int delivered = co_await topic->PublishReliable(Bounded(), events);
    EXPECT_EQ(delivered, 1);
  }
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    Result<int> value = co_await seen.Receive(Bounded());
    got.push_back(value.value_or(-1));
  }
  EXPECT_THAT(got, ElementsAre(1, 2, 3));
  // The task is still there after handling all three events, waiting for more. Only the
  // unsubscribe below closes its channel and lets it end.
  EXPECT_EQ(tasks.Running(), 1u);
  topic->Unsubscribe(sub);
  bool ok2 = co_await tasks.Wait(5 * Second);
  EXPECT_TRUE(ok2) << "the subscription's task ends with the subscription";
}

// One set of topic options to run through HistoryBody, so that both kinds of history are held to
// the same behaviour.
struct HistoryCase {
  const char* Name;
  Topic::Options Options;
};

asio::awaitable<void> HistoryBody(Topic::Options options) {
  std::shared_ptr<Topic> topic = NewTopic(options);
  // Nobody is subscribed yet, so these events reach only the history. With a size of 3 it keeps 3,
  // 4 and 5 and has let go of 1 and 2.
  for (int i = 1; i <= 5; ++i) topic->Publish({Event(i)});
  Chan<Event> sub = topic->Subscribe();
  // The default capacity grows with the history: the three replayed events leave room for event 6,
  // which is published before anything is read.
  EXPECT_EQ(sub.Capacity(), 6u);
  topic->Publish({Event(6)});
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    Result<Event> e = co_await sub.Receive(Bounded());
    got.push_back(IntOf(e));
  }
  EXPECT_THAT(got, ElementsAre(3, 4, 5, 6));
  EXPECT_FALSE(sub.TryReceive().has_value());

  // Events that do not fit into a new subscription are dropped.
  Chan<Event> small = topic->SubscribeWithBuffer(2);
  std::vector<int> first;
  for (int i = 0; i < 2; ++i) {
    Result<Event> e = co_await small.Receive(Bounded());
    first.push_back(IntOf(e));
  }
  // Event 6 has pushed 3 out, so the history is now 4, 5, 6. Replay goes from oldest to newest, so
  // with a capacity of 2 it is the newest event that finds no room.
  EXPECT_THAT(first, ElementsAre(4, 5));
  EXPECT_FALSE(small.TryReceive().has_value());
}

TEST(TopicTest, HistoryTopicsReplayTheLastEventsToNewSubscribers) {
  HistoryCase cases[] = {
      {"slice history", {.HistorySize = 3}},
      {"ring buffer history", {.HistorySize = 3, .LockFreeHistory = true}},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunCoroutine(HistoryBody(c.Options));
  }
}

// The hub.

class HubTest : public ::testing::Test {
 protected:
  // Declared before hub_ so that it is destroyed after it: the hub's task group uses this
  // context's executor. No test of the fixture starts a task of the hub, so the context need not
  // run.
  asio::io_context io_;
  std::unique_ptr<PubSub> hub_ = NewPubSub(io_.get_executor());
};

// Drops are counted per subscriber that misses an event, so a topic without subscribers reports
// neither deliveries nor drops. Even an empty list of events makes the named topic and "*".
TEST_F(HubTest, PublishingCreatesTopicsAndDeliversNothingWithoutSubscribers) {
  PublishResult none = hub_->Publish("tunnel-1", {});
  EXPECT_EQ(none.Deliveries + none.Drops, 0);
  EXPECT_THAT(hub_->Topics(), UnorderedElementsAre("tunnel-1", "*"));
  PublishResult r = hub_->Publish("tunnel-2", {Event(1)});
  EXPECT_EQ(r.Deliveries, 0);
  EXPECT_EQ(r.Drops, 0);
  EXPECT_THAT(hub_->Topics(), UnorderedElementsAre("tunnel-1", "tunnel-2", "*"));
}

TEST_F(HubTest, PublicationFansOutToTopicAndWildcardSubscribers) {
  Chan<Event> a = hub_->Subscribe("tunnel-1");
  Chan<Event> b = hub_->SubscribeWithBuffer("tunnel-1", 4);
  Chan<Event> all = hub_->SubscribeAll();
  Chan<Event> other = hub_->Subscribe("tunnel-2");
  Event event(42);
  PublishResult r = hub_->Publish("tunnel-1", {event});
  // Two subscribers on tunnel-1 and one on "*"; the subscriber of tunnel-2 is not counted.
  EXPECT_EQ(r.Deliveries, 3);
  EXPECT_EQ(r.Drops, 0);
  for (Chan<Event>* ch : {&a, &b, &all}) {
    std::optional<Event> got = ch->TryReceive();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->SameAs(event)) << "every subscriber shares the one event";
  }
  EXPECT_FALSE(other.TryReceive().has_value());
}

// The name and the wildcard are the same topic here, so the event is published on it twice. The
// capacity of 4 has room for both copies; the default capacity of 1 would turn the second into a
// drop.
TEST_F(HubTest, PublicationToWildcardReachesItsSubscribersTwice) {
  Chan<Event> all = hub_->SubscribeWithBuffer("*", 4);
  PublishResult r = hub_->Publish("*", {Event(7)});
  EXPECT_EQ(r.Deliveries, 2);
  EXPECT_EQ(IntOf(all.TryReceive().value_or(Event())), 7);
  EXPECT_EQ(IntOf(all.TryReceive().value_or(Event())), 7);
  EXPECT_FALSE(all.TryReceive().has_value());
}

asio::awaitable<void> ReceiveOutcome(Chan<Event> ch, std::shared_ptr<Result<Event>> out) {
  *out = co_await ch.Receive(Bounded());
}

asio::awaitable<void> UnsubscribeEndsReceiveBody(PubSub* hub) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Chan<Event> sub = hub->Subscribe("tunnel-1");
  Chan<Event> all = hub->SubscribeAll();
  // Both results start out as successes, so the ErrChanClosed checked below can only come from a
  // receive that really ended.
  auto own = std::make_shared<Result<Event>>(Event());
  auto wildcard = std::make_shared<Result<Event>>(Event());
  tasks.Spawn(ReceiveOutcome(sub, own));
  tasks.Spawn(ReceiveOutcome(all, wildcard));
  // Both receives must already be waiting. Otherwise the unsubscribe could come first, and the
  // test would show a receive on a closed channel instead of the waking of a waiting one.
  bool own_waits = co_await UntilWaiting(Bounded(), sub, 1);
  bool wildcard_waits = co_await UntilWaiting(Bounded(), all, 1);
  EXPECT_TRUE(own_waits && wildcard_waits);
  hub->Unsubscribe("tunnel-1", sub);
  hub->UnsubscribeAll(all);
  bool ok3 = co_await tasks.Wait(5 * Second);
  EXPECT_TRUE(ok3);
  EXPECT_TRUE(own->Err().Is(ErrChanClosed)) << own->Err().Message();
  EXPECT_TRUE(wildcard->Err().Is(ErrChanClosed)) << wildcard->Err().Message();
  EXPECT_EQ(hub->Publish("tunnel-1", {Event(1)}).Deliveries, 0);
}

TEST_F(HubTest, UnsubscribeEndsAWaitingReceive) { RunCoroutine(UnsubscribeEndsReceiveBody(hub_.get())); }

TEST_F(HubTest, ShutdownWithEndedContextKeepsEverythingAndWithLiveContextForgetsAll) {
  Chan<Event> a = hub_->Subscribe("a");
  Chan<Event> all = hub_->SubscribeAll();
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  hub_->Shutdown(ended);
  EXPECT_FALSE(a.Closed());
  EXPECT_FALSE(all.Closed());
  // The topics are still known as well as their channels open, so an ended context stops the
  // shutdown before it changes anything.
  EXPECT_THAT(hub_->Topics(), UnorderedElementsAre("a", "*"));

  hub_->Close();
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(all.Closed());
  // Unlike the shutdown of a single topic, which stays usable, that of the hub also forgets the
  // topics' names.
  EXPECT_TRUE(hub_->Topics().empty());
}

TEST_F(HubTest, DeleteTopicClosesOldSubscribersAndTheNameStartsAfresh) {
  Chan<Event> old = hub_->Subscribe("a");
  // Held to the end of the test so that the old topic is not freed. Otherwise the new one could be
  // given the same address, and the comparison below would fail by chance.
  std::shared_ptr<Topic> before = hub_->GetTopic("a");
  hub_->DeleteTopic("a");
  hub_->DeleteTopic("never-made");
  EXPECT_TRUE(old.Closed());
  EXPECT_TRUE(hub_->Topics().empty()) << "subscribing makes no wildcard topic";

  Chan<Event> fresh = hub_->Subscribe("a");
  EXPECT_NE(hub_->GetTopic("a"), before);
  // The one delivery goes to fresh; old stays with the deleted topic, and the "*" topic made by
  // this call has no subscribers.
  EXPECT_EQ(hub_->Publish("a", {Event(1)}).Deliveries, 1);
  EXPECT_EQ(IntOf(fresh.TryReceive().value_or(Event())), 1);
}

TEST(HubObserverTest, SeesWhatHappensOnEveryTopicTheHubMakes) {
  asio::io_context io;
  auto observer = std::make_shared<RecordingObserver>();
  std::unique_ptr<PubSub> hub = NewPubSub(io.get_executor(), {.Observer = observer});
  Chan<Event> sub = hub->Subscribe("a");
  hub->Publish("a", {Event(1)});
  hub->Publish("a", {Event(2)});  // the subscriber is full
  hub->Unsubscribe("a", sub);
  // The named topic is finished, drop included, before "*" is published to. There is no drop on
  // "*" because it has no subscriber.
  EXPECT_THAT(observer->Log(), ElementsAre("subscribe a", "publish a 1", "publish * 1", "publish a 2", "drop a 2",
                                           "publish * 2", "unsubscribe a"));
}

TEST_F(HubTest, ConcurrentPublishersAndSubscribersLoseNothingThatFits) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Room for all 4 * 500 = 2000 events, so this subscriber cannot miss one for being full. A
  // missing event would then come from the list of subscribers changing during a publication.
  Chan<Event> sink = hub_->SubscribeWithBuffer("t", kThreads * kEach);
  std::atomic<bool> stop{false};
  // Keeps adding and removing another subscriber of the same topic while the publishers run.
  std::thread churn([&] {
    while (!stop.load()) hub_->Unsubscribe("t", hub_->Subscribe("t"));
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      // Gives each event its own number: thread 1 with i = 7 sends 507. The set below can
      // therefore count lost events by its size, though it would not show duplicates.
      for (int i = 0; i < kEach; ++i) hub_->Publish("t", {Event(t * kEach + i)});
    });
  }
  // The publishers are joined before churn is told to stop, so subscriptions may keep changing
  // until the last publication.
  for (std::thread& p : publishers) p.join();
  stop.store(true);
  churn.join();
  std::set<int> got;
  while (std::optional<Event> e = sink.TryReceive()) got.insert(*e->As<int>());
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
}

// Feeders.

using Tuple = std::shared_ptr<const EventTuple>;

Tuple MakeTuple(std::string topic, int value) {
  return std::make_shared<const EventTuple>(EventTuple{std::move(topic), Event(value)});
}

// Hands out a channel with room for every tuple, already filled and closed. Closing does not
// discard what is buffered, so the feeding loop publishes the tuples first and then ends.
class ListFeeder final : public Feeder {
 public:
  explicit ListFeeder(std::vector<Tuple> tuples) : tuples_(std::move(tuples)) {}
  FeedChan Feed() override {
    FeedChan ch = FeedChan::Make(tuples_.size());
    for (const Tuple& t : tuples_) ch.TrySend(t);
    ch.Close();
    return ch;
  }

 private:
  std::vector<Tuple> tuples_;
};

BRINMOR_CO_TEST(FeederTest, FeedersPublishTheirTuplesThroughTheHub) {
  std::unique_ptr<PubSub> hub = NewPubSub(co_await asio::this_coro::executor);
  Chan<Event> a = hub->SubscribeWithBuffer("a", 4);
  Chan<Event> b = hub->SubscribeWithBuffer("b", 4);
  hub->AddFeedingFunc(Bounded(), [] {
    FeedChan ch = FeedChan::Make(3);
    ch.TrySend(MakeTuple("a", 1));
    ch.TrySend(nullptr);  // skipped
    ch.TrySend(MakeTuple("b", 2));
    ch.Close();
    return ch;
  });
  hub->AddFeederReliable(Bounded(), std::make_shared<ListFeeder>(std::vector<Tuple>{MakeTuple("a", 3)}));
  hub->AddFeedingFunc(Bounded(), [] { return FeedChan(); });  // no channel: nothing happens
  // A null function and a null feeder are turned away before a task is started.
  hub->AddFeedingFunc(Bounded(), nullptr);
  hub->AddFeeder(Bounded(), nullptr);

  std::vector<int> on_a;
  for (int i = 0; i < 2; ++i) {
    Result<Event> e = co_await a.Receive(Bounded());
    on_a.push_back(IntOf(e));
  }
  // Events 1 and 3 come from two separate feeding tasks, so their order of arrival on "a" is not
  // fixed.
  std::sort(on_a.begin(), on_a.end());
  EXPECT_THAT(on_a, ElementsAre(1, 3));
  Result<Event> from_b = co_await b.Receive(Bounded());
  EXPECT_EQ(IntOf(from_b), 2);
}

BRINMOR_CO_TEST(FeederTest, AReliableFeederWaitsForAFullSubscriber) {
  std::unique_ptr<PubSub> hub = NewPubSub(co_await asio::this_coro::executor);
  Chan<Event> full = hub->Subscribe("a");
  // Fills the only slot of the subscription before the feeder starts.
  EXPECT_EQ(hub->Publish("a", {Event(1)}).Deliveries, 1);
  hub->AddFeederReliable(Bounded(), std::make_shared<ListFeeder>(std::vector<Tuple>{MakeTuple("a", 2)}));
  // A plain publication would drop the event at once; the reliable one waits for room.
  bool waits = co_await UntilWaiting(Bounded(), full, 1);
  EXPECT_TRUE(waits) << "the reliable feeder does not wait for the full subscriber";
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) {
    // The first receive takes 1 and makes room for the waiting 2. It has to come before the
    // topic's own limit on a reliable wait runs out, or 2 would be dropped.
    Result<Event> e = co_await full.Receive(Bounded());
    got.push_back(IntOf(e));
  }
  EXPECT_THAT(got, ElementsAre(1, 2));
}

}  // namespace
}  // namespace brinmor::common::pubsub
