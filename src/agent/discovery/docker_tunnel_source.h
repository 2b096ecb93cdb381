#pragma once

// Tunnels for the labelled containers of one Docker daemon. Each watch session first follows the
// daemon's events, then reconciles with the list of running containers (so that containers
// started or stopped while no one watched are caught up), then turns each start into "add" and
// each stop into "remove", keyed by the container's identifier. A session that ends (the daemon
// restarted, the connection broke) is followed by another after the retry interval.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "agent/discovery/docker_client.h"
#include "agent/discovery/docker_label_mapper.h"
#include "agent/discovery/source.h"
#include "platform/base/duration.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"

namespace brinmor::agent::discovery::docker {

struct TunnelSourceOptions {
  // Where the watch runs (one loop); required.
  asio::any_io_executor Executor{};
  // The daemon's containers; required.
  std::shared_ptr<ContainerSource> Source{};
  // Turns containers into tunnels; required.
  std::shared_ptr<const LabelMapper> Mapper{};
  platform::log::Logger Logger{};
  Duration RetryInterval{};  // between watch sessions; zero: 10 s
};

class TunnelSource final : public TunnelConfigSource {
 public:
  explicit TunnelSource(TunnelSourceOptions options);
  ~TunnelSource() override;

  // The tunnels of the running containers that map; an unreachable daemon gives none (logged).
  asio::awaitable<Result<std::vector<TunnelConfigPtr>>> Load(Context ctx) override;
  // Starts the watch task, which runs until ctx ends (or the source is destroyed) and then closes
  // the error queue and the event queue. Call it once.
  WatchQueues Watch(Context ctx) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  TaskGroup tasks_;
};

}  // namespace brinmor::agent::discovery::docker
