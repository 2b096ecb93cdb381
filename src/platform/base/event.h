#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor {

namespace asio = boost::asio;

// Set once, from any thread; awaited by any number of coroutines on any executors, and by
// threads that run no event loop. A waiter resumes on its own executor.
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // Wakes every waiter; later waits end at once. Setting it again does nothing.
  void Set();
  bool IsSet() const;

  // Ends once the event is set (success), or fails with the context's error when the context
  // ends first, or with ErrCanceled when the wait itself is cancelled. Run it on a
  // single-threaded executor or a strand, as every task is. The wait keeps what it needs
  // alive, so the event may be destroyed while it is awaited.
  asio::awaitable<Status> Wait(Context ctx) const;
  // For a thread that runs no event loop: true once set, false when the timeout passed first.
  bool WaitBlocking(Duration timeout) const;

 private:
  struct State;
  static asio::awaitable<Status> WaitOn(std::shared_ptr<State> state, Context ctx);

  std::shared_ptr<State> state_;
};

}  // namespace brinmor
