#pragma once

// The agent's long-lived services held by kind: started in one fixed order, stopped in the
// reverse order (each within an optional per-kind budget), asked for their health, and watched
// for the first failure of a service that can fail on its own while it runs.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tunnels/adapter.h"
#include "agent/tunnels/service.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::agent {

namespace asio = boost::asio;

// The kind of an agent service.
using ServiceType = std::string;

inline constexpr std::string_view kOperationsService = "operations";
inline constexpr std::string_view kManagementService = "management";
inline constexpr std::string_view kACMEDNSService = "acme-dns";
inline constexpr std::string_view kExecService = "exec";
inline constexpr std::string_view kPluginService = "plugin";
inline constexpr std::string_view kTunnelService = "tunnel";

// The kinds in start order; stops walk it backwards. A kind outside it is held but never walked.
const std::vector<ServiceType>& ServiceStartOrder();
const std::vector<ServiceType>& ServiceStopOrder();

using ServicePtr = std::shared_ptr<agent::tunnels::Service>;
using StopBudgets = std::map<ServiceType, Duration, std::less<>>;

// The per-kind stop budgets the assembly installs when exec services have no overall timeout:
// tunnel 5 s, plugin 3 s, exec 22 s, acme-dns, management and operations 5 s each.
StopBudgets DefaultStopBudgets();

class ServiceRegistry {
 public:
  // No budgets: every Stop gets the caller's context unchanged.
  ServiceRegistry() = default;
  explicit ServiceRegistry(StopBudgets budgets) : stop_budgets_(std::move(budgets)) {}
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Stores the service under its kind, replacing an earlier one.
  void Register(std::string_view kind, ServicePtr svc);
  // "service of type %s not found" for a kind that holds none.
  Result<ServicePtr> Get(std::string_view kind) const;
  // The service under `kind` as the concrete type T, or "not a T" failure given by the caller.
  template <class T>
  Result<std::shared_ptr<T>> GetAs(std::string_view kind, std::string_view wrong_kind) const {
    Result<ServicePtr> svc = Get(kind);
    if (!svc) return svc.error();
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(*svc);
    if (!typed) return Error(std::string(wrong_kind));
    return typed;
  }
  // Get of "tunnel"; a service of another concrete kind there is "service is not a tunnel
  // service adapter".
  Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> GetTunnelService() const {
    return GetAs<agent::tunnels::ServiceAdapter>(kTunnelService, "service is not a tunnel service adapter");
  }
  bool HasBudgets() const { return stop_budgets_.has_value(); }

  // Starts the registered services in start order; the first failure, "failed to start %s
  // service: %w", ends the walk (what started stays started: the caller decides). A kind counts
  // as attempted before its Start is called, so the one that failed is stopped by StopStarted.
  asio::awaitable<Status> StartAll(Context ctx);
  // Stops, in stop order, the kinds whose start was attempted.
  asio::awaitable<Status> StopStarted(Context ctx);
  // Stops every registered service in stop order.
  asio::awaitable<Status> StopAll(Context ctx);
  // The kinds whose health check failed, with their errors (empty when all are healthy).
  asio::awaitable<std::map<ServiceType, Error>> Unhealthy(Context ctx);
  // No error when every health-reporting service is healthy; else "%s service: %w" per failing
  // kind, joined in start order.
  asio::awaitable<Status> Health(Context ctx);
  // A one-slot queue that yields at most the first run-time failure of a failure-reporting
  // service, wrapped as "%s service failed: %w"; later ones are dropped. The forwarding tasks run
  // on the caller's executor and end with ctx.
  asio::awaitable<common::pubsub::Chan<Error>> Failures(Context ctx);

  // The kinds whose start was attempted, in that order.
  std::vector<ServiceType> Attempted() const;

 private:
  // The registered services in the order of `order`, copied under the lock: a walk never holds
  // the lock while a service runs, so a loop thread cannot block on it.
  std::vector<std::pair<ServiceType, ServicePtr>> Walk(const std::vector<ServiceType>& order) const;
  asio::awaitable<Status> StartOne(Context ctx, ServiceType kind, ServicePtr svc);
  void RecordAttempt(const ServiceType& kind);
  bool WasAttempted(const ServiceType& kind) const;
  asio::awaitable<Status> StopTypes(Context ctx, bool only_attempted);
  asio::awaitable<Status> StopWithinBudget(Context ctx, ServiceType kind, ServicePtr svc);

  std::map<ServiceType, ServicePtr, std::less<>> services_;
  mutable std::shared_mutex mu_;
  std::optional<StopBudgets> stop_budgets_;
  std::vector<ServiceType> attempted_;
  mutable std::mutex attempted_mu_;
  std::mutex tasks_mu_;
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace brinmor::agent
