/*
 * Counts pending work under a mutex and gives each rise from zero its own Event, which the Done
 * that brings the count back to zero sets. Waiters share ownership of that event, so a later Add
 * does not disturb them.
 */
#include "platform/base/wait_group.h"

#include "platform/base/check.h"

namespace brinmor {

namespace {
asio::awaitable<Status> WaitEvent(std::shared_ptr<Event> event, Context ctx) {
  // No event means the count was zero; ctx is then not looked at, even if it has ended.
  if (!event) co_return Ok();
  co_return co_await event->Wait(std::move(ctx));
}
}  // namespace

void WaitGroup::Add(int64_t n) {
  BRINMOR_CHECK(n >= 0, "WaitGroup::Add takes a count of zero or more");
  std::lock_guard lock(mu_);
  if (count_ == 0 && n > 0) zero_ = std::make_shared<Event>();
  count_ += n;
}

void WaitGroup::Done() {
  std::shared_ptr<Event> reached;
  {
    std::lock_guard lock(mu_);
    BRINMOR_CHECK(count_ > 0, "WaitGroup::Done without a matching Add");
    if (--count_ == 0) reached = std::move(zero_);
  }
  // Set after the lock is released, so whatever it wakes can take mu_ again.
  if (reached) reached->Set();
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::shared_ptr<Event> WaitGroup::Current() const {
  std::lock_guard lock(mu_);
  return count_ == 0 ? nullptr : zero_;
}

// Not a coroutine itself: the event is picked when Wait is called, not when the result is first
// awaited.
asio::awaitable<Status> WaitGroup::Wait(Context ctx) const { return WaitEvent(Current(), std::move(ctx)); }

bool WaitGroup::WaitBlocking(Duration timeout) const {
  auto event = Current();
  return !event || event->WaitBlocking(timeout);
}

}  // namespace brinmor
