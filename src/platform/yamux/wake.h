#pragma once

// Wake-ups between the coroutines of one event loop that do not go through the reactor.
//
// A coroutine that waits on a Waiter leaves its continuation there. Wake moves it to the loop's
// queue of wake-ups; the queue runs the continuations when the innermost WakeScope ends, on
// the same thread and stack, or from one posted handler when no scope is open. So a reader woken
// by the session's read loop runs as soon as the frames of one read are dealt with, instead of
// after another turn of the event loop (each turn is an empty poll of the reactor: a system call).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/check.h"

namespace brinmor::platform::yamux {

namespace asio = boost::asio;

// A continuation without arguments, kept inline (a coroutine's continuation is a pointer or
// two) or on the heap when larger.
class Continuation {
 public:
  Continuation() = default;
  template <class H>
  explicit Continuation(H&& h) {
    using T = std::decay_t<H>;
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      new (buf_) T(std::forward<H>(h));
      ops_ = &kInlineOps<T>;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<H>(h));
      ops_ = &kHeapOps<T>;
    }
  }
  Continuation(Continuation&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->Move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  Continuation& operator=(Continuation&& o) noexcept {
    if (this != &o) {
      Reset();
      ops_ = o.ops_;
      if (ops_) ops_->Move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  ~Continuation() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // Runs it once; it is empty afterwards.
  void operator()() {
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->Run(buf_);
  }
  // Drops it without running it.
  void Reset() {
    if (!ops_) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->Destroy(buf_);
  }

 private:
  static constexpr size_t kInline = 4 * sizeof(void*);
  struct Ops {
    void (*Run)(void*);  // runs it, and destroys it before it runs
    void (*Destroy)(void*);  // destroys it without running it
    void (*Move)(void* from, void* to);  // moves it from one buffer to another, leaving from empty
  };
  template <class T>
  static constexpr Ops kInlineOps{
      [](void* p) {
        T h(std::move(*static_cast<T*>(p)));
        static_cast<T*>(p)->~T();
        std::move(h)();
      },
      [](void* p) { static_cast<T*>(p)->~T(); },
      [](void* from, void* to) {
        new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      }};
  template <class T>
  static constexpr Ops kHeapOps{
      [](void* p) {
        T* t = *static_cast<T**>(p);
        T h(std::move(*t));
        delete t;
        std::move(h)();
      },
      [](void* p) { delete *static_cast<T**>(p); },
      [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); }};

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

class Waiter;

// The wake-ups of one event loop (an io_context run by one thread). Its continuations, waiting
// or queued, are dropped when the loop is destroyed, as the loop's own operations are.
class WakeQueue final : public asio::execution_context::service {
 public:
  using key_type = WakeQueue;
  static asio::execution_context::id id;  // Asio's key of the service in its execution context

  explicit WakeQueue(asio::execution_context& ctx);
  ~WakeQueue() override;
  // The queue of the loop that runs ex (an io_context's executor).
  static WakeQueue& Of(const asio::any_io_executor& ex);

  // Queues w's continuation, if it waits; it runs at the end of the current scope or soon after.
  void Wake(Waiter& w);
  // Continuations resumed so far (a count for tests).
  uint64_t Resumed() const { return resumed_; }
  // Continuations resumed from a posted handler rather than at the end of a scope.
  uint64_t ResumedPosted() const { return resumed_posted_; }

 private:
  friend class Waiter;
  friend class WakeScope;
  void shutdown() override;
  void Register(Waiter* w);
  void Unregister(Waiter* w);
  void Run(bool posted);

  asio::any_io_executor ex_;
  std::vector<Continuation> queued_;
  std::vector<Continuation> running_;
  Waiter* waiting_ = nullptr;  // every waiter that holds a continuation, linked
  int depth_ = 0;
  bool posted_ = false;
  bool shut_ = false;
  uint64_t resumed_ = 0;
  uint64_t resumed_posted_ = 0;
};

// Opened around a piece of work that may wake coroutines (a batch of frames read, a write
// queued): the woken ones run when the outermost scope ends. Open it only where running other
// coroutines at its end is safe: at a point where no state of the caller is held across it.
class WakeScope {
 public:
  explicit WakeScope(WakeQueue& q) : q_(q) { ++q_.depth_; }
  ~WakeScope() {
    if (--q_.depth_ == 0 && !q_.queued_.empty()) q_.Run(false);
  }
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;

 private:
  WakeQueue& q_;
};

// One coroutine's wait for a wake-up. At most one coroutine waits at a time. A cancellation of
// the waiting coroutine wakes it (it sees its cancelled state when it resumes).
class Waiter {
 public:
  explicit Waiter(WakeQueue& q) : q_(q) {}
  ~Waiter() {
    if (cont_) q_.Unregister(this);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool Waiting() const { return static_cast<bool>(cont_); }

  // co_await w.Wait(): suspends until Wake.
  auto Wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          BRINMOR_CHECK(!cont_, "yamux: one coroutine waits on a waiter at a time");
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.template emplace<OnCancel>(this);
            slot_ = slot;
          }
          cont_ = Continuation(std::move(handler));
          q_.Register(this);
        },
        asio::use_awaitable);
  }

 private:
  friend class WakeQueue;
  struct OnCancel {
    Waiter* W;  // the waiter to wake; it outlives its cancellation slot
    void operator()(asio::cancellation_type) const {
      W->q_.Wake(*W);
    }
  };
  Continuation Take() {
    if (slot_.is_connected()) slot_.clear();
    slot_ = asio::cancellation_slot();
    q_.Unregister(this);
    return std::move(cont_);
  }

  WakeQueue& q_;
  Continuation cont_;
  asio::cancellation_slot slot_;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

}  // namespace brinmor::platform::yamux
