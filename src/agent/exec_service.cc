/*
 * Wraps the exec manager in the agent's service calls and lets it read tunnel state from the
 * tunnel manager. The constructor builds the exec manager but hands it no entries; Start copies
 * the entries in and starts them, passing the tunnel state source along, and Stop and Health go to
 * the same manager. The state source forwards its calls to the shared tunnel manager, so no tunnel
 * state is kept here.
 */
#include "agent/exec_service.h"

namespace brinmor::agent {

common::pubsub::Chan<common::pubsub::Event> TunnelManagerStateSource::Events(Context ctx) {
  return manager_->Events(std::move(ctx));
}

asio::awaitable<std::vector<agent::tunnels::SearchResponse>> TunnelManagerStateSource::SearchTunnels(
    tunnel::model::SearchOpts opts) {
  // The coroutine's own pointer keeps the manager alive across the suspension, even if this object
  // is destroyed before the search ends.
  agent::tunnels::ManagerServicePtr manager = manager_;
  std::vector<agent::tunnels::SearchResponse> found = co_await manager->SearchTunnels(std::move(opts));
  co_return found;
}

std::optional<tunnel::model::State> TunnelManagerStateSource::TunnelCurrentState(const std::string& id) const {
  return manager_->TunnelCurrentState(id);
}

namespace {

agent::exec::ManagerServicePtr NewManager(asio::any_io_executor executor, platform::log::Logger logger,
                                          std::shared_ptr<const agent::exec::Registry> exec_types, Duration graceful) {
  agent::exec::ManagerServiceOptions options;
  options.ExecTypes = std::move(exec_types);
  options.GracefulShutdownTimeout = graceful;
  return std::make_shared<agent::exec::ManagerService>(std::move(executor), std::move(logger), std::move(options));
}

}  // namespace

ExecServiceAdapter::ExecServiceAdapter(std::vector<const agent::exec::ExecConfig*> configs, Duration graceful_stop,
                                       asio::any_io_executor executor, platform::log::Logger logger,
                                       std::shared_ptr<const agent::exec::Registry> exec_types,
                                       std::shared_ptr<agent::exec::TunnelStateSource> tunnels)
    : Service(std::string(kKind)),
      Configs(std::move(configs)),
      GracefulStop(graceful_stop),
      Manager(NewManager(std::move(executor), std::move(logger), std::move(exec_types), graceful_stop)),
      TunnelManagerService(std::move(tunnels)) {}

asio::awaitable<Status> ExecServiceAdapter::Start(Context ctx) {
  std::vector<agent::exec::ExecConfig> copies;
  copies.reserve(Configs.size());
  // The pointers are dereferenced here, so they must be non-null and their entries still alive
  // when Start runs, not just at construction.
  for (const agent::exec::ExecConfig* config : Configs) copies.push_back(*config);
  Manager->Add(copies);
  Status started = co_await Manager->StartAll(ctx, TunnelManagerService);
  co_return started;
}

asio::awaitable<Status> ExecServiceAdapter::Stop(Context ctx) {
  Status stopped = co_await Manager->StopAll(ctx);
  co_return stopped;
}

asio::awaitable<Status> ExecServiceAdapter::Health(Context ctx) { co_return Manager->Health(ctx); }

}  // namespace brinmor::agent
