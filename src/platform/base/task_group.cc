#include "platform/base/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace brinmor {

namespace {
struct TaskSlot {
  explicit TaskSlot(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

void EmitCancel(const std::shared_ptr<TaskSlot>& slot) {
  asio::post(slot->strand, [slot] { slot->signal.emit(asio::cancellation_type::terminal); });
}
}  // namespace

struct TaskGroup::State {
  asio::any_io_executor executor;
  Context ctx;
  CancelFunc cancel;
  mutable std::mutex mu;
  std::condition_variable idle;
  std::map<uint64_t, std::shared_ptr<TaskSlot>> tasks;
  uint64_t next_id = 1;
  bool cancelled = false;

  void Finish(uint64_t id) {
    std::shared_ptr<TaskSlot> slot;  // released outside the lock
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    if (it != tasks.end()) {
      slot = std::move(it->second);
      tasks.erase(it);
    }
    if (tasks.empty()) idle.notify_all();
  }
};

TaskGroup::TaskGroup(asio::any_io_executor executor, Context parent) : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  auto [ctx, cancel] = WithCancel(parent);
  state_->ctx = std::move(ctx);
  state_->cancel = std::move(cancel);
}

TaskGroup::~TaskGroup() { Cancel(); }

const Context& TaskGroup::Ctx() const { return state_->ctx; }
const asio::any_io_executor& TaskGroup::Executor() const { return state_->executor; }

void TaskGroup::Spawn(asio::awaitable<void> task) {
  auto slot = std::make_shared<TaskSlot>(asio::make_strand(state_->executor));
  uint64_t id;
  bool cancelled;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->tasks.emplace(id, slot);
    cancelled = state_->cancelled;
  }
  // The handler keeps the slot, and so the task's cancellation signal, alive until the task ends,
  // also when the group itself is destroyed first.
  std::weak_ptr<State> weak = state_;
  asio::co_spawn(slot->strand, std::move(task),
                 asio::bind_cancellation_slot(slot->signal.slot(), [weak, id, slot](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (se.code() != asio::error::operation_aborted)
                         std::fprintf(stderr, "task ended with an exception: %s\n", se.what());
                     } catch (const std::exception& ex) {
                       std::fprintf(stderr, "task ended with an exception: %s\n", ex.what());
                     } catch (...) {
                       std::fprintf(stderr, "task ended with an unknown exception\n");
                     }
                   }
                   if (auto s = weak.lock()) s->Finish(id);
                 }));
  if (cancelled) EmitCancel(slot);
}

void TaskGroup::Cancel() {
  std::vector<std::shared_ptr<TaskSlot>> slots;
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
    for (auto& [id, slot] : state_->tasks) slots.push_back(slot);
  }
  state_->cancel();
  for (auto& slot : slots) EmitCancel(slot);
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

asio::awaitable<bool> TaskGroup::Wait(Duration budget) {
  // Stopping is rare: a short poll keeps this free of cross-thread timer cancellation.
  auto deadline = Clock::now() + budget.Chrono();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Duration tick = Millisecond;
  for (;;) {
    if (Running() == 0) co_return true;
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<Clock::duration>(tick.Chrono(), deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (tick < 10 * Millisecond) tick = tick * 2;
  }
}

asio::awaitable<bool> TaskGroup::Stop(Duration budget) {
  Cancel();
  co_return co_await Wait(budget);
}

bool TaskGroup::StopBlocking(Duration budget) {
  Cancel();
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, budget.Chrono(), [this] { return state_->tasks.empty(); });
}

asio::awaitable<Status> Sleep(Context ctx, Duration d) {
  if (Error e = ctx.Err()) co_return e;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d.Chrono());
  auto reg = ctx.OnDone([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (Error e = ctx.Err()) co_return e;
  if (ec == asio::error::operation_aborted) co_return Error(ErrCanceled);
  co_return Ok();
}

asio::awaitable<Error> WaitDone(Context ctx) {
  if (Error e = ctx.Err()) co_return e;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto reg = ctx.OnDone([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (Error e = ctx.Err()) co_return e;
  co_return Error(ErrCanceled);  // the wait itself was cancelled
}

}  // namespace brinmor
