#pragma once

// The server's composition root: the control and management servers and the tunnel hosts as
// named services, started in order, drained and stopped in reverse within one budget.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "common/cli/version.h"
#include "common/httpserver/health.h"
#include "common/service/manager.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/loops.h"
#include "server/config.h"

namespace brinmor::server {

namespace asio = boost::asio;

// What the stop sequence may take in all.
inline constexpr Duration kStopBudget = 30 * Second;

// Readiness and liveness of the manager's services; readiness fails with "server" once draining.
class ServiceManagerHealthResource final : public common::httpserver::ReadinessResource, public common::httpserver::LivenessResource {
 public:
  // Held weakly: the manager owns the servers whose health registry holds this source, and a
  // strong reference would keep that whole graph alive for ever.
  explicit ServiceManagerHealthResource(std::weak_ptr<common::service::Manager> mgr) : mgr_(std::move(mgr)) {}
  asio::awaitable<Result<nlohmann::ordered_json>> Ready(Context ctx) override;
  asio::awaitable<brinmor::Status> Live(Context ctx) override;

 private:
  std::weak_ptr<common::service::Manager> mgr_;
};

class Application {
 public:
  // The run logs through `logger`, the server's logger that Build made.
  Application(std::shared_ptr<common::service::Manager> manager, Duration drain_delay, std::function<void()> stop_control,
              CancelFunc cancel, platform::log::Logger logger)
      : manager_(std::move(manager)),
        drain_delay_(drain_delay),
        stop_control_(std::move(stop_control)),
        cancel_(std::move(cancel)),
        logger_(std::move(logger)) {}

  // Starts the services, waits for ctx to end or a service to fail, drains and stops.
  asio::awaitable<brinmor::Status> Run(Context ctx);

 private:
  std::shared_ptr<common::service::Manager> manager_;
  Duration drain_delay_;
  std::function<void()> stop_control_;
  CancelFunc cancel_;
  platform::log::Logger logger_;
};

// Builds everything from a validated configuration; nothing is started. Everything is made on
// the calling loop; with loops, every listener accepts on each of them (one per core), and each
// tunnel with its connections stays on the loop that accepted the agent.
asio::awaitable<Result<std::shared_ptr<Application>>> Build(Context ctx, Config cfg, common::cli::BuildInfo info);
asio::awaitable<Result<std::shared_ptr<Application>>> Build(Context ctx, Config cfg, common::cli::BuildInfo info,
                                                            platform::net::Loops* loops);

}  // namespace brinmor::server
