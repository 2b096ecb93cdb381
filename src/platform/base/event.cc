#include "platform/base/event.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace brinmor {

// A waiter parks on a timer that never expires, on its own executor; waking it is cancelling
// that timer by a post to the same executor, so no timer is touched from a foreign thread.
// A waiter whose frame is destroyed without being resumed (its event loop went away) takes its
// entry out under the lock, and Set posts under that lock, so no wake-up is ever posted into a
// loop that is gone.
struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::map<uint64_t, std::shared_ptr<asio::steady_timer>> waiters;
  uint64_t next_id = 1;
};

namespace {

void Wake(std::shared_ptr<asio::steady_timer> timer) {
  auto ex = timer->get_executor();
  asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
}

}  // namespace

asio::awaitable<Status> Event::WaitOn(std::shared_ptr<State> state, Context ctx) {
  {
    std::lock_guard lock(state->mu);
    if (state->set) co_return Ok();
  }
  if (Error e = ctx.Err()) co_return e;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  // Keeps a waiter listed for exactly as long as its frame exists.
  struct Listed {
    std::shared_ptr<State> state;
    uint64_t id = 0;
    explicit Listed(std::shared_ptr<State> s) : state(std::move(s)) {}
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() {
      if (id == 0) return;
      std::lock_guard lock(state->mu);
      state->waiters.erase(id);
    }
  };
  Listed listed{state};
  {
    std::lock_guard lock(state->mu);
    if (state->set) co_return Ok();
    listed.id = state->next_id++;
    state->waiters.emplace(listed.id, timer);
  }
  auto reg = ctx.OnDone([timer] { Wake(timer); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  bool set;
  {
    std::lock_guard lock(state->mu);
    set = state->set;
  }
  if (set) co_return Ok();
  if (Error e = ctx.Err()) co_return e;
  co_return Error(ErrCanceled);  // the wait itself was cancelled
}

Event::Event() : state_(std::make_shared<State>()) {}
Event::~Event() = default;

void Event::Set() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->set) return;
    state_->set = true;
    // Under the lock: a waiter being destroyed with its loop waits here until the post is in.
    for (auto& [id, timer] : state_->waiters) Wake(timer);
    state_->waiters.clear();
  }
  state_->cv.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

asio::awaitable<Status> Event::Wait(Context ctx) const { return WaitOn(state_, std::move(ctx)); }

bool Event::WaitBlocking(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout.Chrono(), [this] { return state_->set; });
}

}  // namespace brinmor
