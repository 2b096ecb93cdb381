#include "platform/yamux/wake.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace brinmor::platform::yamux {

asio::execution_context::id WakeQueue::id;

WakeQueue::WakeQueue(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), ex_(static_cast<asio::io_context&>(ctx).get_executor()) {}

WakeQueue::~WakeQueue() { shutdown(); }

WakeQueue& WakeQueue::Of(const asio::any_io_executor& ex) {
  // Every loop of this program is an io_context run by one thread.
  return asio::use_service<WakeQueue>(static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)));
}

void WakeQueue::Register(Waiter* w) {
  w->prev_ = nullptr;
  w->next_ = waiting_;
  if (waiting_) waiting_->prev_ = w;
  waiting_ = w;
}

void WakeQueue::Unregister(Waiter* w) {
  if (w->prev_) w->prev_->next_ = w->next_;
  else if (waiting_ == w) waiting_ = w->next_;
  if (w->next_) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
}

void WakeQueue::Wake(Waiter& w) {
  if (!w.cont_ || shut_) return;
  queued_.push_back(w.Take());
  if (depth_ > 0 || posted_) return;
  // No scope will end to run it: one handler of the loop does.
  posted_ = true;
  asio::post(ex_, [this] {
    posted_ = false;
    Run(true);
  });
}

void WakeQueue::Run(bool posted) {
  // Continuations woken while these run join the queue; a scope that one of them opens and
  // ends runs those itself, so each runs once, in order of waking.
  while (!queued_.empty() && !shut_) {
    std::vector<Continuation> batch;
    batch.swap(running_);
    batch.swap(queued_);  // queued_ takes running_'s spare capacity
    for (Continuation& c : batch) {
      if (!c) continue;
      ++resumed_;
      if (posted) ++resumed_posted_;
      c();
    }
    batch.clear();
    if (running_.capacity() < batch.capacity()) running_.swap(batch);
  }
}

void WakeQueue::shutdown() {
  // As the loop's own operations are: continuations that will never run are destroyed, which
  // destroys their coroutines (and so what those hold).
  shut_ = true;
  while (waiting_) {
    Waiter* w = waiting_;
    Continuation c = w->Take();
    c.Reset();
  }
  while (!queued_.empty()) {
    std::vector<Continuation> drop;
    drop.swap(queued_);
    drop.clear();
  }
}

}  // namespace brinmor::platform::yamux
