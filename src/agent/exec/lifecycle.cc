/*
 * Turns each supervisor event into a new lifecycle state and a set of flags for the supervisor to
 * act on. The state before the event is kept in a local, so flags can still depend on it after the
 * state has changed. A start request does not itself enter the running state, which waits for a
 * successful start result, and a stop request leaves that state in place until the exit is
 * reported.
 */
#include "agent/exec/lifecycle.h"

namespace brinmor::agent::exec {

ExecAction ExecLifecycle::Transition(const ExecEvent& event) {
  ExecAction a;
  const ExecState was = state_;
  switch (event.Kind) {
    case ExecEventKind::kInitial:
      a.StartProcess = AutoStartAllowed() && state_ == ExecState::kStopped;
      break;
    case ExecEventKind::kCmdStart:
      // A start command lifts an earlier stop and does not ask AutoStartAllowed, so it works with
      // unmet dependencies too.
      manual_stop_ = false;
      if (was == ExecState::kRunning) {
        a.AlreadyRunning = true;
      } else {
        state_ = ExecState::kStopped;
        a.StartProcess = true;
        a.CancelRetryTimer = was == ExecState::kRetryPending;
      }
      break;
    case ExecEventKind::kCmdStop:
      manual_stop_ = true;
      if (was == ExecState::kRetryPending) state_ = ExecState::kStopped;
      a.StopProcess = was == ExecState::kRunning;
      a.NothingToStop = was != ExecState::kRunning;
      a.CancelRetryTimer = was == ExecState::kRetryPending;
      break;
    case ExecEventKind::kDepsMet:
      deps_met_ = true;
      // A pending retry is left alone here: its timer already leads to the next start.
      a.StartProcess = !manual_stop_ && state_ == ExecState::kStopped && has_deps_;
      break;
    case ExecEventKind::kDepsNotMet:
      deps_met_ = false;
      if (was == ExecState::kRetryPending) state_ = ExecState::kStopped;
      a.StopProcess = was == ExecState::kRunning;
      a.CancelRetryTimer = was == ExecState::kRetryPending;
      break;
    case ExecEventKind::kProcessExited:
      state_ = ExecState::kStopped;
      a.DrainPendingStops = true;
      // After a stop command manual_stop_ is set, so the exit it causes arms no restart.
      if (AutoStartAllowed()) {
        state_ = ExecState::kRetryPending;
        a.ArmRetryTimer = true;
      }
      break;
    case ExecEventKind::kRetryFired:
      state_ = ExecState::kStopped;
      a.StartProcess = AutoStartAllowed();
      break;
    case ExecEventKind::kStartResult:
      if (event.Err) {
        state_ = ExecState::kStopped;
        if (AutoStartAllowed()) {
          state_ = ExecState::kRetryPending;
          a.ArmRetryTimer = true;
        }
      } else {
        state_ = ExecState::kRunning;
      }
      break;
    case ExecEventKind::kShutdown:
      a.CancelRetryTimer = was == ExecState::kRetryPending;
      a.GracefulShutdown = was == ExecState::kRunning;
      a.DrainPendingStops = true;
      a.Exit = true;
      break;
  }
  return a;
}

}  // namespace brinmor::agent::exec
