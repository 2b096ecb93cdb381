#pragma once

// The wait of an exec for the tunnels it depends on: a tracker of the tunnels' states, fed by the
// tunnel manager's state events, whose aggregate says whether every such tunnel is connected.
// The tunnels need not exist yet (the exec service starts before the tunnel service): a
// dependency without a tunnel is held by a placeholder until a matching tunnel shows up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/exec/config.h"
#include "agent/tunnels/events.h"
#include "common/pubsub/chan.h"
#include "common/pubsub/dependency_state.h"
#include "platform/base/context.h"
#include "platform/base/task_group.h"
#include "tunnel/model/search_opts.h"
#include "tunnel/model/state.h"

namespace brinmor::agent::exec {

namespace asio = boost::asio;

// Where the tunnels' states come from; the agent's tunnel manager.
class TunnelStateSource {
 public:
  virtual ~TunnelStateSource() = default;
  // A new subscription to every tunnel state event (values holding agent::tunnels::StateEvent),
  // released when ctx ends.
  virtual common::pubsub::Chan<common::pubsub::Event> Events(Context ctx) = 0;
  virtual asio::awaitable<std::vector<agent::tunnels::SearchResponse>> SearchTunnels(tunnel::model::SearchOpts opts) = 0;
  // The tunnel's state now; none for a tunnel it does not know.
  virtual std::optional<tunnel::model::State> TunnelCurrentState(const std::string& id) const = 0;
};

using DependencyTracker = common::pubsub::DependencyState<agent::tunnels::StateEvent>;

// The tracker of one exec's dependencies and the queue of its aggregate states (capacity 1, a
// newer state replacing one not yet read; closed when the wait's context ends).
struct DependencyWait {
  std::shared_ptr<DependencyTracker> Tracker;  // desired state "connected"
  common::pubsub::Chan<common::pubsub::State> States;
  std::shared_ptr<TaskGroup> Tasks;  // the observer that registers tunnels as they appear; keep it
};

// The id of the placeholder of a dependency without a tunnel: "dep-placeholder:type/name".
std::string PlaceholderID(const Dependency& dep);

// Sets the wait up (it cannot fail); its tasks run on executor until ctx ends. The logger
// travels in ctx.
asio::awaitable<DependencyWait> WaitForDependencies(Context ctx, asio::any_io_executor executor,
                                                    std::vector<Dependency> deps,
                                                    std::shared_ptr<TunnelStateSource> source);

}  // namespace brinmor::agent::exec
