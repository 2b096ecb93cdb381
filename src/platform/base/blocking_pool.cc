#include "platform/base/blocking_pool.h"

#include <atomic>

#include "platform/base/check.h"
#include "platform/base/event.h"

namespace brinmor {

BlockingPool::BlockingPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  BRINMOR_CHECK(threads > 0, "a blocking pool needs a thread");
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

BlockingPool::~BlockingPool() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

BlockingPool& BlockingPool::Default() {
  static BlockingPool* pool = new BlockingPool(4);  // lives until the process ends
  return *pool;
}

void BlockingPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

namespace {
// What a queued job and its waiter share; the waiter may be gone when the job ends.
struct Pending {
  Event Done;
  std::atomic<bool> Ran{false};
  std::atomic<bool> Abandoned{false};  // the waiter has left
};
}  // namespace

asio::awaitable<Status> BlockingPool::RunErased(Context ctx, std::function<void()> job) {
  if (Error e = ctx.Err()) co_return e;
  auto pending = std::make_shared<Pending>();
  bool full = false;
  {
    std::lock_guard lock(mu_);
    full = max_queued_ > 0 && queue_.size() >= max_queued_;
    if (!full) queue_.emplace_back([ctx, job = std::move(job), pending] {
      // Work whose waiter has gone is not started.
      if (!ctx.Done() && !pending->Abandoned) {
        job();
        pending->Ran = true;
      }
      pending->Done.Set();
    });
  }
  if (full) co_return Error(ErrPoolFull);
  wake_.notify_one();
  Status waited = co_await pending->Done.Wait(ctx);
  if (!waited.has_value()) {
    pending->Abandoned = true;
    co_return waited;
  }
  if (!pending->Ran) co_return ctx.Err() ? ctx.Err() : Error(ErrCanceled);
  co_return Ok();
}

}  // namespace brinmor
