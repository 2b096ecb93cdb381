#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/task_group.h"
#include "pubsub/chan.h"
#include "pubsub/event.h"
#include "pubsub/internal/topicstore/store.h"
#include "pubsub/observer.h"

namespace brinmor::pubsub {

// How long a reliable publication waits for one subscriber to take one event.
inline constexpr Duration kReliableSendTimeout = 100 * Millisecond;

struct PublishResult {
  int Deliveries = 0;
  int Drops = 0;
};

// Called with every event of a subscription, in order.
using EventFunc = std::function<void(const Event& event)>;

// One named stream of events. Every subscriber receives on a channel of its own.
class Topic : public internal::topicstore::Topic {
 public:
  // Close (from the store's Topic): Shutdown with a context that never ends.

  // Offers each event to each subscriber without waiting; a full subscriber (for capacity 0: one
  // that is not receiving at this instant) misses the event and counts as a drop.
  virtual PublishResult Publish(const std::vector<Event>& events) = 0;
  // Waits up to kReliableSendTimeout per subscriber and event (less when ctx ends first);
  // returns the number of deliveries.
  virtual asio::awaitable<int> PublishReliable(Context ctx, std::vector<Event> events) = 0;
  // Closes every subscription it reaches before the context has ended; the topic stays usable.
  virtual void Shutdown(Context ctx) = 0;
  // A new subscription of capacity 1.
  virtual Chan<Event> Subscribe() = 0;
  // Subscribe, then a task in `tasks` that calls fn with every event until the subscription is
  // closed (or the group is stopped).
  virtual Chan<Event> SubscribeFunc(TaskGroup& tasks, EventFunc fn) = 0;
  virtual Chan<Event> SubscribeUnbuffered() = 0;
  virtual Chan<Event> SubscribeWithBuffer(size_t capacity) = 0;
  // Removes and closes the subscription; a channel that is not subscribed is left alone.
  virtual void Unsubscribe(const Chan<Event>& subscription) = 0;
};

struct topicConfig;  // topic_config.h
using TopicOption = std::function<void(topicConfig&)>;

TopicOption WithTopicName(std::string name);
TopicOption WithTopicObserver(std::shared_ptr<Observer> observer);

std::shared_ptr<Topic> NewTopic(const std::vector<TopicOption>& options = {});

}  // namespace brinmor::pubsub
