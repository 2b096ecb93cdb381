#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pubsub/chan.h"
#include "common/pubsub/event.h"
#include "common/pubsub/observer.h"
#include "common/pubsub/topic.h"
#include "platform/base/context.h"
#include "platform/base/task_group.h"

namespace brinmor::common::pubsub {

// The topic every publication made through a hub also goes to.
inline constexpr const char* kAllTopics = "*";

struct EventTuple {
  std::string Topic;  // the feed's topic; the event goes to kAllTopics as well
  pubsub::Event Event;  // published as it is
};

// A feeder's channel carries references to tuples; an empty reference is skipped.
using FeedChan = Chan<std::shared_ptr<const EventTuple>>;

class Feeder {
 public:
  virtual ~Feeder() = default;
  virtual FeedChan Feed() = 0;
};

using FeedingFunc = std::function<FeedChan()>;

// What a producer of events needs of a hub.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes on the named topic, then on "*"; the counts are the sums of both.
  virtual PublishResult Publish(const std::string& topic, const std::vector<Event>& events) = 0;
  // The same with Topic::PublishReliable; returns the deliveries of both.
  virtual asio::awaitable<int> PublishReliable(Context ctx, std::string topic, std::vector<Event> events) = 0;
};

// What a consumer of events needs of a hub.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual Chan<Event> Subscribe(const std::string& topic) = 0;
  virtual void Unsubscribe(const std::string& topic, const Chan<Event>& subscription) = 0;
};

struct PubSubOptions {
  // Sees what happens on every topic the hub makes; none when null.
  std::shared_ptr<pubsub::Observer> Observer{};
};

// A hub of named topics. Every operation that names a topic makes it when it is missing, except
// DeleteTopic; Topics, Shutdown and Close make none. Its tasks (SubscribeFunc, feeders) run on
// the executor it is given; they end with what the hub's operations say, and at the latest when
// the hub is destroyed.
class PubSub final : public Publisher, public Subscriber {
 public:
  using Options = PubSubOptions;

  explicit PubSub(asio::any_io_executor executor, Options options = {});
  ~PubSub() override;
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // A task of the hub's own that publishes each tuple the feeder's channel carries, until the
  // channel closes or ctx ends. The Reliable forms publish with PublishReliable.
  void AddFeeder(Context ctx, std::shared_ptr<Feeder> feeder);
  void AddFeederReliable(Context ctx, std::shared_ptr<Feeder> feeder);
  void AddFeedingFunc(Context ctx, FeedingFunc fn);
  void AddFeedingFuncReliable(Context ctx, FeedingFunc fn);
  // Shutdown with a context that never ends.
  void Close();
  // Closes the topic's subscriptions and forgets it; a later use of the name makes a new topic.
  void DeleteTopic(const std::string& name);
  PublishResult Publish(const std::string& topic, const std::vector<Event>& events) override;
  asio::awaitable<int> PublishReliable(Context ctx, std::string topic, std::vector<Event> events) override;
  // Closes and forgets every topic it reaches before ctx has ended.
  void Shutdown(Context ctx);
  Chan<Event> Subscribe(const std::string& topic) override;
  // Subscribe, SubscribeFunc and SubscribeUnbuffered on "*".
  Chan<Event> SubscribeAll();
  void SubscribeAllFunc(EventFunc fn);
  Chan<Event> SubscribeAllUnbuffered();
  // A task of the hub's own calls fn with every event until the subscription is closed.
  void SubscribeFunc(const std::string& topic, EventFunc fn);
  Chan<Event> SubscribeUnbuffered(const std::string& topic);
  Chan<Event> SubscribeWithBuffer(const std::string& topic, size_t capacity);
  // The named topic.
  std::shared_ptr<Topic> GetTopic(const std::string& name);
  // In no particular order.
  std::vector<std::string> Topics();
  void Unsubscribe(const std::string& topic, const Chan<Event>& subscription) override;
  // Unsubscribe on "*".
  void UnsubscribeAll(const Chan<Event>& subscription);

  struct Core;  // pubsub.cc

 private:
  void StartFeedingLoop(Context ctx, FeedingFunc fn, bool reliable);

  std::shared_ptr<Core> core_;
  TaskGroup tasks_;  // last: its tasks go first
};

std::unique_ptr<PubSub> NewPubSub(asio::any_io_executor executor, PubSub::Options options = {});

}  // namespace brinmor::common::pubsub
