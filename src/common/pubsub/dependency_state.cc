#include "common/pubsub/dependency_state.h"

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <shared_mutex>
#include <optional>

#include "common/pubsub/topic.h"
#include "platform/base/check.h"
#include "platform/base/defer.h"

namespace brinmor::common::pubsub::detail {

namespace {

enum Aggregate : int { kUnknown = 0, kMet = 1, kNotMet = 2 };
constexpr std::array<std::string_view, 3> kAggregateNames = {kDependenciesUnknown, kDependenciesMet,
                                                             kDependenciesNotMet};

// How long a forwarding task that is leaving waits for its event processor.
constexpr Duration kProcessorExitWait = 100 * Millisecond;

using Dependencies = std::map<std::string, State>;

}  // namespace

struct TrackerCore {
  TrackerCore(EventIDState id_state, EventIs is_event, State desired)
      : id_state(std::move(id_state)), is_event(std::move(is_event)), desired(std::move(desired)) {}

  const EventIDState id_state;
  const EventIs is_event;
  const State desired;

  // Replaced as a whole under write_mu; readers copy the pointer under a read lock, held only for
  // the copy. (libstdc++'s atomic shared_ptr locks in a way ThreadSanitizer cannot see.)
  class Snapshot {
   public:
    std::shared_ptr<const Dependencies> load() const {
      std::shared_lock lock(mu_);
      return value_;
    }
    void store(std::shared_ptr<const Dependencies> next) {
      std::unique_lock lock(mu_);
      value_.swap(next);
    }

   private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<const Dependencies> value_ = std::make_shared<const Dependencies>();
  };
  Snapshot dependencies;
  std::mutex write_mu;
  std::atomic<int> current{kUnknown};
  // The stream of aggregate changes; never closed while the tracker exists.
  const std::shared_ptr<common::pubsub::Topic> transitions = common::pubsub::NewTopic();
  // A notice after every change of the map, offered without waiting: WaitForAny looks again on
  // each, since a dependency can become met without changing the aggregate state.
  const std::shared_ptr<common::pubsub::Topic> updates = common::pubsub::NewTopic();
  // Holding its one token is the turn to assess: assessments, publication included, run one at a
  // time, so announcements follow the changes of the current state in order.
  const common::pubsub::Chan<common::pubsub::Event> assess_turn = common::pubsub::Chan<common::pubsub::Event>::Make(1);

  template <class F>
  void Update(F&& change) {
    {
      std::lock_guard lock(write_mu);
      auto next = std::make_shared<Dependencies>(*dependencies.load());
      change(*next);
      dependencies.store(std::move(next));
    }
    Notify();
  }

  // Stores the state when the identifier is registered; false otherwise.
  bool UpdateIfRegistered(const std::string& id, const State& state) {
    {
      std::lock_guard lock(write_mu);
      std::shared_ptr<const Dependencies> now = dependencies.load();
      if (!now->contains(id)) return false;
      auto next = std::make_shared<Dependencies>(*now);
      (*next)[id] = state;
      dependencies.store(std::move(next));
    }
    Notify();
    return true;
  }

  void Notify() { updates->Publish({common::pubsub::Event(true)}); }

  Aggregate Calculate() const {
    std::shared_ptr<const Dependencies> deps = dependencies.load();
    if (deps->empty()) return kUnknown;
    for (const auto& [id, state] : *deps)
      if (state != desired) return kNotMet;
    return kMet;
  }

  State Current() const { return State(kAggregateNames[current.load()]); }

  bool IsMet(const std::string& id) const {
    std::shared_ptr<const Dependencies> deps = dependencies.load();
    auto it = deps->find(id);
    return it != deps->end() && it->second == desired;
  }

