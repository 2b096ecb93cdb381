#pragma once

// Tunnels from a YAML file whose only top-level key is `traffic` (a discovery file), or from the
// `traffic` section of the agent's own configuration file. The file is loaded once at start and
// then watched: each edit becomes "remove"/"add" events for the tunnels that changed,
// while content that cannot be read, parsed or checked leaves the last good tunnels in force.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/discovery/source.h"
#include "agent/types/traffic_config.h"
#include "common/pubsub/chan.h"
#include "platform/base/duration.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"

namespace brinmor::agent::discovery::file {


inline constexpr Duration kDefaultDebounceInterval = 300 * Millisecond;

// A test of a freshly read traffic section; an error rejects the reload. Runs on the watch's loop
// and must not block.
using CheckFunc = std::function<Status(const agent::types::TrafficConfig& traffic)>;

struct TunnelSourceOptions {
  // Where the watch runs (one loop); required.
  asio::any_io_executor Executor{};
  // Completed into every tunnel the source gives.
  agent::types::TunnelConfigDefaults Defaults{};
  // The tunnels Load gives when ParseOnLoad is false (the agent's own configuration).
  agent::types::TrafficConfig Traffic{};
  // The watched file; empty: no tunnels change while the agent runs.
  std::string Path{};
  platform::log::Logger Logger{};
  Duration RetryInterval{};     // between watch attempts; zero: 10 s
  Duration DebounceInterval{};  // quiet time after a change before the file is read; zero: 300 ms
  CheckFunc Check{};  // empty: every reload that parses is taken
  // When set, offered one value (without waiting) each time a watch attempt has begun watching.
  common::pubsub::Chan<std::monostate> Ready{};
  // Load reads the file (a discovery file, strictly: `traffic` is its only key) instead of giving
  // Traffic; when false only the file's `traffic` key is read, the rest is not looked at.
  bool ParseOnLoad = false;
};

// What the source last read at Load.
struct DiscoveredTunnels {
  std::vector<agent::types::ReverseConfigPtr> Tunnels;         // traffic.tunnels
  std::vector<agent::types::ForwardConfigPtr> ForwardTunnels;  // traffic.forward-tunnels
  bool HasDiscovered = false;  // Load has read the file
};

class TunnelSource final : public TunnelConfigSource {
 public:
  explicit TunnelSource(TunnelSourceOptions options);
  ~TunnelSource() override;

  // The tunnels with the defaults completed, reverse ones first. A tunnel key (type "/" name)
  // written twice is one tunnel: the later entry, at the place of the first. Errors:
  // "parsing tunnel config file <path>: ..." (ParseOnLoad), or the context's.
  asio::awaitable<Result<std::vector<TunnelConfigPtr>>> Load(Context ctx) override;
  // Starts the watch task, which runs until ctx ends (or the source is destroyed) and then closes
  // the error queue and the event queue. Call it once.
  WatchQueues Watch(Context ctx) override;

  DiscoveredTunnels DiscoveredTraffic() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  TaskGroup tasks_;
};

}  // namespace brinmor::agent::discovery::file
