#pragma once

// The agent service "exec": the exec manager over the configuration's services.exec entries,
// with the tunnel manager as the source of the tunnel states the entries depend on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/config.h"
#include "agent/exec/dependencies.h"
#include "agent/exec/exec_type.h"
#include "agent/exec/manager.h"
#include "agent/tunnels/manager.h"
#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent {

namespace asio = boost::asio;

// The tunnel manager as the exec dependencies' source of tunnel states.
class TunnelManagerStateSource final : public agent::exec::TunnelStateSource {
 public:
  explicit TunnelManagerStateSource(agent::tunnels::ManagerServicePtr manager) : manager_(std::move(manager)) {}
  common::pubsub::Chan<common::pubsub::Event> Events(Context ctx) override;
  asio::awaitable<std::vector<agent::tunnels::SearchResponse>> SearchTunnels(tunnel::model::SearchOpts opts) override;
  std::optional<tunnel::model::State> TunnelCurrentState(const std::string& id) const override;

 private:
  agent::tunnels::ManagerServicePtr manager_;
};

class ExecServiceAdapter final : public common::service::Service {
 public:
  // Its name among the agent's services.
  static constexpr std::string_view kKind = "exec";

  ExecServiceAdapter(std::vector<const agent::exec::ExecConfig*> configs, Duration graceful_stop,
                     asio::any_io_executor executor, platform::log::Logger logger,
                     std::shared_ptr<const agent::exec::Registry> exec_types,
                     std::shared_ptr<agent::exec::TunnelStateSource> tunnels);

  // Adds a copy of every entry and starts their supervisors; never fails because of an exec.
  asio::awaitable<Status> Start(Context ctx) override;
  // Stops every process within the context's deadline.
  asio::awaitable<Status> Stop(Context ctx) override;
  // Fails while an exec has given up waiting for its dependencies.
  asio::awaitable<Status> Health(Context ctx) override;

  const std::vector<const agent::exec::ExecConfig*> Configs;  // the configuration's entries, which outlive it
  const Duration GracefulStop;  // the shutdown-timeout, else 20 s with exec entries and 5 s without
  const agent::exec::ManagerServicePtr Manager;  // the execs
  const std::shared_ptr<agent::exec::TunnelStateSource> TunnelManagerService;  // what dependencies wait on
};

}  // namespace brinmor::agent
