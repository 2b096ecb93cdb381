/*
 * Implements a hub that finds or makes topics by name, publishes to the named topic and then to
 * "*", and runs tasks that carry tuples from feed channels into both. Most public methods resolve
 * a name through Core::GetTopic and hand the call to that Topic; DeleteTopic, Shutdown and Topics
 * go straight to the store and so make nothing. Feeding tasks receive a tuple first and only then
 * look for the hub's Core.
 */
#include "common/pubsub/pubsub.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "common/pubsub/topicstore_store.h"

namespace brinmor::common::pubsub {

// What the feeding tasks share with the hub: they hold it weakly, so a hub that is gone ends them.
struct PubSub::Core {
  common::pubsub::topicstore::SimpleStore Store;
  std::shared_ptr<pubsub::Observer> Observer;

  // The downcast holds because this is the one place that fills Store, with what NewTopic returns.
  // The factory captures name by reference, so it must run before GetOrCreate returns.
  std::shared_ptr<Topic> GetTopic(const std::string& name) {
    std::shared_ptr<common::pubsub::topicstore::Topic> topic =
        Store.GetOrCreate(name, [this, &name] { return NewTopic({.Name = name, .Observer = Observer}); });
    return std::static_pointer_cast<Topic>(topic);
  }

  // When name is "*" both lookups give the same topic: one event and one subscriber with room
  // count as 2 deliveries. An empty event list still makes both topics.
  PublishResult Publish(const std::string& name, const std::vector<Event>& events) {
    PublishResult own = GetTopic(name)->Publish(events);
    PublishResult all = GetTopic(kAllTopics)->Publish(events);
    return {own.Deliveries + all.Deliveries, own.Drops + all.Drops};
  }
};

namespace {

// Parameters are taken by value because they must live in the coroutine frame until it is awaited.
// A slow subscriber of own also delays the publication on "*".
asio::awaitable<int> PublishBothReliably(Context ctx, std::shared_ptr<Topic> own, std::shared_ptr<Topic> all,
                                         std::vector<Event> events) {
  int deliveries = co_await own->PublishReliable(ctx, events);
  int wildcard = co_await all->PublishReliable(ctx, std::move(events));
  co_return deliveries + wildcard;
}

asio::awaitable<void> FeedingLoop(Context ctx, FeedingFunc fn, std::weak_ptr<PubSub::Core> weak, bool reliable) {
  // Cancelling the task then does not make a later co_await here throw; the loop ends through the
  // checks below.
  co_await asio::this_coro::throw_if_cancelled(false);
  FeedChan feed = fn();
  if (!feed) co_return;
  for (;;) {
    Result<std::shared_ptr<const EventTuple>> tuple = co_await feed.Receive(ctx);
    if (!tuple) co_return;
    if (*tuple == nullptr) continue;
    // Locked after the receive, so a loop waiting for its feed does not keep Core alive. The lock
    // lasts for one publication.
    std::shared_ptr<PubSub::Core> core = weak.lock();
    if (!core) co_return;
    std::vector<Event> events{(*tuple)->Event};
    if (reliable) {
      co_await PublishBothReliably(ctx, core->GetTopic((*tuple)->Topic), core->GetTopic(kAllTopics),
                                   std::move(events));
    } else {
      core->Publish((*tuple)->Topic, events);
    }
  }
}

}  // namespace

PubSub::PubSub(asio::any_io_executor executor, Options options)
    : core_(std::make_shared<Core>()), tasks_(std::move(executor)) {
  // Set before a topic can exist, since GetTopic passes this pointer to each topic it makes;
  // topics thus never get a null observer.
  core_->Observer = options.Observer ? std::move(options.Observer) : std::make_shared<NoopObserver>();
}

PubSub::~PubSub() = default;

// The lambda shares ownership of the feeder, and Feed() runs inside the spawned task, not during
// this call.
void PubSub::AddFeeder(Context ctx, std::shared_ptr<Feeder> feeder) {
  if (feeder) StartFeedingLoop(ctx, [feeder] { return feeder->Feed(); }, false);
}

void PubSub::AddFeederReliable(Context ctx, std::shared_ptr<Feeder> feeder) {
  if (feeder) StartFeedingLoop(ctx, [feeder] { return feeder->Feed(); }, true);
}

void PubSub::AddFeedingFunc(Context ctx, FeedingFunc fn) { StartFeedingLoop(ctx, std::move(fn), false); }

void PubSub::AddFeedingFuncReliable(Context ctx, FeedingFunc fn) { StartFeedingLoop(ctx, std::move(fn), true); }

void PubSub::StartFeedingLoop(Context ctx, FeedingFunc fn, bool reliable) {
  if (!fn) return;
  tasks_.Spawn(FeedingLoop(ctx, std::move(fn), core_, reliable));
}

void PubSub::Close() { Shutdown(Background()); }

void PubSub::DeleteTopic(const std::string& name) { core_->Store.DeleteTopic(name); }

PublishResult PubSub::Publish(const std::string& topic, const std::vector<Event>& events) {
  return core_->Publish(topic, events);
}

// Not a coroutine itself: both topics are looked up, and made if missing, at the call, even before
// the result is awaited.
asio::awaitable<int> PubSub::PublishReliable(Context ctx, std::string topic, std::vector<Event> events) {
  return PublishBothReliably(ctx, GetTopic(topic), GetTopic(kAllTopics), std::move(events));
}

void PubSub::Shutdown(Context ctx) { core_->Store.Shutdown(ctx); }

Chan<Event> PubSub::Subscribe(const std::string& topic) { return GetTopic(topic)->Subscribe(); }
Chan<Event> PubSub::SubscribeAll() { return Subscribe(kAllTopics); }
void PubSub::SubscribeAllFunc(EventFunc fn) { SubscribeFunc(kAllTopics, std::move(fn)); }
Chan<Event> PubSub::SubscribeAllUnbuffered() { return SubscribeUnbuffered(kAllTopics); }
// The channel that Topic::SubscribeFunc returns is not passed on, so callers end this subscription
// through DeleteTopic, Shutdown or the hub's destruction.
void PubSub::SubscribeFunc(const std::string& topic, EventFunc fn) { GetTopic(topic)->SubscribeFunc(tasks_, std::move(fn)); }
Chan<Event> PubSub::SubscribeUnbuffered(const std::string& topic) { return GetTopic(topic)->SubscribeUnbuffered(); }
Chan<Event> PubSub::SubscribeWithBuffer(const std::string& topic, size_t capacity) {
  return GetTopic(topic)->SubscribeWithBuffer(capacity);
}

std::shared_ptr<Topic> PubSub::GetTopic(const std::string& name) { return core_->GetTopic(name); }

std::vector<std::string> PubSub::Topics() {
  std::vector<std::string> names;
  core_->Store.Range([&names](const std::string& name, const std::shared_ptr<common::pubsub::topicstore::Topic>&) {
    names.push_back(name);
    return true;
  });
  return names;
}

// After DeleteTopic this makes an empty topic again, which leaves a subscription it does not know
// as it is.
void PubSub::Unsubscribe(const std::string& topic, const Chan<Event>& subscription) {
  GetTopic(topic)->Unsubscribe(subscription);
}
void PubSub::UnsubscribeAll(const Chan<Event>& subscription) { Unsubscribe(kAllTopics, subscription); }

std::unique_ptr<PubSub> NewPubSub(asio::any_io_executor executor, PubSub::Options options) {
  return std::make_unique<PubSub>(std::move(executor), std::move(options));
}

}  // namespace brinmor::common::pubsub
