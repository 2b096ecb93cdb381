#include "platform/base/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/base/wait_group.h"

namespace brinmor {

namespace {
// A task's cancellation signal and the executor it runs on. The signal is only touched there:
// emitted by a post to that executor, and retired by the task's completion handler, which runs
// there as well.
struct TaskSlot {
  explicit TaskSlot(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool ended = false;
};

void EmitCancel(const std::shared_ptr<TaskSlot>& slot) {
  asio::post(slot->executor, [slot] {
    if (!slot->ended) slot->signal.emit(asio::cancellation_type::terminal);
  });
}

void ReportException(std::exception_ptr e) {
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
}  // namespace

struct TaskGroup::State {
  asio::any_io_executor executor;
  Context ctx;
  CancelFunc cancel;
  mutable std::mutex mu;
  std::map<uint64_t, std::shared_ptr<TaskSlot>> tasks;
  uint64_t next_id = 1;
  bool cancelled = false;
  WaitGroup running;

  void Finish(uint64_t id) {
    std::shared_ptr<TaskSlot> slot;  // released outside the lock
    {
      std::lock_guard lock(mu);
      auto it = tasks.find(id);
      if (it != tasks.end()) {
        slot = std::move(it->second);
        tasks.erase(it);
      }
    }
    running.Done();
  }
};

asio::awaitable<bool> TaskGroup::WaitFor(std::shared_ptr<State> state, Duration budget) {
  auto [ctx, cancel] = WithTimeout(Background(), budget);
  Status s = co_await state->running.Wait(ctx);
  cancel();
  co_return s.has_value();
}

TaskGroup::TaskGroup(asio::any_io_executor executor, Context parent) : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  auto [ctx, cancel] = WithCancel(parent);
  state_->ctx = std::move(ctx);
  state_->cancel = std::move(cancel);
}

TaskGroup::~TaskGroup() { Cancel(); }

const Context& TaskGroup::Ctx() const { return state_->ctx; }
const asio::any_io_executor& TaskGroup::Executor() const { return state_->executor; }

void TaskGroup::Spawn(asio::awaitable<void> task) { Spawn(state_->executor, std::move(task)); }

void TaskGroup::Spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  auto slot = std::make_shared<TaskSlot>(std::move(executor));
  uint64_t id;
  bool cancelled;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->tasks.emplace(id, slot);
    cancelled = state_->cancelled;
    state_->running.Add();
  }
  // The handler keeps the slot, and so the task's cancellation signal, alive until the task ends,
  // also when the group itself is destroyed first. It runs on the task's executor.
  std::weak_ptr<State> weak = state_;
  asio::co_spawn(slot->executor, std::move(task),
                 asio::bind_cancellation_slot(slot->signal.slot(), [weak, id, slot](std::exception_ptr e) {
                   slot->ended = true;
                   if (e) ReportException(e);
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

asio::awaitable<bool> TaskGroup::Wait(Duration budget) { return WaitFor(state_, budget); }

asio::awaitable<bool> TaskGroup::Stop(Duration budget) {
  Cancel();
  return WaitFor(state_, budget);
}

bool TaskGroup::StopBlocking(Duration budget) {
  Cancel();
  return state_->running.WaitBlocking(budget);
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
