#include "platform/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brinmor {
namespace internal {

// One cancellable scope: its error once done, the callbacks waiting for it and its deadline.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::optional<TimePoint> deadline;
  Context::Registration parent_registration;
  uint64_t timer_id = 0;
  // The callback that Cancel is running, and its thread: a registration released from another
  // thread waits for it to return, so nothing it uses may be destroyed under it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;

  void Cancel(const Error& why);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellable scope, or null
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

// Fires deadlines on one background thread, so a context needs no executor of its own.
class DeadlineTimers {
 public:
  static DeadlineTimers& Get() {
    static DeadlineTimers* timers = new DeadlineTimers();  // lives until the process ends
    return *timers;
  }

  uint64_t Schedule(TimePoint when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    auto entry = by_time_.emplace(std::make_pair(when, id), std::move(state)).first;
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread sleeps until the earliest deadline; only a new earliest one must wake it. Most
    // deadlines (a fixed time-out per connection or request) come after those already waiting,
    // and waking the thread for each cost every loop a futex call and the lock's contention.
    if (entry == by_time_.begin()) cv_.notify_one();
    return id;
  }

  void Cancel(TimePoint when, uint64_t id) {
    std::lock_guard lock(mu_);
    by_time_.erase(std::make_pair(when, id));
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (by_time_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = by_time_.begin();
      // A copy: the entry may be erased by a cancellation while this thread waits, and the
      // wait reads its time point again when it wakes.
      const TimePoint when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<CancelState> state = std::move(first->second);
      by_time_.erase(first);
      lock.unlock();
      if (auto s = state.lock()) s->Cancel(Error(ErrDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<CancelState>> by_time_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

}  // namespace

void CancelState::Cancel(const Error& why) {
  Context::Registration parent;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    parent = std::move(parent_registration);
    if (timer_id != 0 && deadline) DeadlineTimers::Get().Cancel(*deadline, timer_id);
    timer_id = 0;
  }
  parent.Release();
  // One callback at a time stays registered until it runs, so a registration released before
  // its turn is never called.
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto first = callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    running_id = first->first;
    running_thread = std::this_thread::get_id();
    callbacks.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_id = 0;
    callback_done.notify_all();
  }
}

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

namespace {
const std::shared_ptr<const ContextNode>& BackgroundNode() {
  static const auto* node = new std::shared_ptr<const ContextNode>(std::make_shared<const ContextNode>());
  return *node;
}
}  // namespace

Context::Context() : node_(BackgroundNode()) {}

Error Context::Err() const {
  if (!node_->cancel) return {};
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

std::optional<TimePoint> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return Duration(*d - Clock::now());
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::unique_lock lock(s->mu);
    auto it = s->callbacks.find(id_);
    if (it != s->callbacks.end()) {
      dropped = std::move(it->second);
      s->callbacks.erase(it);
    } else if (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) {
      s->callback_done.wait(lock, [&] { return s->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!node_->cancel) return reg;  // never done
  auto& s = node_->cancel;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      reg.state_ = s;
      reg.id_ = s->next_id++;
      s->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancelState(Context parent, std::optional<TimePoint> deadline) {
  auto state = std::make_shared<CancelState>();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline <= *deadline)) deadline = parent_deadline;
  state->deadline = deadline;

  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = state;
  Context ctx;
  ctx.node_ = node;

  std::weak_ptr<CancelState> weak = state;
  std::weak_ptr<CancelState> parent_weak = parent.node_->cancel;
  Context::Registration reg = parent.OnDone([weak, parent_weak] {
    auto s = weak.lock();
    if (!s) return;
    Error why(ErrCanceled);
    if (auto p = parent_weak.lock()) {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    s->Cancel(why);
  });
  {
    std::lock_guard lock(state->mu);
    if (!state->err) state->parent_registration = std::move(reg);
  }
  if (deadline && !state->err) {
    if (*deadline <= Clock::now()) {
      state->Cancel(Error(ErrDeadlineExceeded));
    } else {
      std::lock_guard lock(state->mu);
      if (!state->err) state->timer_id = internal::DeadlineTimers::Get().Schedule(*deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Error(ErrCanceled));
  };
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(Context parent) { return WithCancelState(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(Context parent, TimePoint deadline) {
  return WithCancelState(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(Context parent, Duration timeout) {
  return WithCancelState(parent, Clock::now() + timeout.Chrono());
}

Context WithValueErased(Context parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = parent.node_->cancel;
  node->key = key;
  node->value = std::move(value);
  Context ctx;
  ctx.node_ = std::move(node);
  return ctx;
}

}  // namespace brinmor
