#include "common/pubsub/chan.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace brinmor::common::pubsub::detail {

namespace {

// One sender or receiver that waits. It parks on a timer of its own executor that never
// expires; waking it is expiring that timer by a post to the same executor. Its outcome is
// decided under the channel's lock by whoever wakes it, and read there once it resumes. The
// timer's wait is started and the timer expired under the waiter's own lock, and a wait that
// starts after the wake-up finds the timer expired already, so no wake-up is lost, on a strand
// or on a pool's executor.
struct Waiter {
  // kLeft: taken off the lists by its own wait's end (its context, or its task's cancellation).
  enum class End { kWaiting, kDone, kClosed, kLeft };
  std::shared_ptr<asio::steady_timer> timer;
  std::optional<Event> value;  // a sender's value until it is taken; a receiver's once handed over
  End end = End::kWaiting;     // under the channel's lock
  std::mutex timer_mu;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// From any thread: ends the waiter's timer wait, or the one it is about to start.
void Interrupt(const WaiterPtr& w) {
  auto ex = w->timer->get_executor();
  asio::post(ex, [w] {
    std::lock_guard lock(w->timer_mu);
    w->timer->expires_at(asio::steady_timer::time_point::min());
  });
}

// Requires the channel's lock. A waiter whose frame is destroyed without being resumed (its event
// loop went away) takes itself off the lists under that lock, so no wake-up is ever posted into
// a loop that is gone; one posted while the loop is being destroyed is in its queue first.
void Wake(const WaiterPtr& w, Waiter::End end) {
  w->end = end;
  Interrupt(w);
}

// Starts the timer wait under the waiter's lock (an Interrupt may run on another thread).
template <class Token>
auto AsyncPark(WaiterPtr waiter, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, WaiterPtr w) {
        std::lock_guard lock(w->timer_mu);
        w->timer->async_wait(std::move(handler));
      },
      token, std::move(waiter));
}

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

// A bounded queue, the senders that wait for room (each holding its value) and the receivers
// that wait for a value. Receivers wait only while nothing can be received, and senders only
// while there is no room and no receiver, so at most one of the two lists is ever filled.
struct ChanCore::State {
  explicit State(size_t c) : capacity(c) {}

  // Requires mu. Hands the value to the first waiting receiver, or buffers it.
  bool Put(Event& event) {
    if (!receivers.empty()) {
      WaiterPtr r = std::move(receivers.front());
      receivers.pop_front();
      r->value = std::move(event);
      Wake(r, Waiter::End::kDone);
      return true;
    }
    if (buffer.size() >= capacity) return false;
    buffer.push_back(std::move(event));
    return true;
  }

  // Requires mu. The next value: the oldest buffered one, whose room goes to the first waiting
  // sender, or (unbuffered) the first waiting sender's.
  std::optional<Event> Take() {
    std::optional<Event> out;
    if (!buffer.empty()) {
      out = std::move(buffer.front());
      buffer.pop_front();
    }
    if (!senders.empty()) {
      WaiterPtr s = std::move(senders.front());
      senders.pop_front();
      if (out) buffer.push_back(std::move(*s->value));
      else out = std::move(s->value);
      s->value.reset();
      Wake(s, Waiter::End::kDone);
    }
    return out;
  }

  // Requires mu. Takes a waiter that was not woken off its list.
  void Unlist(const WaiterPtr& w) {
    std::erase(senders, w);
    std::erase(receivers, w);
  }

  // Keeps a waiter listed for exactly as long as the frame that waits exists.
  class Listed {
   public:
    Listed(State& state, WaiterPtr waiter) : state_(state), waiter_(std::move(waiter)) {}
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() {
      std::lock_guard lock(state_.mu);
      if (waiter_->end == Waiter::End::kWaiting) state_.Unlist(waiter_);
    }

   private:
    State& state_;
    WaiterPtr waiter_;
  };

  const size_t capacity;
  mutable std::mutex mu;
  bool closed = false;
  std::deque<Event> buffer;
  std::deque<WaiterPtr> senders;
  std::deque<WaiterPtr> receivers;
};

namespace {

// Parks until the waiter is woken, its context ends or the awaiting task is cancelled.
asio::awaitable<void> Park(Context ctx, WaiterPtr waiter) {
  auto reg = ctx.OnDone([waiter] { Interrupt(waiter); });
  boost::system::error_code ec;
  co_await AsyncPark(waiter, asio::redirect_error(asio::use_awaitable, ec));
  co_return;
}

}  // namespace

ChanCore::ChanCore(size_t capacity) : state_(std::make_unique<State>(capacity)) {}
ChanCore::~ChanCore() = default;

size_t ChanCore::Capacity() const { return state_->capacity; }

bool ChanCore::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

size_t ChanCore::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->senders.size() + state_->receivers.size();
}

bool ChanCore::TrySend(Event event) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  return state_->Put(event);
}

asio::awaitable<Status> ChanCore::Send(Context ctx, Event event) {
  State& s = *state_;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(s.mu);
    if (s.closed) co_return ErrChanClosed;
    if (s.Put(event)) co_return Ok();
    if (Cancelled(cs)) co_return ErrCanceled;
    if (Error err = ctx.Err()) co_return err;
    waiter->timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    waiter->value = std::move(event);
    s.senders.push_back(waiter);
  }
  State::Listed listed(s, waiter);
  co_await Park(ctx, waiter);
  {
    std::lock_guard lock(s.mu);
    if (waiter->end == Waiter::End::kDone) co_return Ok();
    if (waiter->end == Waiter::End::kClosed) co_return ErrChanClosed;
    s.Unlist(waiter);
    waiter->end = Waiter::End::kLeft;
  }
  if (Error err = ctx.Err()) co_return err;
  co_return ErrCanceled;
}

std::optional<Event> ChanCore::TryReceive() {
  std::lock_guard lock(state_->mu);
  return state_->Take();
}

asio::awaitable<Result<Event>> ChanCore::Receive(Context ctx) {
  State& s = *state_;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(s.mu);
    if (std::optional<Event> ready = s.Take()) co_return std::move(*ready);
    if (s.closed) co_return ErrChanClosed;
    if (Cancelled(cs)) co_return ErrCanceled;
    if (Error err = ctx.Err()) co_return err;
    waiter->timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    s.receivers.push_back(waiter);
  }
  State::Listed listed(s, waiter);
  co_await Park(ctx, waiter);
  {
    std::lock_guard lock(s.mu);
    if (waiter->end == Waiter::End::kDone) co_return std::move(*waiter->value);
    if (waiter->end == Waiter::End::kClosed) co_return ErrChanClosed;
    s.Unlist(waiter);
    waiter->end = Waiter::End::kLeft;
  }
  if (Error err = ctx.Err()) co_return err;
  co_return ErrCanceled;
}

void ChanCore::Close() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  s.closed = true;
  // Waiting senders fail and their values are dropped; receivers wait only on an empty channel.
  for (const WaiterPtr& w : s.senders) {
    w->value.reset();
    Wake(w, Waiter::End::kClosed);
  }
  for (const WaiterPtr& w : s.receivers) Wake(w, Waiter::End::kClosed);
  s.senders.clear();
  s.receivers.clear();
}

}  // namespace brinmor::common::pubsub::detail
