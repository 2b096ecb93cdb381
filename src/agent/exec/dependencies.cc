#include "agent/exec/dependencies.h"

#include <set>

#include "common/pubsub/chan_util.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::agent::exec {

namespace {

using agent::tunnels::StateEvent;
using tunnel::model::StateName;

constexpr std::string_view kConnected = "connected";

// One declared dependency, touched only by the observer task once the wait is set up.
struct DependencyEntry {
  Dependency Dep;
  tunnel::model::SearchOpts Opts;   // the dependency's name, type and service type
  std::string PlaceholderID;        // empty once a tunnel has matched
  std::set<std::string> KnownIDs;   // tunnels already registered for it
};

std::pair<std::string, common::pubsub::State> IDStateFromTunnelEvents(const StateEvent& event) {
  return {event.ID, std::string(StateName(event.TunnelState))};
}

// The tunnel's state now, or the event's when the source no longer knows it.
std::string StateNow(const TunnelStateSource& source, const StateEvent& event) {
  std::optional<tunnel::model::State> now = source.TunnelCurrentState(event.ID);
  return std::string(StateName(now ? *now : event.TunnelState));
}

// Registers the tunnels of each event that match an entry for the first time.
asio::awaitable<void> Observe(Context ctx, common::pubsub::Chan<StateEvent> events,
                              std::shared_ptr<std::vector<DependencyEntry>> entries,
                              std::shared_ptr<DependencyTracker> tracker, std::shared_ptr<TunnelStateSource> source) {
  platform::log::Logger logger = platform::log::FromContext(ctx);
  while (true) {
    Result<StateEvent> event = co_await events.Receive(ctx);
    if (!event) co_return;
    for (DependencyEntry& entry : *entries) {
      if (entry.KnownIDs.contains(event->ID) || !entry.Opts.Match(event->Config->Base())) continue;
      entry.KnownIDs.insert(event->ID);
      std::string placeholder = std::exchange(entry.PlaceholderID, std::string());
      // The tunnel's own subscription of the tracker may have passed its later events while it
      // was not yet registered: it is registered with its state now, not the event's.
      co_await tracker->Set(ctx, event->ID, StateNow(*source, *event));
      if (!placeholder.empty()) {
        std::vector<StateEvent> gone(1);
        gone[0].ID = placeholder;
        co_await tracker->Remove(ctx, std::move(gone));
        logger.Info()
            .Str("dep_name", entry.Dep.Name)
            .Str("dep_type", entry.Dep.Type)
            .Str("tunnel_id", event->ID)
            .Msg("dependency tunnel registered, now tracking");
      }
    }
  }
}

}  // namespace

std::string PlaceholderID(const Dependency& dep) { return Sprintf("dep-placeholder:%s/%s", dep.Type, dep.Name); }

asio::awaitable<DependencyWait> WaitForDependencies(Context ctx, asio::any_io_executor executor,
                                                    std::vector<Dependency> deps,
                                                    std::shared_ptr<TunnelStateSource> source) {
  platform::log::Logger logger = platform::log::FromContext(ctx);
  // Both subscriptions come before the search: a tunnel added after it is seen by the observer.
  common::pubsub::Chan<common::pubsub::Event> tracked = source->Events(ctx);
  common::pubsub::Chan<common::pubsub::Event> observed = source->Events(ctx);

  DependencyWait wait;
  auto [tracker, states] = common::pubsub::NewDependencyState<StateEvent>(
      ctx, executor, IDStateFromTunnelEvents, std::string(kConnected), tracked);
  wait.Tracker = std::move(tracker);
  wait.States = states;

  auto entries = std::make_shared<std::vector<DependencyEntry>>();
  for (const Dependency& dep : deps) {
    DependencyEntry entry;
    entry.Dep = dep;
    entry.Opts = tunnel::model::ByDependency(dep);
    std::vector<agent::tunnels::SearchResponse> found = co_await source->SearchTunnels(entry.Opts);
    if (!found.empty()) {
      std::vector<StateEvent> now;
      for (const agent::tunnels::SearchResponse& tunnel : found) {
        StateEvent event;
        event.ID = tunnel.Metadata.ID;
        std::optional<tunnel::model::State> state = source->TunnelCurrentState(event.ID);
        event.TunnelState = state ? *state
                            : tunnel.Stats.Established ? tunnel::model::State::kConnected
                                                       : tunnel::model::State::kClosed;
        event.Config = tunnel.Config;
        entry.KnownIDs.insert(event.ID);
        now.push_back(std::move(event));
      }
      co_await wait.Tracker->Add(ctx, std::move(now));
    } else {
      entry.PlaceholderID = PlaceholderID(dep);
      co_await wait.Tracker->Set(ctx, entry.PlaceholderID, std::string(StateName(tunnel::model::State::kClosed)));
      logger.Warn()
          .Str("dep_name", dep.Name)
          .Str("dep_type", dep.Type)
          .Msg("dependency tunnel not yet registered, waiting");
    }
    entries->push_back(std::move(entry));
  }

  wait.Tasks = std::make_shared<TaskGroup>(executor, ctx);
  // Events without a configuration never register a tunnel; a lagging observer drops events
  // (the tunnel is registered at its next one).
  common::pubsub::Chan<StateEvent> with_config = common::pubsub::FilterChan<StateEvent>(
      *wait.Tasks, observed, [](const StateEvent& event) { return event.Config != nullptr; });
  wait.Tasks->Spawn(Observe(platform::log::WithLogger(wait.Tasks->Ctx(), logger), with_config, entries, wait.Tracker,
                            source));
  co_return wait;
}

}  // namespace brinmor::agent::exec