  std::optional<std::string> FirstMet(const std::vector<std::string>& ids) const {
    for (const std::string& id : ids)
      if (IsMet(id)) return id;
    return std::nullopt;
  }
};

namespace {

using Core = std::shared_ptr<TrackerCore>;

asio::awaitable<void> AssessState(Context ctx, Core core) {
  // The turn is taken whatever ctx says, so that the current state always ends as the state of
  // the latest map; only the stop of the awaiting task ends the wait for it.
  Status turn = co_await core->assess_turn.Send(Background(), common::pubsub::Event());
  if (!turn) co_return;
  Defer release([&core] { core->assess_turn.TryReceive(); });
  Aggregate next = core->Calculate();
  if (next == core->current.load()) co_return;
  core->current.store(next);
  std::vector<common::pubsub::Event> announcement{common::pubsub::Event(State(kAggregateNames[next]))};
  co_await core->transitions->PublishReliable(ctx, std::move(announcement));
}

// Applies the events about registered dependencies until the events end or ctx ends; on its way
// out it says so through `ended` and `stop_forwarding`.
asio::awaitable<void> ProcessEvents(Context ctx, Core core, common::pubsub::Chan<common::pubsub::Event> events, CancelFunc ended,
                                    CancelFunc stop_forwarding) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Defer signal([&ended, &stop_forwarding] {
    ended();
    stop_forwarding();
  });
  for (;;) {
    Result<common::pubsub::Event> event = co_await events.Receive(ctx);
    if (!event) co_return;
    auto [id, state] = core->id_state(*event);
    if (core->UpdateIfRegistered(id, state)) co_await AssessState(ctx, core);
  }
}

// Hands each aggregate change to `output` so that the latest value wins.
asio::awaitable<void> ForwardChanges(Context ctx, Context processor_ended, CancelFunc stop_processor, Core core,
                                     common::pubsub::Chan<common::pubsub::Event> subscription, common::pubsub::Chan<State> states,
                                     common::pubsub::Chan<State> output) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Result<State> state = co_await states.Receive(ctx);
    if (!state) break;
    if (output.TrySend(*state)) continue;
    output.TryReceive();  // the older pending value, unless the reader took it meanwhile
    Status sent = co_await output.Send(ctx, *state);
    if (!sent) break;
  }
  std::pair<Context, CancelFunc> wait = WithTimeout(processor_ended, kProcessorExitWait);
  Error ignored = co_await WaitDone(wait.first);
  wait.second();
  stop_processor();
  core->transitions->Unsubscribe(subscription);
  output.Close();
}

asio::awaitable<void> UnsubscribeWhenDone(Context ctx, Core core, common::pubsub::Chan<common::pubsub::Event> subscription) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Error ignored = co_await WaitDone(ctx);
  core->transitions->Unsubscribe(subscription);
}

}  // namespace

Tracker::Tracker(asio::any_io_executor executor, EventIDState id_state, EventIs is_event, State desired)
    : core_(std::make_shared<TrackerCore>(std::move(id_state), std::move(is_event), std::move(desired))),
      tasks_(std::move(executor)) {}

Tracker::~Tracker() = default;

asio::awaitable<void> Tracker::Add(Context ctx, std::vector<std::pair<std::string, State>> entries) {
  Core core = core_;
  core->Update([&entries](Dependencies& deps) {
    for (auto& [id, state] : entries) deps[id] = state;
  });
  co_await AssessState(ctx, core);
}

asio::awaitable<void> Tracker::Remove(Context ctx, std::vector<std::string> ids) {
  Core core = core_;
  core->Update([&ids](Dependencies& deps) {
    for (const std::string& id : ids) deps.erase(id);
  });
  co_await AssessState(ctx, core);
}

asio::awaitable<void> Tracker::Set(Context ctx, std::string id, State state) {
  Core core = core_;
  core->Update([&id, &state](Dependencies& deps) { deps[id] = state; });
  co_await AssessState(ctx, core);
}

State Tracker::CurrentState() const { return core_->Current(); }

std::map<std::string, State> Tracker::GetDependencyStates() const { return *core_->dependencies.load(); }

bool Tracker::IsDependencyMet(const std::string& id) const { return core_->IsMet(id); }

