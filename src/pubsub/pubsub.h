#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "pubsub/chan.h"
#include "pubsub/event.h"
#include "pubsub/topic.h"

namespace brinmor::pubsub {

// The topic every publication made through a hub also goes to.
inline constexpr const char* kAllTopics = "*";

struct EventTuple {
  std::string Topic;
  ::brinmor::pubsub::Event Event;
};

// A feeder's channel carries references to tuples; an empty reference is skipped.
using FeedChan = Chan<std::shared_ptr<const EventTuple>>;

class Feeder {
 public:
  virtual ~Feeder() = default;
  virtual FeedChan Feed() = 0;
};

using FeedingFunc = std::function<FeedChan()>;

// A hub of named topics. Every operation that names a topic makes it when it is missing, except
// DeleteTopic; Topics, Shutdown and Close make none.
class PubSub {
 public:
  virtual ~PubSub() = default;

  // A task of the hub's own that publishes each tuple the feeder's channel carries, until the
  // channel closes or ctx ends. The Reliable forms publish with PublishReliable.
  virtual void AddFeeder(Context ctx, std::shared_ptr<Feeder> feeder) = 0;
  virtual void AddFeederReliable(Context ctx, std::shared_ptr<Feeder> feeder) = 0;
  virtual void AddFeedingFunc(Context ctx, FeedingFunc fn) = 0;
  virtual void AddFeedingFuncReliable(Context ctx, FeedingFunc fn) = 0;
  // Shutdown with a context that never ends.
  virtual void Close() = 0;
  // Closes the topic's subscriptions and forgets it; a later use of the name makes a new topic.
  virtual void DeleteTopic(const std::string& name) = 0;
  // Publishes on the named topic, then on "*"; the counts are the sums of both.
  virtual PublishResult Publish(const std::string& name, const std::vector<Event>& events) = 0;
  // The same with PublishReliable; returns the deliveries of both.
  virtual asio::awaitable<int> PublishReliable(Context ctx, std::string name, std::vector<Event> events) = 0;
  // Closes and forgets every topic it reaches before ctx has ended.
  virtual void Shutdown(Context ctx) = 0;
  virtual Chan<Event> Subscribe(const std::string& name) = 0;
  // Subscribe, SubscribeFunc and SubscribeUnbuffered on "*".
  virtual Chan<Event> SubscribeAll() = 0;
  virtual void SubscribeAllFunc(EventFunc fn) = 0;
  virtual Chan<Event> SubscribeAllUnbuffered() = 0;
  // A task of the hub's own calls fn with every event until the subscription is closed.
  virtual void SubscribeFunc(const std::string& name, EventFunc fn) = 0;
  virtual Chan<Event> SubscribeUnbuffered(const std::string& name) = 0;
  virtual Chan<Event> SubscribeWithBuffer(const std::string& name, size_t capacity) = 0;
  virtual std::shared_ptr<pubsub::Topic> Topic(const std::string& name) = 0;
  // In no particular order.
  virtual std::vector<std::string> Topics() = 0;
  virtual void Unsubscribe(const std::string& name, const Chan<Event>& subscription) = 0;
  // Unsubscribe on "*".
  virtual void UnsubscribeAll(const Chan<Event>& subscription) = 0;
};

class pubSub;  // pubsub.cc
using PubSubOption = std::function<void(pubSub&)>;

// A hub whose tasks (SubscribeFunc, feeders) run on `executor`; they end with what the hub's
// operations say, and at the latest when the hub is destroyed.
std::shared_ptr<PubSub> NewPubSub(asio::any_io_executor executor, const std::vector<PubSubOption>& options = {});

}  // namespace brinmor::pubsub
