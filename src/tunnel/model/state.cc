/*
 * Looks up each lifecycle move in constant tables and applies it under one lock. A request to
 * TransitionTo goes through Allowed to AllowedTransitions, and the state changes only if the
 * target is listed. Readers take the mutex shared and writers take it exclusively; Reset alone
 * writes without the lookup.
 */
#include "tunnel/model/state.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/base/format.h"

namespace brinmor::tunnel::model {

namespace {

// StateName and RecordEnumNames both read this table, so a new state needs a row here to have a
// name.
constexpr platform::record::EnumName kStateNames[] = {
    {static_cast<int64_t>(State::kRegistered), "registered"},
    {static_cast<int64_t>(State::kConnecting), "connecting"},
    {static_cast<int64_t>(State::kConnected), "connected"},
    {static_cast<int64_t>(State::kClosing), "closing"},
    {static_cast<int64_t>(State::kClosed), "closed"},
    {static_cast<int64_t>(State::kFailed), "failed"},
};

constexpr State kFromRegistered[] = {State::kConnecting, State::kClosed};
constexpr State kFromConnecting[] = {State::kConnected, State::kFailed, State::kClosing};
constexpr State kFromConnected[] = {State::kClosing, State::kFailed};
constexpr State kFromClosing[] = {State::kClosed, State::kFailed};
// A failed tunnel can still be closed, directly or by way of kClosing, but it cannot connect again
// without Reset.
constexpr State kFromFailed[] = {State::kClosing, State::kClosed};

bool Allowed(State from, State to) {
  auto targets = AllowedTransitions(from);
  return std::find(targets.begin(), targets.end(), to) != targets.end();
}

}  // namespace

std::string_view StateName(State state) {
  for (const auto& n : kStateNames)
    if (n.Value == static_cast<int64_t>(state)) return n.Name;
  return "";
}

std::span<const platform::record::EnumName> RecordEnumNames(State) { return kStateNames; }

std::span<const State> AllowedTransitions(State from) {
  switch (from) {
    case State::kRegistered: return kFromRegistered;
    case State::kConnecting: return kFromConnecting;
    case State::kConnected: return kFromConnected;
    case State::kClosing: return kFromClosing;
    case State::kFailed: return kFromFailed;
    // kClosed lists nothing, so it drops to the empty span below and Allowed refuses every target.
    case State::kClosed: break;
  }
  return {};
}

State StateMachine::Current() const {
  std::shared_lock lock(mu_);
  return current_state_;
}

brinmor::Status StateMachine::TransitionTo(tunnel::model::State target) {
  // One exclusive lock spans the check and the write, so when two tasks ask for kConnecting from
  // kRegistered, one moves and the other is refused.
  std::unique_lock lock(mu_);
  if (!Allowed(current_state_, target))
    return Errorf("%w: cannot transition from %s to %s", ErrInvalidStateTransition, StateName(current_state_),
                  StateName(target));
  current_state_ = target;
  return Ok();
}

bool StateMachine::CanTransitionTo(tunnel::model::State target) const {
  std::shared_lock lock(mu_);
  return Allowed(current_state_, target);
}

bool StateMachine::IsTerminal() const {
  std::shared_lock lock(mu_);
  return current_state_ == tunnel::model::State::kClosed;
}

void StateMachine::Reset() {
  std::unique_lock lock(mu_);
  current_state_ = tunnel::model::State::kRegistered;
}

}  // namespace brinmor::tunnel::model
