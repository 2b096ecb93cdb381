/*
 * Keeps named topics in a store and makes each one on first use through topic_func_. A publication
 * goes to its own topic and then to the "*" topic, and the results are added up. Feeders and
 * callback subscriptions run as tasks in tasks_, and a feeding task refers back to the hub only
 * weakly. NewPubSub must finish the setup before the hub is used, because Topic calls topic_func_
 * without checking it.
 */
#include "pubsub/pubsub.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "platform/base/task_group.h"
#include "pubsub/internal/topicstore/store.h"

namespace brinmor::pubsub {

namespace topicstore = internal::topicstore;

class pubSub final : public PubSub, public std::enable_shared_from_this<pubSub> {
 public:
  explicit pubSub(asio::any_io_executor executor)
      : store_(topicstore::NewSimpleStore()), observer_(std::make_shared<NoopObserver>()), tasks_(std::move(executor)) {}

  void AddFeeder(Context ctx, std::shared_ptr<Feeder> feeder) override {
    // The lambda shares ownership of the feeder, so it lives as long as the feeding task needs it;
    // a null feeder is ignored.
    if (feeder) runFeedingLoop(ctx, [feeder] { return feeder->Feed(); }, false);
  }
  void AddFeederReliable(Context ctx, std::shared_ptr<Feeder> feeder) override {
    if (feeder) runFeedingLoop(ctx, [feeder] { return feeder->Feed(); }, true);
  }
  void AddFeedingFunc(Context ctx, FeedingFunc fn) override { runFeedingLoop(ctx, std::move(fn), false); }
  void AddFeedingFuncReliable(Context ctx, FeedingFunc fn) override {
    runFeedingLoop(ctx, std::move(fn), true);
  }

  void Close() override { Shutdown(Background()); }
  void DeleteTopic(const std::string& name) override { store_->DeleteTopic(name); }

  // With one event, two ready subscribers on the named topic and one full subscriber on "*", the
  // result is 2 deliveries and 1 drop.
  PublishResult Publish(const std::string& name, const std::vector<Event>& events) override {
    PublishResult own = Topic(name)->Publish(events);
    PublishResult all = Topic(kAllTopics)->Publish(events);
    return {own.Deliveries + all.Deliveries, own.Drops + all.Drops};
  }

  asio::awaitable<int> PublishReliable(Context ctx, std::string name, std::vector<Event> events) override {
    // Both topics are looked up before the first wait and held by shared pointers, so a
    // DeleteTopic during a wait cannot destroy them under the coroutine.
    std::shared_ptr<pubsub::Topic> own = Topic(name);
    std::shared_ptr<pubsub::Topic> all = Topic(kAllTopics);
    int deliveries = co_await own->PublishReliable(ctx, events);
    int wildcard = co_await all->PublishReliable(ctx, std::move(events));
    co_return deliveries + wildcard;
  }

  void Shutdown(Context ctx) override { store_->Shutdown(ctx); }

  Chan<Event> Subscribe(const std::string& name) override { return Topic(name)->Subscribe(); }
  Chan<Event> SubscribeAll() override { return Subscribe(kAllTopics); }
  void SubscribeAllFunc(EventFunc fn) override { SubscribeFunc(kAllTopics, std::move(fn)); }
  Chan<Event> SubscribeAllUnbuffered() override { return SubscribeUnbuffered(kAllTopics); }
  // The channel that the topic returns is discarded, so the caller has no handle to unsubscribe
  // with; the subscription ends when its topic is closed or the hub goes away.
  void SubscribeFunc(const std::string& name, EventFunc fn) override { Topic(name)->SubscribeFunc(tasks_, std::move(fn)); }
  Chan<Event> SubscribeUnbuffered(const std::string& name) override { return Topic(name)->SubscribeUnbuffered(); }
  Chan<Event> SubscribeWithBuffer(const std::string& name, size_t capacity) override {
    return Topic(name)->SubscribeWithBuffer(capacity);
  }

  std::shared_ptr<pubsub::Topic> Topic(const std::string& name) override {
    std::shared_ptr<topicstore::Topic> topic = store_->GetOrCreate(name, [this, &name] { return topic_func_(name); });
    // The cast holds because the store is private and topics enter it only here, from topic_func_,
    // which returns pubsub::Topic.
    return std::static_pointer_cast<pubsub::Topic>(topic);
  }

  std::vector<std::string> Topics() override {
    std::vector<std::string> names;
    store_->Range([&names](const std::string& name, const std::shared_ptr<topicstore::Topic>&) {
      names.push_back(name);
      return true;
    });
    return names;
  }

  void Unsubscribe(const std::string& name, const Chan<Event>& subscription) override {
    Topic(name)->Unsubscribe(subscription);
  }
  void UnsubscribeAll(const Chan<Event>& subscription) override { Unsubscribe(kAllTopics, subscription); }

  // Must run after the options, since it keeps a topic_func_ that is already set. The default
  // captures the observer as it is now, so a later change of observer_ would not reach new topics.
  void SetDefaults() {
    if (!topic_func_) {
      topic_func_ = [observer = observer_](const std::string& name) {
        return NewTopic({WithTopicObserver(observer), WithTopicName(name)});
      };
    }
  }

 private:
  void runFeedingLoop(Context ctx, FeedingFunc fn, bool reliable) {
    if (!fn) return;
    tasks_.Spawn(FeedingLoop(ctx, std::move(fn), weak_from_this(), reliable));
  }

  static asio::awaitable<void> FeedingLoop(Context ctx, FeedingFunc fn, std::weak_ptr<pubSub> weak, bool reliable) {
    // Asio would otherwise throw from a co_await once the task is cancelled; this way the loop
    // ends through a failed Receive.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Called inside the task and not by the caller of AddFeeder, so Feed runs on the hub's
    // executor.
    FeedChan feed = fn();
    if (!feed) co_return;
    for (;;) {
      Result<std::shared_ptr<const EventTuple>> tuple = co_await feed.Receive(ctx);
      if (!tuple) co_return;
      if (*tuple == nullptr) continue;
      // Locked for one tuple at a time and released before the next Receive, so an idle feeder
      // does not keep the hub alive.
      std::shared_ptr<pubSub> hub = weak.lock();
      if (!hub) co_return;
      std::vector<Event> events{(*tuple)->Event};
      if (reliable) {
        // The next tuple is not read until this publication is over, so slow subscribers hold back
        // the feeder.
        co_await hub->PublishReliable(ctx, (*tuple)->Topic, std::move(events));
      } else {
        hub->Publish((*tuple)->Topic, events);
      }
    }
  }

  std::unique_ptr<topicstore::Store> store_;
  std::function<std::shared_ptr<pubsub::Topic>(const std::string&)> topic_func_;
  std::shared_ptr<Observer> observer_;
  TaskGroup tasks_;  // last: its tasks go first
};

std::shared_ptr<PubSub> NewPubSub(asio::any_io_executor executor, const std::vector<PubSubOption>& options) {
  auto hub = std::make_shared<pubSub>(std::move(executor));
  for (const PubSubOption& option : options) option(*hub);
  hub->SetDefaults();
  return hub;
}

}  // namespace brinmor::pubsub
