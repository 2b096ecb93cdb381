#pragma once

// The agent's long-lived services by kind, and the options its service manager runs with: the
// kinds start in one fixed order whatever the registration order, stop in reverse (each within an
// optional per-kind budget), and what a failed start attempted is left for the caller to stop.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec_service.h"
#include "agent/plugins/manager.h"
#include "agent/tunnels/adapter.h"
#include "common/service/manager.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::agent {

inline constexpr std::string_view kOperationsService = "operations";
inline constexpr std::string_view kManagementService = "management";
inline constexpr std::string_view kACMEDNSService = "acme-dns";
inline constexpr std::string_view kExecService = ExecServiceAdapter::kKind;
inline constexpr std::string_view kPluginService = agent::plugins::Manager::kKind;
inline constexpr std::string_view kTunnelService = agent::tunnels::ServiceAdapter::kKind;

// The kinds in start order; stops walk it backwards. A kind outside it is held but never walked.
const std::vector<std::string>& ServiceStartOrder();

// The per-kind stop budgets the assembly installs when exec services have no overall timeout:
// tunnel 5 s, plugin 3 s, exec 22 s, acme-dns, management and operations 5 s each.
std::map<std::string, Duration, std::less<>> DefaultStopBudgets();

// The agent's manager options: the kinds in ServiceStartOrder, a kind registered again replaced,
// nothing rolled back by a failed start, "<kind> service" in the messages, and DefaultStopBudgets
// when `stop_budgets`.
common::service::Options ServiceOptions(bool stop_budgets);

// The "tunnel" service; a service of another concrete type there is "service is not a tunnel
// service adapter".
Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> GetTunnelService(const common::service::Manager& services);

}  // namespace brinmor::agent
