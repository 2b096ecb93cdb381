#pragma once

// The decisions of an exec's supervisor as one pure state machine: each event changes the
// lifecycle and returns what the supervisor is to do. It does no input or output and owns no
// timer, so it is tested on its own.

#include <string>

#include "platform/base/error.h"

namespace brinmor::agent::exec {

enum class ExecState {
  kStopped = 0,
  kRunning = 1,
  kRetryPending = 2,  // a restart waits for its timer
};

enum class ExecEventKind {
  kInitial = 0,     // the supervisor starts
  kCmdStart = 1,
  kCmdStop = 2,
  kDepsMet = 3,
  kDepsNotMet = 4,
  kProcessExited = 5,
  kRetryFired = 6,
  kStartResult = 7,  // a start attempt finished
  kShutdown = 8,     // the supervisor's context ended
};

struct ExecEvent {
  ExecEventKind Kind = ExecEventKind::kInitial;  // what happened
  Error Err;  // the start's error for kStartResult; else empty
};

// What to do; flags not set ask for nothing.
struct ExecAction {
  bool StartProcess = false;       // attempt a start now
  bool AlreadyRunning = false;     // a start command found the process running
  bool StopProcess = false;        // interrupt the process, kill its group after the graceful time
  bool NothingToStop = false;      // a stop command found no process
  bool CancelRetryTimer = false;   // drop the pending restart
  bool ArmRetryTimer = false;      // restart after the restart delay
  bool DrainPendingStops = false;  // answer the stop commands that wait for the exit
  bool GracefulShutdown = false;   // stop the process and wait for it
  bool Exit = false;               // end the supervisor

  bool operator==(const ExecAction&) const = default;
};

class ExecLifecycle {
 public:
  // has_deps: the exec tracks dependencies; deps_met: they are met now.
  ExecLifecycle(bool has_deps, bool deps_met) : has_deps_(has_deps), deps_met_(deps_met) {}

  ExecAction Transition(const ExecEvent& event);

  ExecState State() const { return state_; }
  bool ManualStop() const { return manual_stop_; }
  bool DepsMet() const { return deps_met_; }

 private:
  // Automatic starts (at the start, on dependencies met, after an exit or a failed start) are
  // only for an exec that tracks its dependencies, has them met and was not asked to stop.
  bool AutoStartAllowed() const { return !manual_stop_ && has_deps_ && deps_met_; }

  ExecState state_ = ExecState::kStopped;
  bool manual_stop_ = false;  // the last command was a stop
  bool has_deps_;
  bool deps_met_;
};

}  // namespace brinmor::agent::exec
