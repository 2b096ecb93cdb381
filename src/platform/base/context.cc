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
  std::mutex Mu;
  Error Err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t NextId = 1;
  std::optional<TimePoint> Deadline;
  Context::Registration ParentRegistration;
  uint64_t TimerId = 0;
  // The callback that Cancel is running, and its thread: a registration released from another
  // thread waits for it to return, so nothing it uses may be destroyed under it.
  uint64_t RunningId = 0;
  std::thread::id RunningThread;
  std::condition_variable CallbackDone;

  void Cancel(const Error& why);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> Parent;
  std::shared_ptr<CancelState> Cancel;  // the nearest cancellable scope, or null
  const void* Key = nullptr;
  std::shared_ptr<const void> Value;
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
    std::lock_guard lock(Mu);
    if (Err) return;
    Err = why;
    parent = std::move(ParentRegistration);
    if (TimerId != 0 && Deadline) DeadlineTimers::Get().Cancel(*Deadline, TimerId);
    TimerId = 0;
  }
  parent.Release();
  // One callback at a time stays registered until it runs, so a registration released before
  // its turn is never called.
  std::unique_lock lock(Mu);
  while (!callbacks.empty()) {
    auto first = callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    RunningId = first->first;
    RunningThread = std::this_thread::get_id();
    callbacks.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    RunningId = 0;
    CallbackDone.notify_all();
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
  if (!node_->Cancel) return {};
  std::lock_guard lock(node_->Cancel->Mu);
  return node_->Cancel->Err;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

std::optional<TimePoint> Context::Deadline() const {
  if (!node_->Cancel) return std::nullopt;
  return node_->Cancel->Deadline;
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
    std::unique_lock lock(s->Mu);
    auto it = s->callbacks.find(id_);
    if (it != s->callbacks.end()) {
      dropped = std::move(it->second);
      s->callbacks.erase(it);
    } else if (s->RunningId == id_ && s->RunningThread != std::this_thread::get_id()) {
      s->CallbackDone.wait(lock, [&] { return s->RunningId != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!node_->Cancel) return reg;  // never done
  auto& s = node_->Cancel;
  {
    std::lock_guard lock(s->Mu);
    if (!s->Err) {
      reg.state_ = s;
      reg.id_ = s->NextId++;
      s->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->Parent.get())
    if (n->Key == key) return n->Value.get();
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancelState(Context parent, std::optional<TimePoint> deadline) {
  auto state = std::make_shared<CancelState>();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline <= *deadline)) deadline = parent_deadline;
  state->Deadline = deadline;

  auto node = std::make_shared<ContextNode>();
  node->Parent = parent.node_;
  node->Cancel = state;
  Context ctx;
  ctx.node_ = node;

  std::weak_ptr<CancelState> weak = state;
  std::weak_ptr<CancelState> parent_weak = parent.node_->Cancel;
  Context::Registration reg = parent.OnDone([weak, parent_weak] {
    auto s = weak.lock();
    if (!s) return;
    Error why(ErrCanceled);
    if (auto p = parent_weak.lock()) {
      std::lock_guard lock(p->Mu);
      why = p->Err;
    }
    s->Cancel(why);
  });
  {
    std::lock_guard lock(state->Mu);
    if (!state->Err) state->ParentRegistration = std::move(reg);
  }
  if (deadline && !state->Err) {
    if (*deadline <= Clock::now()) {
      state->Cancel(Error(ErrDeadlineExceeded));
    } else {
      std::lock_guard lock(state->Mu);
      if (!state->Err) state->TimerId = internal::DeadlineTimers::Get().Schedule(*deadline, weak);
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
  node->Parent = parent.node_;
  node->Cancel = parent.node_->Cancel;
  node->Key = key;
  node->Value = std::move(value);
  Context ctx;
  ctx.node_ = std::move(node);
  return ctx;
}

}  // namespace brinmor
