#pragma once

// Pieces shared by the connections of this package; included by its .cc files only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net::internal {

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
class Direction {
 public:
  explicit Direction(const asio::any_io_executor& executor) : timer_(executor) {}

  // `owner` keeps the timer's handler from touching a destroyed connection.
  void SetDeadline(std::optional<TimePoint> t, std::weak_ptr<void> owner);
  // The deadline has passed: new operations fail at once.
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }

  void Begin(std::weak_ptr<void> owner);
  void End();
  // The pending operation was ended by the deadline.
  bool TimedOut() const { return timed_out_; }
  asio::cancellation_signal& Signal() { return signal_; }
  asio::cancellation_slot Slot() { return signal_.slot(); }
  void Stop() { timer_.cancel(); }

 private:
  void Arm(std::weak_ptr<void> owner);

  asio::steady_timer timer_;
  asio::cancellation_signal signal_;
  std::optional<TimePoint> deadline_;
  bool pending_ = false;
  bool timed_out_ = false;
  uint64_t arm_ = 0;
};

// The text of a system error in lower case ("connection refused").
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace brinmor::platform::net::internal
