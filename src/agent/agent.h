#pragma once

// The agent role's composition root: the type registries, the services the factory builds,
// registered by kind; and the run, which starts them, waits for the first service failure or the
// caller's cancellation, and shuts everything down within the shutdown timeout.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/event_handler.h"
#include "agent/exec/exec_type.h"
#include "agent/factory.h"
#include "agent/services.h"
#include "agent/types.h"
#include "agent/types/registry.h"
#include "agent/types/server_type.h"
#include "common/service/manager.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent {

namespace asio = boost::asio;

// The whole shutdown's bound when shutdown-timeout is unset: 30 s with exec entries, else 5 s.
inline constexpr Duration kShutdownTimeoutWithExecs = 30 * Second;
inline constexpr Duration kShutdownTimeoutDefault = 5 * Second;

// shutdown-timeout when positive; else 30 s with exec entries, else 5 s.
Duration ShutdownTimeout(const Config& cfg);
// The per-kind stop budgets are installed only when shutdown-timeout is unset and there are exec
// entries.
bool UsesStopBudgets(const Config& cfg);

class Agent {
 public:
  // Use NewAgent.
  Agent(platform::log::Logger logger, std::shared_ptr<const Config> config,
        std::unique_ptr<common::service::Manager> services, std::unique_ptr<ServiceFactory> factory, std::shared_ptr<agent::types::Registry> server_types,
        std::shared_ptr<agent::exec::Registry> exec_types);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the services, runs until the first service failure or the end of ctx, then shuts
  // down. The services run in a context of their own: ctx reaches them only through the
  // shutdown.
  asio::awaitable<Status> Run(Context ctx);
  // Stops the event handler, then every service in stop order within ctx.
  asio::awaitable<Status> Shutdown(Context ctx);

  common::service::Manager& Services() { return *services_; }
  ServiceFactory& Factory() { return *factory_; }
  const agent::types::Registry& ServerTypes() const { return *server_types_; }

 private:
  platform::log::Logger logger_;
  std::shared_ptr<const Config> config_;
  std::unique_ptr<common::service::Manager> services_;
  std::unique_ptr<EventHandler> event_handler_;
  std::unique_ptr<ServiceFactory> factory_;
  std::shared_ptr<agent::types::Registry> server_types_;
  std::shared_ptr<agent::exec::Registry> exec_types_;
};

// Builds the registries and every service from a validated configuration; nothing is started,
// so a failure leaves nothing to stop. The logger comes from ctx.
asio::awaitable<Result<std::unique_ptr<Agent>>> NewAgent(Context ctx, Config cfg,
                                                         std::vector<agent::types::ServerTypePtr> extra);

// The built-in types, then the extra types in order ("failed to register tunnel type: %w" on the
// first refusal), then the plug-ins' types; then every type the configuration and the discovery
// files name must be registered ("invalid agent configuration:\n%w"). The built-in types that use
// the agent's search and challenge store get them from services.
Status SetUpTypes(ServiceFactory& factory, const std::vector<agent::types::ServerTypePtr>& extra,
                  agent::plugins::Manager& plugins, const BuiltinServices& services = {});

// Validates ("invalid agent configuration: %w"), assembles and runs an agent on the caller's
// loop; ends when the agent has stopped.
asio::awaitable<Status> ExecWithServerTypesAsync(Context ctx, Config cfg,
                                                 std::vector<agent::types::ServerTypePtr> extra);
// How long the tasks an agent's run left behind may go on after it returned.
inline constexpr Duration kLeftoverDrain = Second;
// Runs `main` on `ioc` until it returns, then the loop's other work for at most `drain`: a task
// that outlives the run does not hold up the process.
Status RunOnOwnLoop(asio::io_context& ioc, asio::awaitable<Status> main, Duration drain);
// The same on a loop of its own, for the command, which has set cfg's ConfigFilePath.
Status ExecWithServerTypes(Context ctx, Config& cfg, std::vector<agent::types::ServerTypePtr> extra);
// The run of the `agent` command: no extra types.
Status Exec(Context ctx, Config& cfg);

}  // namespace brinmor::agent