common::pubsub::Chan<State> Tracker::Chan(Context ctx) {
  common::pubsub::Chan<common::pubsub::Event> subscription = core_->transitions->Subscribe();
  common::pubsub::Chan<State> states = common::pubsub::CastChan<State>(tasks_, subscription);
  tasks_.Spawn(UnsubscribeWhenDone(ctx, core_, subscription));
  return states;
}

common::pubsub::Chan<State> Tracker::SubscribeTo(Context ctx, const common::pubsub::Chan<common::pubsub::Event>& events) {
  BRINMOR_CHECK(static_cast<bool>(events), "SubscribeTo needs an event channel");
  auto [own_ctx, stop_processor] = WithCancel(ctx);
  auto [forward_ctx, stop_forwarding] = WithCancel(own_ctx);
  auto [processor_ended, end_processor] = WithCancel(Background());
  common::pubsub::Chan<common::pubsub::Event> subscription = core_->transitions->Subscribe();
  common::pubsub::Chan<State> output = common::pubsub::Chan<State>::Make(1);
  common::pubsub::Chan<State> states = common::pubsub::CastChan<State>(tasks_, subscription);
  // The events of the tracker's type (CastChan on the event type).
  auto typed = common::pubsub::Chan<common::pubsub::Event>::Make(events.Capacity());
  common::pubsub::detail::SpawnFilter(tasks_, events.Core(), typed.Core(), core_->is_event);
  tasks_.Spawn(ProcessEvents(own_ctx, core_, typed, end_processor, stop_forwarding));
  tasks_.Spawn(ForwardChanges(forward_ctx, processor_ended, stop_processor, core_, subscription, states, output));
  return output;
}

asio::awaitable<Status> Tracker::WaitUntilState(Context ctx, State state, Duration limit) {
  Core core = core_;
  std::pair<Context, CancelFunc> timed = WithTimeout(ctx, limit);
  Context wait_ctx = timed.first;
  // Subscribed before the first look at the current state, so that no change is missed.
  common::pubsub::Chan<common::pubsub::Event> subscription = core->transitions->Subscribe();
  common::pubsub::Chan<State> states = common::pubsub::CastChan<State>(tasks_, subscription);
  Defer end([&core, &timed, &subscription] {
    timed.second();
    core->transitions->Unsubscribe(subscription);
  });
  if (core->Current() == state) co_return Ok();
  for (;;) {
    Result<State> next = co_await states.Receive(wait_ctx);
    if (next && *next == state) co_return Ok();
    if (!next) {
      if (core->Current() == state) co_return Ok();
      Error err = wait_ctx.Err();
      co_return err ? err : next.error();
    }
  }
}

asio::awaitable<bool> Tracker::WaitForDependencies(Context ctx, Duration limit) {
  Status met = co_await WaitUntilState(ctx, State(kDependenciesMet), limit);
  co_return met.has_value();
}

asio::awaitable<Result<std::string>> Tracker::WaitForAny(Context ctx, std::vector<std::string> ids,
                                                         Duration limit) {
  if (ids.empty()) co_return Error("WaitForAny requires at least one dependency ID");
  Core core = core_;
  std::pair<Context, CancelFunc> timed = WithTimeout(ctx, limit);
  Context wait_ctx = timed.first;
  // Subscribed before the first look, so that no change is missed. Every aggregate change follows
  // a change of the map, so the map's notices are all it needs to watch.
  common::pubsub::Chan<common::pubsub::Event> notices = core->updates->Subscribe();
  Defer end([&core, &timed, &notices] {
    timed.second();
    core->updates->Unsubscribe(notices);
  });
  if (std::optional<std::string> met = core->FirstMet(ids)) co_return *met;
  for (;;) {
    Result<common::pubsub::Event> notice = co_await notices.Receive(wait_ctx);
    if (std::optional<std::string> met = core->FirstMet(ids)) co_return *met;
    if (!notice) {
      Error err = wait_ctx.Err();
      co_return err ? err : notice.error();
    }
  }
}

}  // namespace brinmor::common::pubsub::detail
