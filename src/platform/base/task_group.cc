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

// Requires the group's lock: a task whose loop is being destroyed takes itself off the group's
// list under that lock, so the post is either in that loop's queue before it goes or not made.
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

// Lives as long as a task's completion handler. A handler destroyed without having run is a task
// whose event loop went away with its frame: the group forgets it then, so that nothing is posted
// to that loop later and waits do not count a task that can never end.
struct TaskGroup::Completion {
  std::weak_ptr<State> state;
  uint64_t id = 0;
  bool ran = false;
  Completion(std::weak_ptr<State> s, uint64_t task) : state(std::move(s)), id(task) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion();
};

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

TaskGroup::Completion::~Completion() {
  if (ran) return;
  if (auto s = state.lock()) s->Finish(id);
}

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
  auto completion = std::make_shared<Completion>(state_, id);
  asio::co_spawn(slot->executor, ReturningErrors(std::move(task)),
                 asio::bind_cancellation_slot(slot->signal.slot(), [completion, slot](std::exception_ptr e) {
                   slot->ended = true;
                   completion->ran = true;
                   if (e) ReportException(e);
                   if (auto s = completion->state.lock()) s->Finish(completion->id);
                 }));
  if (!cancelled) return;
  std::lock_guard lock(state_->mu);
  if (state_->tasks.contains(id)) EmitCancel(slot);
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cancel();
  std::lock_guard lock(state_->mu);
  for (auto& [id, slot] : state_->tasks) EmitCancel(slot);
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
