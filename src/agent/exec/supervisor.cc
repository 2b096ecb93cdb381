/*
 * Keeps one exec's process in step with commands, dependency states and exits. Run is a single
 * loop over an inbox; timers, the dependency forwarder, the process watcher and callers of
 * Exchange reach it through messages, so the lifecycle, the running process and the timers are
 * changed by that loop alone and need no lock. The lifecycle decides each step and the handlers
 * carry it out. SetDependencies has to come before Run, which reads the dependencies as it begins.
 * When the context ends, Run stops the process, answers the callers still waiting and sets the
 * exit event.
 */
#include "agent/exec/supervisor.h"

#include <signal.h>

#include <mutex>

#include "platform/base/format.h"

namespace brinmor::agent::exec {

namespace {

using platform::process::Process;

enum MsgKind : int { kCmd, kDepState, kExited, kRetryFired, kDepTimeout };

// How long the end of a supervisor waits for a killed process to be reaped, so that its record
// shows the exit.
constexpr Duration kReapWait = 2 * Second;

// Once eight messages are queued, further senders wait until the loop takes one or their context
// ends.
constexpr size_t kInboxCapacity = 8;

}  // namespace

struct Supervisor::Msg {
  int Kind = kCmd;
  CmdKind Cmd = CmdKind::kStart;  // kCmd
  Context CmdCtx;                 // kCmd: the caller's
  common::pubsub::Chan<Error> Reply;  // kCmd: capacity 1, so a reply never waits
  std::string DepState;  // kDepState
  uint64_t Seq = 0;      // kExited, kRetryFired, kDepTimeout: which process or timer
};

namespace {

using Inbox = common::pubsub::Chan<Supervisor::Msg>;

}  // namespace

// The group signal also reaches the children of the process. If the group cannot be signalled, the
// process alone is tried and that result is returned.
Status KillProcessTree(Process& process) {
  if (process.SignalGroup(SIGKILL)) return Ok();
  return process.Signal(SIGKILL);
}

// Interrupts the process alone, waits for `done`, and kills the whole group only when the timeout
// has run out. If ctx ends first, nothing is killed and the result is still Ok. The one error
// returned is that of an interrupt that failed with no group left to signal.
asio::awaitable<Status> GracefullyShutdownProcess(Context ctx, std::shared_ptr<Process> process,
                                                  std::shared_ptr<const Event> done, Duration timeout) {
  platform::log::Logger logger = platform::log::FromContext(ctx);
  Status sent = process->Signal(SIGINT);
  // A failed interrupt does not settle the matter: signal 0 delivers nothing and only tests
  // whether the group still exists.
  if (!sent) {
    logger.Error().Err(sent.error()).Msg("error sending interrupt signal to process");
    // The leader is gone; what is left of its group still holds its outputs (its exit is not
    // complete until they close), and only the kill below ends that.
    if (!process->SignalGroup(0)) co_return sent.error();
  }
  auto [wait_ctx, release] = WithTimeout(ctx, timeout);
  Status exited = co_await done->Wait(wait_ctx);
  // Only a deadline reached while ctx is still live counts as the timeout, so a cancelled caller
  // does not set off the kill.
  const bool timed_out = !exited && !ctx.Err() && exited.error().Is(ErrDeadlineExceeded);
  release();
  if (exited) {
    logger.Debug().Msg("process stopped gracefully");
  } else if (!timed_out) {
    logger.Debug().Msg("context cancelled while waiting for process to exit");
  } else {
    logger.Warn().Dur("timeout", timeout).Msg("timeout waiting for process to exit, sending kill signal");
    Status killed = KillProcessTree(*process);
    if (!killed) logger.Error().Err(killed.error()).Msg("error killing process");
  }
  co_return Ok();
}

namespace {

asio::awaitable<void> FireAfter(std::shared_ptr<tunnel::model::RetryClock> clock, Context ctx, Inbox inbox,
                                Supervisor::Msg msg, Duration d) {
  // A cancelled sleep sends nothing. A timer stopped just after its sleep may already have a
  // message queued, which Run recognises by its number.
  Status slept = co_await clock->Sleep(ctx, d);
  if (!slept) co_return;
  (void)co_await inbox.Send(ctx, std::move(msg));
}

// Waits for the process, records its exit, then tells the supervisor. It runs on after the
// supervisor's context has ended: the graceful stop waits for `done`.
asio::awaitable<void> WatchExit(std::shared_ptr<Process> process, ExecRecordPtr ex, platform::log::Logger logger,
                                std::shared_ptr<Event> done, Inbox inbox, uint64_t seq) {
  Result<platform::process::ExitStatus> status = co_await process->Wait(Background());
  {
    // A failed wait also counts as finished, with ExitStatus left empty as StartProcess cleared
    // it.
    std::unique_lock lock(ex->Mu);
    ex->Finished = true;
    if (status) ex->ExitStatus = status->String();
  }
  if (!status) {
    logger.Error().Err(status.error()).Msg("error waiting for cmd");
  } else if (!status->Success()) {
    logger.Error().Err(Error(status->String())).Msg("error waiting for cmd");
  }
  // Set after the record is written, so that whoever wakes on `done` finds the exit there. It
  // comes before the send because a full inbox could hold that up while the loop, in
  // HandleCtxDone, is itself waiting for `done`.
  done->Set();
  Supervisor::Msg msg;
  msg.Kind = kExited;
  msg.Seq = seq;
  (void)co_await inbox.Send(Background(), std::move(msg));
}

// An asynchronous stop's kill timer: the group is killed unless the process exits in time.
asio::awaitable<void> KillAfter(std::shared_ptr<Process> process, std::shared_ptr<Event> done, Duration timeout,
                                Context group_ctx) {
  // The wait hangs on the task group's context, not the supervisor's, so a pending kill survives
  // the end of ctx_ and is dropped only when Run cancels the group.
  auto [wait_ctx, release] = WithTimeout(group_ctx, timeout);
  Status exited = co_await done->Wait(wait_ctx);
  const bool timed_out = !exited && !group_ctx.Err() && exited.error().Is(ErrDeadlineExceeded);
  release();
  if (timed_out) (void)KillProcessTree(*process);
}

// Passes the states on in the order they arrive. A full inbox holds it back until the loop catches
// up; the end of ctx or of either channel ends it.
asio::awaitable<void> ForwardStates(Context ctx, common::pubsub::Chan<common::pubsub::State> states, Inbox inbox) {
  while (true) {
    Result<common::pubsub::State> state = co_await states.Receive(ctx);
    if (!state) co_return;
    Supervisor::Msg msg;
    msg.Kind = kDepState;
    msg.DepState = std::move(*state);
    Status sent = co_await inbox.Send(ctx, std::move(msg));
    if (!sent) co_return;
  }
}

}  // namespace

Supervisor::Supervisor(ExecEnv env, ExecRecordPtr ex, platform::log::Logger logger, Context ctx, CancelFunc cancel)
    : env_(std::move(env)),
      ex_(std::move(ex)),
      logger_(std::move(logger)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      inbox_(Inbox::Make(kInboxCapacity)),
      tasks_(env_.Executor) {}

void Supervisor::SetDependencies(DependencyWait wait, Duration timeout) {
  dep_ = std::move(wait);
  dep_timeout_ = timeout;
}

// `self` is taken by value, so the coroutine keeps the supervisor alive until it returns.
asio::awaitable<void> Supervisor::Run(std::shared_ptr<Supervisor> self) {
  const bool deps_met = self->dep_ && self->dep_->Tracker->CurrentState() == common::pubsub::kDependenciesMet;
  self->lifecycle_ = ExecLifecycle(self->dep_.has_value(), deps_met);
  if (self->dep_) self->tasks_.Spawn(ForwardStates(self->ctx_, self->dep_->States, self->inbox_));

  // The result can be dropped here: AttemptStart has already logged a failure and reported it to
  // the lifecycle.
  if (self->lifecycle_.Transition({ExecEventKind::kInitial, {}}).StartProcess) (void)co_await self->AttemptStart();
  // Zero or a negative timeout arms no timer. A met state that arrives later drops the timer in
  // HandleDepState.
  if (self->dep_ && self->dep_timeout_ > Duration() && !deps_met) {
    self->dep_timeout_timer_ = self->Arm(kDepTimeout, self->dep_timeout_);
  }

  while (!self->ctx_.Err()) {
    Result<Msg> msg = co_await self->inbox_.Receive(self->ctx_);
    if (!msg) break;
    switch (msg->Kind) {
      case kCmd:
        co_await self->HandleCmd(std::move(*msg));
        break;
      case kDepState:
        co_await self->HandleDepState(msg->DepState);
        break;
      case kExited:
        if (self->running_ && self->running_->Seq == msg->Seq) self->HandleProcessExited();
        break;
      case kRetryFired:
        // Processes and timers draw on one counter. Say a process has number 1 and its restart
        // timer 2: a start command drops that timer and starts process 3, and a late message with
        // number 2 then matches nothing and is ignored.
        if (self->retry_timer_ && self->retry_timer_->Seq == msg->Seq) co_await self->HandleRetryFired();
        break;
      case kDepTimeout:
        if (self->dep_timeout_timer_ && self->dep_timeout_timer_->Seq == msg->Seq) self->HandleDepTimeout();
        break;
    }
  }
  co_await self->HandleCtxDone();

  // Commands that came too late are answered: the supervisor has ended.
  self->inbox_.Close();
  // Closing the inbox first keeps a new command from arriving behind this drain; a later Exchange
  // meets the closed channel and returns at once.
  while (std::optional<Msg> left = self->inbox_.TryReceive()) {
    if (left->Kind == kCmd) (void)left->Reply.TrySend(Error());
  }
  // Cancelled only now, because the kill timers must stay live during HandleCtxDone. The exit
  // event comes last, when every queued command has its answer.
  self->tasks_.Cancel();
  self->exited_.Set();
}

// Runs in the caller's task and waits for the loop's reply. If ctx ends during that wait, the
// caller gets its error, but a command already queued is not withdrawn.
asio::awaitable<Status> Supervisor::Exchange(Context ctx, CmdKind kind) {
  Msg msg;
  msg.Kind = kCmd;
  msg.Cmd = kind;
  msg.CmdCtx = ctx;
  msg.Reply = common::pubsub::Chan<Error>::Make(1);
  // The waits below use local channel handles only, so they do not touch the supervisor's members
  // again.
  common::pubsub::Chan<Error> reply = msg.Reply;
  Inbox inbox = inbox_;
  Status sent = co_await inbox.Send(ctx, std::move(msg));
  if (!sent) {
    if (sent.error().Is(common::pubsub::ErrChanClosed)) co_return Ok();
    co_return sent.error();
  }
  Result<Error> got = co_await reply.Receive(ctx);
  if (!got) {
    if (got.error().Is(common::pubsub::ErrChanClosed)) co_return Ok();
    co_return got.error();
  }
  // An empty Error is the loop's way of reporting success.
  if (*got) co_return *got;
  co_return Ok();
}

// The timer's context is a child of ctx_, so the end of the supervisor silences it just as Stop
// does.
std::optional<Supervisor::Timer> Supervisor::Arm(int kind, Duration d) {
  auto [timer_ctx, stop] = WithCancel(ctx_);
  Msg msg;
  msg.Kind = kind;
  msg.Seq = ++seq_;
  Timer timer{msg.Seq, stop};
  tasks_.Spawn(FireAfter(env_.Clock, timer_ctx, inbox_, std::move(msg), d));
  return timer;
}

// Stop ends the sleep, and the reset makes Run ignore a message that was already queued.
void Supervisor::Drop(std::optional<Timer>& timer) {
  if (timer) timer->Stop();
  timer.reset();
}

asio::awaitable<Result<Supervisor::Running>> Supervisor::StartProcess() {
  Context start_ctx = platform::log::WithLogger(ctx_, logger_);
  ExecEnv env = env_;
  ExecRecordPtr ex = ex_;
  BRINMOR_CO_TRY_ASSIGN(auto made, co_await InitializeExec(std::move(start_ctx), std::move(env), std::move(ex)));
  auto& [exec_value, cmd] = made;
  // A group of its own lets SignalGroup reach the children of the process without hitting the
  // agent. The death signal covers an agent that dies before it can stop the process.
  cmd.NewProcessGroup = true;
  cmd.ParentDeathSignal = SIGKILL;
  auto started = platform::process::Start(env_.Executor, cmd);
  if (!started) {
    co_return Errorf("error starting cmd for %s/%s: %w", ex_->Config->Type, ex_->Config->Name, started.error());
  }
  Running running;
  running.Process = std::move(*started);
  running.Done = std::make_shared<Event>();
  running.Seq = ++seq_;
  {
    // The record is reset before WatchExit is spawned. In the other order, a process that exits at
    // once could have its Finished flag overwritten with false.
    std::unique_lock lock(ex_->Mu);
    ex_->Exec = exec_value;
    ex_->Cmd = std::move(cmd);
    ex_->Process = running.Process;
    ex_->Finished = false;
    ex_->ExitStatus.clear();
  }
  tasks_.Spawn(WatchExit(running.Process, ex_, logger_, running.Done, inbox_, running.Seq));
  co_return running;
}

// Success and failure both go to the lifecycle, which decides whether a retry is armed. The error
// is also returned, so that a start command can pass it to its caller.
asio::awaitable<Status> Supervisor::AttemptStart() {
  Result<Running> started = co_await StartProcess();
  Error err;
  if (started) {
    running_ = std::move(*started);
  } else {
    err = started.error();
    logger_.Error().Err(err).Msg("error starting exec");
  }
  if (lifecycle_.Transition({ExecEventKind::kStartResult, err}).ArmRetryTimer) {
    retry_timer_ = Arm(kRetryFired, env_.RestartDelay);
  }
  if (err) co_return err;
  co_return Ok();
}

// Does not wait for the exit, which reaches the loop later as a message. Each call interrupts
// again and adds a kill timer, and the earliest one counts: with a timeout of 5 seconds and calls
// at 0 and 3, a process that hangs on is killed at 5.
void Supervisor::StopProcessAsync() {
  if (!running_) return;
  (void)running_->Process->Signal(SIGINT);
  tasks_.Spawn(KillAfter(running_->Process, running_->Done, env_.GracefulShutdownTimeout, tasks_.Ctx()));
}

asio::awaitable<void> Supervisor::HandleCmd(Msg msg) {
  if (msg.Cmd == CmdKind::kStart) {
    ExecAction a = lifecycle_.Transition({ExecEventKind::kCmdStart, {}});
    // An explicit start replaces the pending restart, which must not fire beside it.
    if (a.CancelRetryTimer) Drop(retry_timer_);
    if (a.AlreadyRunning) {
      (void)msg.Reply.TrySend(Error());
      co_return;
    }
    Status started = co_await AttemptStart();
    (void)msg.Reply.TrySend(started.Err());
    co_return;
  }
  ExecAction a = lifecycle_.Transition({ExecEventKind::kCmdStop, {}});
  if (a.CancelRetryTimer) Drop(retry_timer_);
  if (a.NothingToStop) {
    (void)msg.Reply.TrySend(Error());
    co_return;
  }
  // Answered when the process has exited: another stop meanwhile interrupts it again.
  pending_stops_.push_back(msg.Reply);
  StopProcessAsync();
}

// A state other than these two is ignored. Meeting the dependencies clears the timeout mark
// whether or not the lifecycle then asks for a start. Losing them later does not arm the timeout
// again, since only Run arms it.
asio::awaitable<void> Supervisor::HandleDepState(const std::string& state) {
  if (state == common::pubsub::kDependenciesMet) {
    Drop(dep_timeout_timer_);
    {
      std::unique_lock lock(ex_->Mu);
      ex_->DepTimedOut = false;
    }
    if (lifecycle_.Transition({ExecEventKind::kDepsMet, {}}).StartProcess) (void)co_await AttemptStart();
  } else if (state == common::pubsub::kDependenciesNotMet) {
    ExecAction a = lifecycle_.Transition({ExecEventKind::kDepsNotMet, {}});
    if (a.CancelRetryTimer) Drop(retry_timer_);
    if (a.StopProcess) StopProcessAsync();
  }
}

// Only reports the timeout: the forwarder keeps running, so a later met state is still handled.
void Supervisor::HandleDepTimeout() {
  dep_timeout_timer_.reset();
  logger_.Error()
      .Dur("timeout", dep_timeout_)
      .Msg("dependency wait timed out, exec dependencies never became available");
  std::unique_lock lock(ex_->Mu);
  ex_->DepTimedOut = true;
}

// Serves requested stops and unexpected exits alike; the lifecycle decides whether a restart
// follows after RestartDelay.
void Supervisor::HandleProcessExited() {
  running_.reset();
  ExecAction a = lifecycle_.Transition({ExecEventKind::kProcessExited, {}});
  DrainPendingStops();
  if (a.ArmRetryTimer) retry_timer_ = Arm(kRetryFired, env_.RestartDelay);
}

asio::awaitable<void> Supervisor::HandleRetryFired() {
  // Cleared before the start, because a failed AttemptStart may arm a new timer in this same
  // member.
  retry_timer_.reset();
  if (lifecycle_.Transition({ExecEventKind::kRetryFired, {}}).StartProcess) (void)co_await AttemptStart();
}

// The loop no longer takes messages here, so the exit is awaited through `Done` and not through
// kExited.
asio::awaitable<void> Supervisor::HandleCtxDone() {
  ExecAction a = lifecycle_.Transition({ExecEventKind::kShutdown, {}});
  if (a.CancelRetryTimer) Drop(retry_timer_);
  Drop(dep_timeout_timer_);
  if (a.GracefulShutdown && running_) {
    // Keeps the logger, never cancelled: the stop runs to its end.
    Context stop_ctx = platform::log::WithLogger(Background(), logger_);
    (void)co_await GracefullyShutdownProcess(stop_ctx, running_->Process, running_->Done,
                                             env_.GracefulShutdownTimeout);
    // After a kill the shutdown returns without waiting for the exit. With a graceful timeout of 5
    // seconds, this wait brings the longest stop to about 7.
    auto [reap_ctx, release] = WithTimeout(stop_ctx, kReapWait);
    (void)co_await running_->Done->Wait(reap_ctx);
    release();
  }
  DrainPendingStops();
}

// One exit answers every stop that was waiting, and the clear keeps a reply from being sent twice.
void Supervisor::DrainPendingStops() {
  for (const common::pubsub::Chan<Error>& reply : pending_stops_) (void)reply.TrySend(Error());
  pending_stops_.clear();
}

}  // namespace brinmor::agent::exec
