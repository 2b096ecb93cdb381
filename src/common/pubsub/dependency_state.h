#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pubsub/chan.h"
#include "common/pubsub/chan_util.h"
#include "common/pubsub/event.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::common::pubsub {

// A dependency's own state is whatever its source says (for tunnels: "connected", "closed" ...);
// the aggregate state is one of the three below.
using State = std::string;

inline constexpr std::string_view kDependenciesUnknown = "dependencies_unknown";  // none registered
inline constexpr std::string_view kDependenciesMet = "dependencies_met";          // all in the wanted state
inline constexpr std::string_view kDependenciesNotMet = "dependencies_notmet";    // at least one is not

// Reads a dependency's identifier and state from an event.
template <class T>
using IDStateFunc = std::function<std::pair<std::string, State>(const T& event)>;

namespace detail {

using EventIDState = std::function<std::pair<std::string, State>(const common::pubsub::Event& event)>;
using EventIs = std::function<bool(const common::pubsub::Event& event)>;

struct TrackerCore;  // dependency_state.cc

// The tracker apart from its event type, so that its tasks are compiled once.
class Tracker {
 public:
  Tracker(asio::any_io_executor executor, EventIDState id_state, EventIs is_event, State desired);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  asio::awaitable<void> Add(Context ctx, std::vector<std::pair<std::string, State>> entries);
  common::pubsub::Chan<State> Chan(Context ctx);
  State CurrentState() const;
  std::map<std::string, State> GetDependencyStates() const;
  bool IsDependencyMet(const std::string& id) const;
  asio::awaitable<void> Remove(Context ctx, std::vector<std::string> ids);
  asio::awaitable<void> Set(Context ctx, std::string id, State state);
  asio::awaitable<Result<std::string>> WaitForAny(Context ctx, std::vector<std::string> ids, Duration limit);
  asio::awaitable<bool> WaitForDependencies(Context ctx, Duration limit);
  asio::awaitable<Status> WaitUntilState(Context ctx, State state, Duration limit);
  common::pubsub::Chan<State> SubscribeTo(Context ctx, const common::pubsub::Chan<common::pubsub::Event>& events);

 private:
  std::shared_ptr<TrackerCore> core_;
  TaskGroup tasks_;  // last: its tasks go first
};

}  // namespace detail

// Whether a set of named dependencies has reached a wanted state. Every change of the aggregate
// state is announced once; Add, Remove and Set wait while the announcement is handed out (up to
// 100 ms per subscriber that does not take it). Its tasks run on the executor it is given.
template <class T>
class DependencyState final {
 public:
  DependencyState(asio::any_io_executor executor, IDStateFunc<T> id_state, State desired)
      : id_state_(std::move(id_state)),
        tracker_(
            std::move(executor),
            [fn = id_state_](const common::pubsub::Event& event) { return fn(common::pubsub::detail::Unwrap<T>(event)); },
            [](const common::pubsub::Event& event) { return common::pubsub::detail::ValueOf<T>(event) != nullptr; },
            std::move(desired)) {}

  // Starts the tasks that apply the events of `events` (values of other types are skipped) until
  // it closes or ctx ends, and returns a channel (capacity 1) of aggregate changes in which a
  // reader that lags behind finds only the newest state. The channel closes when ctx ends.
  common::pubsub::Chan<State> SubscribeTo(Context ctx, const common::pubsub::Chan<common::pubsub::Event>& events) {
    return tracker_.SubscribeTo(ctx, events);
  }

  // Stores each event's state under its identifier, then assesses once.
  asio::awaitable<void> Add(Context ctx, std::vector<T> events) {
    std::vector<std::pair<std::string, State>> entries;
    entries.reserve(events.size());
    for (const T& event : events) entries.push_back(id_state_(event));
    return tracker_.Add(ctx, std::move(entries));
  }
  // The aggregate changes from now until ctx ends; then the channel closes.
  common::pubsub::Chan<State> Chan(Context ctx) { return tracker_.Chan(ctx); }
  State CurrentState() const { return tracker_.CurrentState(); }
  std::map<std::string, State> GetDependencyStates() const { return tracker_.GetDependencyStates(); }
  // Registered and in the wanted state.
  bool IsDependencyMet(const std::string& id) const { return tracker_.IsDependencyMet(id); }
  // Forgets the identifier of each event (its state is ignored), then assesses once.
  asio::awaitable<void> Remove(Context ctx, std::vector<T> events) {
    std::vector<std::string> ids;
    ids.reserve(events.size());
    for (const T& event : events) ids.push_back(id_state_(event).first);
    return tracker_.Remove(ctx, std::move(ids));
  }
  // Stores the state under the identifier (registering it when missing), then assesses.
  asio::awaitable<void> Set(Context ctx, std::string id, State state) {
    return tracker_.Set(ctx, std::move(id), std::move(state));
  }
  // The first identifier of the list whose dependency is met, as soon as there is one; when
  // ctx ends or the time limit passes first, the context's error.
  asio::awaitable<Result<std::string>> WaitForAny(Context ctx, std::vector<std::string> ids, Duration limit) {
    return tracker_.WaitForAny(ctx, std::move(ids), limit);
  }
  // True when every dependency is met within the time limit.
  asio::awaitable<bool> WaitForDependencies(Context ctx, Duration limit) {
    return tracker_.WaitForDependencies(ctx, limit);
  }
  // Succeeds once the aggregate state is `state`; the context's error when ctx ends or the time
  // limit passes first.
  asio::awaitable<Status> WaitUntilState(Context ctx, State state, Duration limit) {
    return tracker_.WaitUntilState(ctx, std::move(state), limit);
  }

 private:
  IDStateFunc<T> id_state_;
  detail::Tracker tracker_;  // last: owns the tasks
};

// A tracker whose tasks run on `executor`; it starts no task until asked.
template <class T>
std::unique_ptr<DependencyState<T>> NewDependencyState(asio::any_io_executor executor, IDStateFunc<T> id_state,
                                                       State desired) {
  return std::make_unique<DependencyState<T>>(std::move(executor), std::move(id_state), std::move(desired));
}

// A tracker fed by `events` (for the agent: every topic of the event hub), and its channel of
// aggregate changes (SubscribeTo). Its tasks run on `executor` and end with ctx, with the event
// channel, or when the tracker is destroyed.
template <class T>
std::pair<std::unique_ptr<DependencyState<T>>, common::pubsub::Chan<State>> NewDependencyState(
    Context ctx, asio::any_io_executor executor, IDStateFunc<T> id_state, State desired,
    const common::pubsub::Chan<common::pubsub::Event>& events) {
  std::unique_ptr<DependencyState<T>> tracker =
      NewDependencyState<T>(std::move(executor), std::move(id_state), std::move(desired));
  common::pubsub::Chan<State> changes = tracker->SubscribeTo(ctx, events);
  return {std::move(tracker), std::move(changes)};
}

}  // namespace brinmor::common::pubsub
