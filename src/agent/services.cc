/*
 * Builds the service manager's options from two tables, a start order and per-kind stop budgets,
 * and finds the tunnel service by its concrete type. The order goes into the options
 * unconditionally; without the flag no budget is set here.
 */
#include "agent/services.h"

namespace brinmor::agent {

const std::vector<std::string>& ServiceStartOrder() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid for callers.
  static const std::vector<std::string> order = {
      std::string(kOperationsService), std::string(kManagementService), std::string(kACMEDNSService),
      std::string(kExecService),       std::string(kPluginService),     std::string(kTunnelService)};
  return order;
}

std::map<std::string, Duration, std::less<>> DefaultStopBudgets() {
  std::map<std::string, Duration, std::less<>> budgets;
  budgets.emplace(kTunnelService, 5 * Second);
  budgets.emplace(kPluginService, 3 * Second);
  budgets.emplace(kExecService, 22 * Second);
  budgets.emplace(kACMEDNSService, 5 * Second);
  budgets.emplace(kManagementService, 5 * Second);
  budgets.emplace(kOperationsService, 5 * Second);
  return budgets;
}

common::service::Options ServiceOptions(bool stop_budgets) {
  common::service::Options options;
  options.StartOrder = ServiceStartOrder();
  options.ReplaceSameName = true;
  options.Messages = common::service::Wording::kNameService;
  if (stop_budgets) options.StopBudgets = DefaultStopBudgets();
  return options;
}

// An unregistered kind and a service of the wrong type fail with different messages.
Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> GetTunnelService(const common::service::Manager& services) {
  return services.GetAs<agent::tunnels::ServiceAdapter>(kTunnelService, "service is not a tunnel service adapter");
}

}  // namespace brinmor::agent
