#include "platform/net/loops.h"

namespace brinmor::platform::net {

Loops::Loops(size_t n) {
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
  for (auto& loop : loops_) threads_.emplace_back([ioc = loop.get()] { ioc->run(); });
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

LoopExecutor Loops::Next() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor(); }

}  // namespace brinmor::platform::net
