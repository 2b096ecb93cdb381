#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"

namespace brinmor {

// Counts work in flight: Add before starting a piece, Done when it has ended, from any thread;
// Wait ends when the count is zero. The count may rise again after a wait has ended.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n = 1);
  // One piece has ended. More Done than Add is a programming error.
  void Done();
  int64_t Count() const;

  // Ends when the count is zero (success), or fails with the context's error when the context
  // ends first, or with ErrCanceled when the wait itself is cancelled.
  asio::awaitable<Status> Wait(Context ctx) const;
  // For a thread that runs no event loop: true once the count is zero, false on timeout.
  bool WaitBlocking(Duration timeout) const;

 private:
  // The event a waiter awaits: set when the count drops to zero, replaced when it rises again.
  std::shared_ptr<Event> Current() const;

  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::shared_ptr<Event> zero_;
};

}  // namespace brinmor
