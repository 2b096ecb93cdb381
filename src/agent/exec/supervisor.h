#pragma once

// The supervisor of one exec: a long-lived task that owns the exec's child process. It starts
// the process when asked or when the exec's dependencies are met, restarts it after an exit or a
// failed start while they stay met, stops it when asked or when they are lost, and at its end
// stops it gracefully (an interrupt, then a kill of the whole process group). Its decisions are
// the ExecLifecycle's; everything reaches it as a message on one queue, read by its task alone.
//
// The child gets SIGKILL as its parent-death signal, which Linux sends when the thread that
// started it ends: every start happens on the supervisor's event loop, whose thread lives as
// long as the agent.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/exec/dependencies.h"
#include "agent/exec/lifecycle.h"
#include "agent/exec/manager.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"

namespace brinmor::agent::exec {

enum class CmdKind { kStart = 0, kStop = 1 };

// Stops a process at shutdown: SIGINT, then up to `timeout` for `done`, then a kill of its group.
// The caller waits. An interrupt that cannot be sent is returned (and no kill follows, unless
// the process's group still holds its outputs open: then the kill ends them).
asio::awaitable<Status> GracefullyShutdownProcess(Context ctx, std::shared_ptr<platform::process::Process> process,
                                                  std::shared_ptr<const Event> done, Duration timeout);
// SIGKILL to the process group the process leads; when that fails, to the process alone.
Status KillProcessTree(platform::process::Process& process);

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // ctx ends the supervisor; cancel ends ctx.
  Supervisor(ExecEnv env, ExecRecordPtr ex, platform::log::Logger logger, Context ctx, CancelFunc cancel);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Before Run: the exec's dependency wait, and how long to wait before reporting a timeout.
  void SetDependencies(DependencyWait wait, Duration timeout);

  // The supervisor's task.
  static asio::awaitable<void> Run(std::shared_ptr<Supervisor> self);

  // Hands a command to the task and waits for its reply: the start's result, or (for a stop)
  // none once the process has exited. No error when the supervisor has ended; ctx's error when
  // ctx ends first.
  asio::awaitable<Status> Exchange(Context ctx, CmdKind kind);
  void Cancel() { cancel_(); }
  // The supervisor's context: it ends with Cancel.
  const Context& Ctx() const { return ctx_; }
  // Set when the task has ended.
  const Event& Exited() const { return exited_; }

  // One item of the supervisor's queue (defined in the .cc).
  struct Msg;

 private:
  struct Running {
    std::shared_ptr<platform::process::Process> Process;
    std::shared_ptr<Event> Done;  // set once it has exited
    uint64_t Seq = 0;             // which start it was
  };
  struct Timer {
    uint64_t Seq = 0;  // matches the message it sends
    CancelFunc Stop;
  };

  asio::awaitable<Status> AttemptStart();
  asio::awaitable<Result<Running>> StartProcess();
  void StopProcessAsync();
  asio::awaitable<void> HandleCmd(Msg msg);
  asio::awaitable<void> HandleDepState(const std::string& state);
  void HandleDepTimeout();
  void HandleProcessExited();
  asio::awaitable<void> HandleRetryFired();
  asio::awaitable<void> HandleCtxDone();
  std::optional<Timer> Arm(int kind, Duration d);
  static void Drop(std::optional<Timer>& timer);
  void DrainPendingStops();

  ExecEnv env_;
  ExecRecordPtr ex_;
  platform::log::Logger logger_;
  std::optional<DependencyWait> dep_;
  Duration dep_timeout_;
  Context ctx_;
  CancelFunc cancel_;
  Event exited_;
  ExecLifecycle lifecycle_{false, false};
  std::optional<Running> running_;
  std::optional<Timer> retry_timer_;
  std::optional<Timer> dep_timeout_timer_;
  std::vector<common::pubsub::Chan<Error>> pending_stops_;
  uint64_t seq_ = 0;
  common::pubsub::Chan<Msg> inbox_;
  TaskGroup tasks_;  // timers, the process's exit watcher and kill timers, the dependency feed
};

}  // namespace brinmor::agent::exec
