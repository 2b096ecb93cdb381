#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/pubsub/event.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::common::pubsub {

namespace asio = boost::asio;

inline constexpr Sentinel ErrChanClosed{"channel closed"};

namespace detail {

// The one channel implementation behind every Chan<T>: a bounded queue of events between tasks
// on any threads. Typed channels store their values as events, so the channel code is compiled
// once, in chan.cc.
//
// Waiting operations must be awaited from a strand (or a single-threaded context): the end of
// their context is delivered by a post to the awaiting coroutine's executor.
class ChanCore {
 public:
  explicit ChanCore(size_t capacity);
  ~ChanCore();
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  size_t Capacity() const;
  // Puts the event in without waiting: fails when the channel is full (for capacity 0: when no
  // receiver waits at this instant) or closed.
  bool TrySend(Event event);
  // Waits until the channel takes the event; fails with ErrChanClosed when the channel is or
  // becomes closed, or with the context's error when it ends first.
  asio::awaitable<Status> Send(Context ctx, Event event);
  // A value that is ready now, if any.
  std::optional<Event> TryReceive();
  // The next value; ErrChanClosed once the channel is closed and its remaining values are taken,
  // or the context's error when it ends first.
  asio::awaitable<Result<Event>> Receive(Context ctx);
  // Closes the channel once (later calls do nothing): sends fail from now on, waiting senders
  // fail, and receivers get the remaining values and then learn that it is closed.
  void Close();
  bool Closed() const;
  // Senders and receivers that wait on the channel now: how a test knows that one has begun to
  // wait before it acts.
  size_t Waiting() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

template <class T>
Event Wrap(T value) {
  if constexpr (std::is_same_v<T, Event>) return value;
  else return Event(std::move(value));
}

template <class T>
T Unwrap(const Event& event) {
  if constexpr (std::is_same_v<T, Event>) return event;
  else return *event.As<T>();
}

}  // namespace detail

// A handle to a bounded first-in-first-out channel of T values with a fixed capacity (0: a send
// completes only when a receiver takes the value). Handles are cheap to copy and compare equal
// when they name the same channel; the default handle names none.
template <class T>
class Chan {
 public:
  Chan() = default;
  static Chan Make(size_t capacity) { return Chan(std::make_shared<detail::ChanCore>(capacity)); }

  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const Chan& other) const { return core_ == other.core_; }

  size_t Capacity() const { return core_->Capacity(); }
  bool TrySend(T value) const { return core_->TrySend(detail::Wrap<T>(std::move(value))); }
  asio::awaitable<Status> Send(Context ctx, T value) const {
    std::shared_ptr<detail::ChanCore> core = core_;
    Status sent = co_await core->Send(ctx, detail::Wrap<T>(std::move(value)));
    co_return sent;
  }
  std::optional<T> TryReceive() const {
    std::optional<Event> event = core_->TryReceive();
    if (!event) return std::nullopt;
    return detail::Unwrap<T>(*event);
  }
  asio::awaitable<Result<T>> Receive(Context ctx) const {
    std::shared_ptr<detail::ChanCore> core = core_;
    Result<Event> event = co_await core->Receive(ctx);
    if (!event) co_return event.error();
    // In place: for T = Error a plain value would convert to a failed Result.
    co_return Result<T>(std::in_place, detail::Unwrap<T>(*event));
  }
  void Close() const { core_->Close(); }
  bool Closed() const { return core_->Closed(); }
  size_t Waiting() const { return core_->Waiting(); }

  // The untyped channel, for the channel utilities.
  const std::shared_ptr<detail::ChanCore>& Core() const { return core_; }

 private:
  explicit Chan(std::shared_ptr<detail::ChanCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChanCore> core_;
};

}  // namespace brinmor::common::pubsub
