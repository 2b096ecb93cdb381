#pragma once

// The lifecycle states of one tunnel and the machine that guards the moves between them. Both
// roles keep one machine per tunnel and share it (never a copy) with the tasks that read or
// move it.

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "platform/base/lock_wait.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::tunnel::model {

enum class State : uint8_t {
  kRegistered,
  kConnecting,
  kConnected,
  kClosing,
  kClosed,
  kFailed,
};

// "registered", "connecting", "connected", "closing", "closed", "failed".
std::string_view StateName(State state);
std::span<const platform::record::EnumName> RecordEnumNames(State);

// What a refused transition wraps.
inline constexpr Sentinel ErrInvalidStateTransition{"invalid state transition"};

// The states a state may move to, in table order. No state lists itself; "closed" lists none.
std::span<const State> AllowedTransitions(State from);

class StateMachine {
 public:
  // Starts in "registered".
  StateMachine() = default;
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // The current state. (Named so because a member called State would hide the type.)
  tunnel::model::State Current() const;
  // Moves to target when the table allows it; otherwise the state stays and the error is
  // "invalid state transition: cannot transition from <current> to <target>".
  brinmor::Status TransitionTo(tunnel::model::State target);
  // Whether TransitionTo(target) would succeed now. The pair is not atomic.
  bool CanTransitionTo(tunnel::model::State target) const;
  // True in "closed" only: "failed" may still move on.
  bool IsTerminal() const;
  // Back to "registered" from any state, without consulting the table.
  void Reset();

 private:
  mutable SampledSharedMutex mu_;  // its waits feed the block profile
  tunnel::model::State current_state_ = tunnel::model::State::kRegistered;
};

}  // namespace brinmor::tunnel::model
