/*
 * Implements topics as a list of subscription channels that each event is offered to in turn. The
 * plain topic does the delivery, counts what channels refuse and reports to an observer. The topic
 * with history wraps a plain one: it delivers through it, then records the events, and hands the
 * recorded ones to each new subscription. NewTopic chooses between them from the options. The list
 * is guarded by a reader-writer lock, which is released before a reliable publication starts to
 * wait.
 */
#include "pubsub/topic.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pubsub/pkg/ringbuffer/ring_buffer.h"
#include "pubsub/topic_config.h"

namespace brinmor::pubsub {

namespace {

// Ends when the subscription is closed and drained, or when the context or task is cancelled. `fn`
// runs inline, so while it is busy the channel fills up and a plain Publish may start to drop
// events.
asio::awaitable<void> RunSubscriptionFunc(Context ctx, Chan<Event> subscription, EventFunc fn) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Result<Event> event = co_await subscription.Receive(ctx);
    if (!event) co_return;
    fn(*event);
  }
}

// The task and the caller hold the same channel: passing the returned one to Unsubscribe closes
// it, which ends the task.
Chan<Event> StartSubscriptionFunc(TaskGroup& tasks, Chan<Event> subscription, EventFunc fn) {
  tasks.Spawn(RunSubscriptionFunc(tasks.Ctx(), subscription, std::move(fn)));
  return subscription;
}

// The plain topic.
class pubsubTopic final : public Topic, public std::enable_shared_from_this<pubsubTopic> {
 public:
  // A null observer becomes one that does nothing, so the other methods call observer_ without a
  // check.
  pubsubTopic(std::string name, std::shared_ptr<Observer> observer)
      : observer_(observer ? std::move(observer) : std::make_shared<NoopObserver>()), name_(std::move(name)) {}

  void Close() override { Shutdown(Background()); }

  // Never waits. Drops are counted per subscription: two events offered to one ready and one full
  // subscription give 2 deliveries and 2 drops, and OnDrop is called twice.
  PublishResult Publish(const std::vector<Event>& events) override {
    PublishResult result;
    std::vector<const Event*> drops;
    {
      // Shared, so publications can run side by side while changes to the list wait. OnPublish is
      // called under this lock and must not call back into methods that take it exclusively, such
      // as Subscribe.
      std::shared_lock lock(mu_);
      for (const Event& event : events) {
        observer_->OnPublish(name_, event);
        for (const Chan<Event>& subscription : subscriptions_) {
          if (subscription.TrySend(event)) {
            ++result.Deliveries;
          } else {
            ++result.Drops;
            drops.push_back(&event);
          }
        }
      }
    }
    // Reported after the lock is released, so an observer may subscribe or unsubscribe here. The
    // pointers refer to the caller's `events`, which outlives the call.
    for (const Event* event : drops) observer_->OnDrop(name_, *event);
    return result;
  }

  // The read lock cannot be held across waits (it belongs to a thread, and the coroutine may
  // resume on another), so the publication works on the subscriptions of its start. A channel
  // unsubscribed meanwhile refuses the event, which counts as a drop.
  asio::awaitable<int> PublishReliable(Context ctx, std::vector<Event> events) override {
    // Keeps the topic alive across the waits below, even if the hub forgets it meanwhile.
    std::shared_ptr<pubsubTopic> self = shared_from_this();
    std::vector<Chan<Event>> subscriptions;
    {
      std::shared_lock lock(mu_);
      subscriptions = subscriptions_;
    }
    int deliveries = 0;
    std::vector<const Event*> drops;
    for (const Event& event : events) {
      observer_->OnPublish(name_, event);
      for (const Chan<Event>& subscription : subscriptions) {
        // Sends go one after another, each with its own timeout: two events to three stalled
        // subscriptions can take six timeouts.
        Status sent = co_await SendWithin(ctx, subscription, event);
        if (sent) ++deliveries;
        else drops.push_back(&event);
      }
    }
    for (const Event* event : drops) observer_->OnDrop(name_, *event);
    co_return deliveries;
  }

