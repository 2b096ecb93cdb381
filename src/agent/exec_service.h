#pragma once

// The agent service "exec". This build has no exec supervisor and no exec type, so the service
// supervises nothing: an agent with services.exec entries does not get this far (its entries name
// types that are not registered). It keeps references to the entries (the configuration outlives
// the service) and the graceful stop time the supervisor will be given.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/config.h"
#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::agent {

namespace asio = boost::asio;

class ExecServiceAdapter final : public common::service::Service {
 public:
  // Its name among the agent's services.
  static constexpr std::string_view kKind = "exec";

  ExecServiceAdapter(std::vector<const agent::exec::ExecConfig*> configs, Duration graceful_stop)
      : Service(std::string(kKind)), Configs(std::move(configs)), GracefulStop(graceful_stop) {}

  // Nothing to start: no process is supervised.
  asio::awaitable<Status> Start(Context ctx) override;
  asio::awaitable<Status> Stop(Context ctx) override;
  // Healthy: no process can have failed.
  asio::awaitable<Status> Health(Context ctx) override;

  const std::vector<const agent::exec::ExecConfig*> Configs;  // the configuration's entries, which outlive it
  const Duration GracefulStop;  // the shutdown-timeout, else 30 s with exec entries and 5 s without
};

}  // namespace brinmor::agent
