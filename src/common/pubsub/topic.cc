/*
 * Fans events out to subscriber channels and can keep recent ones to replay to later subscribers.
 * Publish tries each channel without waiting, while PublishReliable waits a bounded time on each;
 * both report refusals to the observer and then record the events in the history. mu_ guards the
 * subscription list, and the history does its own synchronisation. Publish, Shutdown and the
 * subscribe and unsubscribe paths call the observer with mu_ held, so an observer that calls back
 * into the same topic from there can deadlock.
 */
#include "common/pubsub/topic.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "common/pubsub/ring_buffer.h"

namespace brinmor::common::pubsub {

class History {
 public:
  virtual ~History() = default;
  virtual size_t Cap() const = 0;
  // Oldest first.
  virtual std::vector<Event> GetAll() const = 0;
  virtual void Push(Event event) = 0;
};

namespace {

class SliceHistory final : public History {
 public:
  explicit SliceHistory(size_t size) : size_(size) {}
  size_t Cap() const override { return size_; }
  std::vector<Event> GetAll() const override {
    std::shared_lock lock(mu_);
    return history_;
  }
  void Push(Event event) override {
    std::unique_lock lock(mu_);
    history_.push_back(std::move(event));
    if (history_.size() > size_) history_.erase(history_.begin());
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<Event> history_;
  size_t size_;
};

class RingBufferHistory final : public History {
 public:
  explicit RingBufferHistory(size_t size) : ring_(common::pubsub::New<Event>(size)) {}
  size_t Cap() const override { return static_cast<size_t>(ring_->Cap()); }
  std::vector<Event> GetAll() const override { return ring_->GetAll(); }
  void Push(Event event) override { ring_->Push(std::move(event)); }

 private:
  std::unique_ptr<common::pubsub::RingBuffer<Event>> ring_;
};

asio::awaitable<void> RunSubscriptionFunc(Context ctx, Chan<Event> subscription, EventFunc fn) {
  // With this off, a cancelled task does not throw at its next co_await; the loop ends through a
  // failed Receive instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Result<Event> event = co_await subscription.Receive(ctx);
    if (!event) co_return;
    fn(*event);
  }
}

// The timeout starts afresh for each call, and PublishReliable makes its calls one after another:
// 3 events for 2 subscribers that never receive can take 3 * 2 * 100 ms = 600 ms.
asio::awaitable<Status> SendWithin(Context ctx, Chan<Event> subscription, Event event) {
  auto [attempt, stop] = WithTimeout(ctx, kReliableSendTimeout);
  Status sent = co_await subscription.Send(attempt, std::move(event));
  stop();
  co_return sent;
}

std::unique_ptr<History> MakeHistory(const Topic::Options& options) {
  // Null stands for "no history"; Record and the subscribe methods test for it.
  if (options.HistorySize == 0) return nullptr;
  if (options.LockFreeHistory) return std::make_unique<RingBufferHistory>(options.HistorySize);
  return std::make_unique<SliceHistory>(options.HistorySize);
}

}  // namespace

Topic::Topic(Options options)
    : observer_(options.Observer ? std::move(options.Observer) : std::make_shared<NoopObserver>()),
      history_(MakeHistory(options)),
      name_(std::move(options.Name)) {}

// Defined here because destroying the unique_ptr needs the complete History type, which the header
// only declares.
Topic::~Topic() = default;

void Topic::Close() { Shutdown(Background()); }

PublishResult Topic::Publish(const std::vector<Event>& events) {
  PublishResult result;
  std::vector<const Event*> drops;
  {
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
  // Reported after the lock is released; the pointers stay valid because they point into the
  // caller's vector. An event refused by two subscriptions is reported twice.
  for (const Event* event : drops) observer_->OnDrop(name_, *event);
  Record(events);
  return result;
}

// The read lock cannot be held across waits (it belongs to a thread, and the coroutine may resume
// on another), so the publication works on the subscriptions of its start. A channel unsubscribed
// meanwhile refuses the event, which counts as a drop.
asio::awaitable<int> Topic::PublishReliable(Context ctx, std::vector<Event> events) {
  // Keeps the topic alive across the waits below. The topic must be owned by a shared_ptr, as
  // NewTopic makes it; otherwise shared_from_this throws.
  std::shared_ptr<Topic> self = shared_from_this();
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
      Status sent = co_await SendWithin(ctx, subscription, event);
      if (sent) ++deliveries;
      else drops.push_back(&event);
    }
  }
  for (const Event* event : drops) observer_->OnDrop(name_, *event);
  Record(events);
  co_return deliveries;
}

void Topic::Record(const std::vector<Event>& events) {
  if (!history_) return;
  for (const Event& event : events) history_->Push(event);
}

void Topic::Shutdown(Context ctx) {
  std::unique_lock lock(mu_);
  std::vector<Chan<Event>> kept;
  for (Chan<Event>& subscription : subscriptions_) {
    if (ctx.Done()) {
      // Once the context is found ended, the remaining subscriptions stay open and listed in their
      // old order.
      kept.push_back(std::move(subscription));
      continue;
    }
    subscription.Close();
    observer_->OnUnsubscribe(name_);
  }
  subscriptions_ = std::move(kept);
}

// With a history of 5 the channel holds 10, so a full replay leaves room for 5 live events.
Chan<Event> Topic::Subscribe() { return SubscribeWithBuffer(history_ ? 2 * history_->Cap() : 1); }

Chan<Event> Topic::SubscribeFunc(TaskGroup& tasks, EventFunc fn) {
  Chan<Event> subscription = Subscribe();
  tasks.Spawn(RunSubscriptionFunc(tasks.Ctx(), subscription, std::move(fn)));
  return subscription;
}

Chan<Event> Topic::SubscribeUnbuffered() { return SubscribeWithBuffer(0); }

Chan<Event> Topic::SubscribeWithBuffer(size_t capacity) {
  std::vector<Event> history;
  if (history_) history = history_->GetAll();
  std::unique_lock lock(mu_);
  observer_->OnSubscribe(name_);
  Chan<Event> subscription = Chan<Event>::Make(capacity);
  // The replay comes before the channel is listed, under the exclusive lock, so no publication can
  // put a live event ahead of the older ones.
  for (const Event& event : history) subscription.TrySend(event);
  subscriptions_.push_back(subscription);
  return subscription;
}

void Topic::Unsubscribe(const Chan<Event>& subscription) {
  std::unique_lock lock(mu_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
    if (*it == subscription) {
      observer_->OnUnsubscribe(name_);
      Chan<Event> found = std::move(*it);
      subscriptions_.erase(it);
      found.Close();
      return;
    }
  }
}

std::shared_ptr<Topic> NewTopic(Topic::Options options) { return std::make_shared<Topic>(std::move(options)); }

}  // namespace brinmor::common::pubsub
