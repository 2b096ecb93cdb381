#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace brinmor {

namespace asio = boost::asio;

// The long-lived tasks of one owner. Tasks run on the executor the group is given (one
// io_context run by one thread, or a strand); Cancel ends the group's context and emits terminal
// cancellation to each task on that executor; Stop also waits, within a budget, for the tasks to
// end. Declare it as the owner's last member, so it is the first to go.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor, Context parent = Background());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the tasks that still run; it does not wait for them.
  ~TaskGroup();

  // The group's context: pass it to the tasks; it ends with Cancel or Stop.
  const Context& Ctx() const;
  const asio::any_io_executor& Executor() const;

  // Starts a task. A task spawned after Cancel starts already cancelled.
  void Spawn(asio::awaitable<void> task);
  // Starts a task on another executor: that of the connection it serves, say.
  void Spawn(asio::any_io_executor executor, asio::awaitable<void> task);

  void Cancel();
  // Waits until every task has ended or the budget is spent; true when all ended.
  asio::awaitable<bool> Wait(Duration budget);
  // Cancel, then Wait.
  asio::awaitable<bool> Stop(Duration budget);
  // Stop for a thread that runs none of the group's tasks (never an I/O thread).
  bool StopBlocking(Duration budget);

  size_t Running() const;

 private:
  struct State;
  struct Completion;
  static asio::awaitable<bool> WaitFor(std::shared_ptr<State> state, Duration budget);

  std::shared_ptr<State> state_;
};

// Runs `task` with Asio's throw-on-cancel turned off for the whole coroutine thread it runs in.
// By default, once a coroutine thread is cancelled every later co_await in it throws, even the
// await co_spawn adds after the task has returned, where nothing catches it and the process ends.
// Our awaited operations return their errors instead. TaskGroup wraps every task in it; wrap
// anything else that is co_spawned with a cancellation slot (`use_awaitable` passes the caller's).
template <class T>
asio::awaitable<T> ReturningErrors(asio::awaitable<T> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(task);
}

// Waits for the duration; fails with the context's error when it ends first. Run it on a strand
// or a single-threaded context, as every task is.
asio::awaitable<Status> Sleep(Context ctx, Duration d);
// Waits until the context is done and returns its error.
asio::awaitable<Error> WaitDone(Context ctx);

}  // namespace brinmor
