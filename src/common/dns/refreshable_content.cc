/*
 * Keeps one fetched text behind a mutex, shared by copies and replaced by a single refresh loop.
 * Render must come first: it creates the state, fills it and stores the fetch the loop needs. The
 * loop then sleeps a period, fetches on the blocking pool and stores each success.
 */
#include "common/dns/refreshable_content.h"

#include <atomic>
#include <mutex>

#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"

namespace brinmor::common::dns {

struct RefreshableContent::State {
  mutable std::mutex Mu;
  std::string Content;
  // Set by the render that turned auto-refresh on; read only after.
  FetchFunc Refetch;
  Duration Period;
  std::atomic<bool> Refreshing{false};

  std::string Get() const {
    std::lock_guard lock(Mu);
    return Content;
  }
  void Set(std::string value) {
    std::lock_guard lock(Mu);
    Content = std::move(value);
  }
};

namespace {

asio::awaitable<void> Nothing() { co_return; }

asio::awaitable<void> Refresh(std::shared_ptr<RefreshableContent::State> s, Context ctx) {
  // The exchange lets one caller through. Without a stored fetch the flag stays untouched, so a
  // loop can still start after a later render stores one.
  if (!s->Refetch || s->Refreshing.exchange(true)) co_return;
  for (;;) {
    if (Status slept = co_await Sleep(ctx, s->Period); !slept) co_return;
    auto fetched = co_await BlockingPool::Default().Run<std::string>(ctx, s->Refetch);
    if (fetched) s->Set(std::move(*fetched));
  }
}

}  // namespace

Status RefreshableContent::Render(FetchFunc fetch, bool auto_refresh, Duration period) {
  if (auto_refresh && period <= Duration())
    return Errorf("dns: auto-refresh needs a positive period, not %v", period);
  if (!state_) state_ = std::make_shared<State>();
  // Empty stands for not fetched yet, so a source that gave an empty text is fetched again at the
  // next render.
  if (state_->Get().empty()) {
    BRINMOR_TRY_ASSIGN(std::string content, fetch());
    state_->Set(std::move(content));
  }
  if (auto_refresh && !state_->Refetch) {
    state_->Refetch = std::move(fetch);
    state_->Period = period;
  }
  return Ok();
}

std::string RefreshableContent::Value() const { return state_ ? state_->Get() : std::string(); }

asio::awaitable<void> RefreshableContent::RefreshLoop(Context ctx) const {
  if (!state_) return Nothing();
  return Refresh(state_, std::move(ctx));
}

}  // namespace brinmor::common::dns
