#pragma once

// Pieces shared by the connections of this package; included by its .cc files only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/net/conn.h"
#include "platform/net/loops.h"

namespace brinmor::platform::net::internal {

// The io_context executor under `ex` (itself, or the one under a strand); none when `ex`
// runs on something else.
std::optional<LoopExecutor> LoopOf(const asio::any_io_executor& ex);
// As LoopOf, for callers that cannot go on without one.
LoopExecutor MustLoopOf(const asio::any_io_executor& ex);

// While in scope, cancellation of the calling coroutine (a task group's stop) is passed on to
// `target`, the signal bound to the operation in progress.
class ForwardCancellation {
 public:
  ForwardCancellation(asio::cancellation_slot parent, asio::cancellation_signal& target);
  ForwardCancellation(const ForwardCancellation&) = delete;
  ForwardCancellation& operator=(const ForwardCancellation&) = delete;
  ~ForwardCancellation();

 private:
  asio::cancellation_slot parent_;
};

// One direction (read or write) of a socket connection: its deadline, and the signal that ends
// its pending operation when the deadline passes. Used on the connection's executor only.
// The timer is armed lazily: it stays armed across operations while the deadline holds, and
// a deadline moved later re-arms it only when it fires, so an operation costs no timer work.
class Direction {
 public:
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor>;

  explicit Direction(const LoopExecutor& executor) : timer_(executor) {}

  // `owner` keeps the timer's handler from touching a destroyed connection.
  void SetDeadline(std::optional<TimePoint> t, std::weak_ptr<void> owner);
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // The deadline has passed: new operations fail at once.
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }

  void Begin(std::weak_ptr<void> owner);
  void End() { pending_ = false; }
  // The pending operation was ended by the deadline.
  bool TimedOut() const { return timed_out_; }
  asio::cancellation_signal& Signal() { return signal_; }
  asio::cancellation_slot Slot() { return signal_.slot(); }
  void Stop();

 private:
  void Arm(std::weak_ptr<void> owner);
  void Disarm();

  Timer timer_;
  asio::cancellation_signal signal_;
  std::optional<TimePoint> deadline_;
  std::optional<TimePoint> armed_at_;  // the expiry of the wait in flight
  bool pending_ = false;
  bool timed_out_ = false;
  uint64_t arm_ = 0;
};

// The text of a system error in lower case ("connection refused").
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace brinmor::platform::net::internal