  void Shutdown(Context ctx) override {
    std::unique_lock lock(mu_);
    std::vector<Chan<Event>> kept;
    for (Chan<Event>& subscription : subscriptions_) {
      // Checked before each close, so a context that ends midway leaves the rest subscribed: with
      // three subscriptions and an end after the first, one is closed and two are kept in order.
      if (ctx.Done()) {
        kept.push_back(std::move(subscription));
        continue;
      }
      subscription.Close();
      observer_->OnUnsubscribe(name_);
    }
    subscriptions_ = std::move(kept);
  }

  Chan<Event> Subscribe() override { return SubscribeWithBuffer(1); }
  Chan<Event> SubscribeFunc(TaskGroup& tasks, EventFunc fn) override {
    return StartSubscriptionFunc(tasks, Subscribe(), std::move(fn));
  }
  // With no buffer, Publish delivers only to a receiver that is already waiting; otherwise the
  // event is a drop.
  Chan<Event> SubscribeUnbuffered() override { return SubscribeWithBuffer(0); }
  Chan<Event> SubscribeWithBuffer(size_t capacity) override { return SubscribeWithHistory(capacity, {}); }

  void Unsubscribe(const Chan<Event>& subscription) override {
    std::unique_lock lock(mu_);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
      if (*it == subscription) {
        observer_->OnUnsubscribe(name_);
        // The handle is moved out first because erase destroys the element; the return matters
        // too, since erase invalidates the iterator. An unknown subscription changes nothing.
        Chan<Event> found = std::move(*it);
        subscriptions_.erase(it);
        found.Close();
        return;
      }
    }
  }

  // A new subscription that is first offered `history` (what does not fit is dropped).
  Chan<Event> SubscribeWithHistory(size_t capacity, const std::vector<Event>& history) {
    // Held until the channel is in the list, so its history is in place before a publication can
    // reach it and old events come before new ones.
    std::unique_lock lock(mu_);
    observer_->OnSubscribe(name_);
    Chan<Event> subscription = Chan<Event>::Make(capacity);
    // Oldest first, so the newest are lost when space is short: five events into a capacity of 3
    // keep the first three. These losses are neither counted nor reported to OnDrop.
    for (const Event& event : history) subscription.TrySend(event);
    subscriptions_.push_back(subscription);
    return subscription;
  }

 private:
  static asio::awaitable<Status> SendWithin(Context ctx, Chan<Event> subscription, Event event) {
    auto [attempt, stop] = WithTimeout(ctx, kReliableSendTimeout);
    Status sent = co_await subscription.Send(attempt, std::move(event));
    // Ends the derived context as soon as the send is over instead of leaving it until the
    // timeout.
    stop();
    co_return sent;
  }

  // Guards subscriptions_ only; observer_ and name_ are set in the constructor and read without
  // it.
  std::shared_mutex mu_;
  std::vector<Chan<Event>> subscriptions_;
  std::shared_ptr<Observer> observer_;
  std::string name_;
};

class historyStore {
 public:
  virtual ~historyStore() = default;
  virtual int Cap() const = 0;
  // Oldest first.
  virtual std::vector<Event> GetAll() const = 0;
  virtual void Push(Event event) = 0;
};

class sliceHistory final : public historyStore {
 public:
  explicit sliceHistory(int size) : size_(size) {}
  int Cap() const override { return size_; }
  std::vector<Event> GetAll() const override {
    std::shared_lock lock(mu_);
    return history_;
  }
  void Push(Event event) override {
    std::unique_lock lock(mu_);
    history_.push_back(std::move(event));
    // With a size of 3, a fourth event makes the length 4 and the oldest is removed. One removal
    // is enough because each Push adds one event.
    if (history_.size() > static_cast<size_t>(size_)) history_.erase(history_.begin());
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<Event> history_;
  int size_;
};

// Takes no lock of its own and leaves concurrent use to the ring buffer. Cap is what the buffer
// reports, not the size asked for.
class ringBufferHistory final : public historyStore {
 public:
  explicit ringBufferHistory(int size) : rb_(pkg::ringbuffer::New<Event>(static_cast<uint64_t>(size))) {}
  int Cap() const override { return static_cast<int>(rb_->Cap()); }
  std::vector<Event> GetAll() const override { return rb_->GetAll(); }
  void Push(Event event) override { rb_->Push(std::move(event)); }

