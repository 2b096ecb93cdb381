#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/lock_wait.h"
#include "common/pubsub/chan.h"
#include "common/pubsub/event.h"
#include "common/pubsub/observer.h"
#include "common/pubsub/topicstore_store.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/task_group.h"

namespace brinmor::common::pubsub {

// How long a reliable publication waits for one subscriber to take one event.
inline constexpr Duration kReliableSendTimeout = 100 * Millisecond;

struct PublishResult {
  int Deliveries = 0;  // events taken by a subscription, counted once per subscription
  int Drops = 0;  // events a subscription refused (full, or gone meanwhile)
};

// Called with every event of a subscription, in order.
using EventFunc = std::function<void(const Event& event)>;

// Recent events that a topic offers to each new subscriber (topic.cc).
class History;

struct TopicOptions {
  std::string Name{};  // passed to the Observer with every event; may be empty
  // Sees what happens on the topic; none when null.
  std::shared_ptr<pubsub::Observer> Observer{};
  // Offer the last `HistorySize` events to each new subscriber, kept under a lock, or with
  // `LockFreeHistory` in a lock-free ring buffer. Only this package's tests use them: every
  // topic the system makes is a plain one.
  size_t HistorySize = 0;
  bool LockFreeHistory = false;
};

// One named stream of events. Every subscriber receives on a channel of its own.
class Topic final : public common::pubsub::topicstore::Topic, public std::enable_shared_from_this<Topic> {
 public:
  using Options = TopicOptions;

  explicit Topic(Options options = {});
  ~Topic() override;

  // Shutdown with a context that never ends.
  void Close() override;
  // Offers each event to each subscriber without waiting; a full subscriber (for capacity 0: one
  // that is not receiving at this instant) misses the event and counts as a drop.
  PublishResult Publish(const std::vector<Event>& events);
  // Waits up to kReliableSendTimeout per subscriber and event (less when ctx ends first);
  // returns the number of deliveries.
  asio::awaitable<int> PublishReliable(Context ctx, std::vector<Event> events);
  // Closes every subscription it reaches before the context has ended; the topic stays usable.
  void Shutdown(Context ctx);
  // A new subscription of capacity 1 (twice the history for a topic with one).
  Chan<Event> Subscribe();
  // Subscribe, then a task in `tasks` that calls fn with every event until the subscription is
  // closed (or the group is stopped).
  Chan<Event> SubscribeFunc(TaskGroup& tasks, EventFunc fn);
  Chan<Event> SubscribeUnbuffered();
  // A new subscription that is first offered the history (what does not fit is dropped).
  Chan<Event> SubscribeWithBuffer(size_t capacity);
  // Removes and closes the subscription; a channel that is not subscribed is left alone.
  void Unsubscribe(const Chan<Event>& subscription);

 private:
  void Record(const std::vector<Event>& events);

  SampledSharedMutex mu_;  // its waits feed the block profile
  std::vector<Chan<Event>> subscriptions_;
  std::shared_ptr<Observer> observer_;
  std::unique_ptr<History> history_;
  std::string name_;
};

std::shared_ptr<Topic> NewTopic(Topic::Options options = {});

}  // namespace brinmor::common::pubsub
