/*
 * Work guards keep each loop's run() from returning while it is idle, until Stop or Drain clears
 * them. Each thread then counts itself in ended_ under ended_mu_, and Drain waits on that count
 * before joining.
 */
#include "platform/net/loops.h"

namespace brinmor::platform::net {

Loops::Loops(size_t n) {
  // hardware_concurrency() may return 0 when the count is unknown, so at least one loop is made.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(loops_.back()->get_executor()));
  }
}

Loops::~Loops() {
  Stop();
  Join();
}

void Loops::Start() {
  if (!threads_.empty()) return;
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    threads_.emplace_back([this, ioc = loop.get()] {
      ioc->run();
      std::lock_guard lock(ended_mu_);
      ++ended_;
      ended_cv_.notify_all();
    });
  }
}

void Loops::Stop() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
}

void Loops::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool Loops::Drain(std::chrono::milliseconds budget) {
  guards_.clear();
  bool all_ended;
  {
    std::unique_lock lock(ended_mu_);
    all_ended = ended_cv_.wait_for(lock, budget, [this] { return ended_ >= threads_.size(); });
  }
  if (!all_ended)
    for (auto& loop : loops_) loop->stop();
  Join();
  // A loop that ran out of work first may since have been given some by another loop.
  for (int round = 0; round < 1000; ++round) {
    size_t ran = 0;
    for (auto& loop : loops_) {
      // Without restart(), poll() on a stopped context returns at once. Passes repeat because a
      // handler may post to a loop already polled.
      loop->restart();
      ran += loop->poll();
    }
    if (ran == 0) break;
  }
  return all_ended;
}

LoopExecutor Loops::Next() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor(); }

}  // namespace brinmor::platform::net