 private:
  std::unique_ptr<pkg::ringbuffer::RingBuffer<Event>> rb_;
};

// A topic that offers its recent events to every new subscriber.
class topicWithHistory final : public Topic, public std::enable_shared_from_this<topicWithHistory> {
 public:
  topicWithHistory(std::shared_ptr<pubsubTopic> topic, std::unique_ptr<historyStore> history)
      : topic_(std::move(topic)), history_(std::move(history)) {}

  void Close() override { topic_->Close(); }

  PublishResult Publish(const std::vector<Event>& events) override {
    PublishResult result = topic_->Publish(events);
    // Recorded whether or not anyone took the event, so a later subscriber can receive what was
    // published when there were no subscribers.
    for (const Event& event : events) history_->Push(event);
    return result;
  }

  asio::awaitable<int> PublishReliable(Context ctx, std::vector<Event> events) override {
    std::shared_ptr<topicWithHistory> self = shared_from_this();
    int deliveries = co_await topic_->PublishReliable(ctx, events);
    // Runs only after all sends have finished or failed, so the history lags behind delivery by as
    // long as those waits take.
    for (const Event& event : events) history_->Push(event);
    co_return deliveries;
  }

  void Shutdown(Context ctx) override { topic_->Shutdown(ctx); }

  // Room for a full history and as many new events again: a capacity of 10 gives a buffer of 20,
  // so 10 new events fit before the subscriber reads anything.
  Chan<Event> Subscribe() override { return SubscribeWithBuffer(2 * static_cast<size_t>(history_->Cap())); }
  Chan<Event> SubscribeFunc(TaskGroup& tasks, EventFunc fn) override {
    return StartSubscriptionFunc(tasks, Subscribe(), std::move(fn));
  }
  // A new unbuffered channel has no receiver waiting yet, so the whole history is dropped and only
  // later events can arrive.
  Chan<Event> SubscribeUnbuffered() override { return SubscribeWithBuffer(0); }
  Chan<Event> SubscribeWithBuffer(size_t capacity) override {
    std::vector<Event> history = history_->GetAll();
    return topic_->SubscribeWithHistory(capacity, history);
  }

  void Unsubscribe(const Chan<Event>& subscription) override { topic_->Unsubscribe(subscription); }

 private:
  std::shared_ptr<pubsubTopic> topic_;
  std::unique_ptr<historyStore> history_;
};

}  // namespace

TopicOption WithTopicName(std::string name) {
  return [name = std::move(name)](topicConfig& config) { config.name = name; };
}

TopicOption WithTopicObserver(std::shared_ptr<Observer> observer) {
  return [observer = std::move(observer)](topicConfig& config) { config.observer = observer; };
}

// Options apply in order, so a later one overwrites an earlier one. If both sizes are positive the
// ring buffer wins; if neither is, the topic keeps no history.
std::shared_ptr<Topic> NewTopic(const std::vector<TopicOption>& options) {
  topicConfig config;
  for (const TopicOption& option : options) option(config);
  auto plain = std::make_shared<pubsubTopic>(config.name, config.observer);
  if (config.lockFreeSize > 0)
    return std::make_shared<topicWithHistory>(plain, std::make_unique<ringBufferHistory>(config.lockFreeSize));
  if (config.historySize > 0)
    return std::make_shared<topicWithHistory>(plain, std::make_unique<sliceHistory>(config.historySize));
  return plain;
}

}  // namespace brinmor::pubsub
