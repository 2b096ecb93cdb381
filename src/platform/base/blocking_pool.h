#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor {

namespace asio = boost::asio;

// A bounded pool's queue is full: the work was not queued.
inline constexpr Sentinel ErrPoolFull{"blocking pool queue is full"};

// A small fixed set of threads for work that blocks (key generation, files, name look-ups), so
// that it never runs on an event loop. The awaiting coroutine resumes on its own executor. When
// the context ends first the wait ends with its error: work not yet started never starts, work
// already running finishes and its result is dropped.
class BlockingPool {
 public:
  // max_queued > 0 bounds the work waiting for a thread: beyond it Run fails at once with
  // ErrPoolFull, so a flood of one kind of work cannot build an unbounded backlog; 0: unbounded.
  explicit BlockingPool(size_t threads, size_t max_queued = 0);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Lets the running work finish, drops what has not started, and joins the threads.
  ~BlockingPool();

  // The pool of the process, started at first use with four threads; it is never destroyed.
  static BlockingPool& Default();

  // Runs fn on a pool thread and returns its result (T may be void: a Status).
  template <class T>
  asio::awaitable<Result<T>> Run(Context ctx, std::function<Result<T>()> fn);

 private:
  // Queues job; it ran when the wait succeeds.
  asio::awaitable<Status> RunErased(Context ctx, std::function<void()> job);
  void Loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t max_queued_;
  std::vector<std::thread> threads_;
};

template <class T>
asio::awaitable<Result<T>> BlockingPool::Run(Context ctx, std::function<Result<T>()> fn) {
  // Shared with the job, which may outlive this wait.
  auto out = std::make_shared<std::optional<Result<T>>>();
  std::function<void()> job = [fn = std::move(fn), out] { out->emplace(fn()); };
  Status ran = co_await RunErased(std::move(ctx), std::move(job));
  if (!ran.has_value()) co_return ran.error();
  co_return std::move(**out);
}

// BlockingPool::Default().Run(ctx, fn).
template <class F>
auto RunBlocking(Context ctx, F fn) {
  using R = std::invoke_result_t<F&>;
  return BlockingPool::Default().Run(std::move(ctx), std::function<R()>(std::move(fn)));
}

}  // namespace brinmor
