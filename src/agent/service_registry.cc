/*
 * Starts, stops and checks a set of services in a fixed order that does not depend on how they
 * were registered. The walking operations take a snapshot from Walk and then await one service at
 * a time, with the map lock already released. StartAll notes each attempt before it calls the
 * service, and StopStarted relies on those notes. Starting ends at the first failure, whereas
 * stopping goes on and joins the errors. Failures leaves background tasks running that carry
 * errors from the services into one shared queue.
 */
#include "agent/service_registry.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "platform/base/format.h"

namespace brinmor::agent {

namespace {

// Forwards at most one failure of one service into the shared one-slot queue.
asio::awaitable<void> ForwardFailure(Context ctx, ServiceType kind, common::pubsub::Chan<Error> from,
                                     common::pubsub::Chan<Error> to) {
  Result<Error> failed = co_await from.Receive(ctx);
  if (!failed) co_return;  // the run ended, or the service closed its queue
  // A full queue already holds the first failure: this one is dropped.
  (void)to.TrySend(Errorf("%s service failed: %w", kind, *failed));
}

}  // namespace

const std::vector<ServiceType>& ServiceStartOrder() {
  static const std::vector<ServiceType> order = {
      ServiceType(kOperationsService), ServiceType(kManagementService), ServiceType(kACMEDNSService),
      ServiceType(kExecService),       ServiceType(kPluginService),     ServiceType(kTunnelService)};
  return order;
}

const std::vector<ServiceType>& ServiceStopOrder() {
  // Both calls return the same static vector, so the two reverse iterators belong together. A
  // change to the start order carries over to the stop order by itself.
  static const std::vector<ServiceType> order(ServiceStartOrder().rbegin(), ServiceStartOrder().rend());
  return order;
}

// Services are stopped one after another, so the budgets add up: 5 + 3 + 22 + 5 + 5 + 5 = 45 s for
// a full stop.
StopBudgets DefaultStopBudgets() {
  StopBudgets budgets;
  budgets.emplace(kTunnelService, 5 * Second);
  budgets.emplace(kPluginService, 3 * Second);
  budgets.emplace(kExecService, 22 * Second);
  budgets.emplace(kACMEDNSService, 5 * Second);
  budgets.emplace(kManagementService, 5 * Second);
  budgets.emplace(kOperationsService, 5 * Second);
  return budgets;
}

void ServiceRegistry::Register(std::string_view kind, ServicePtr svc) {
  std::unique_lock lock(mu_);
  // A null service is stored too; Walk passes over it.
  services_.insert_or_assign(std::string(kind), std::move(svc));
}

Result<ServicePtr> ServiceRegistry::Get(std::string_view kind) const {
  std::shared_lock lock(mu_);
  // The map's transparent comparison lets a string_view be looked up without building a string.
  auto it = services_.find(kind);
  if (it == services_.end()) return Errorf("service of type %s not found", kind);
  return it->second;
}

std::vector<std::pair<ServiceType, ServicePtr>> ServiceRegistry::Walk(const std::vector<ServiceType>& order) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<ServiceType, ServicePtr>> out;
  for (const ServiceType& kind : order) {
    auto it = services_.find(kind);
    // Copying the pointer keeps the service alive for the whole walk, even if Register replaces it
    // meanwhile.
    if (it != services_.end() && it->second) out.emplace_back(kind, it->second);
  }
  return out;
}

void ServiceRegistry::RecordAttempt(const ServiceType& kind) {
  std::lock_guard lock(attempted_mu_);
  // Entries are never removed, so a second StartAll appends the same kinds again, and a second
  // StopStarted calls Stop on them again.
  attempted_.push_back(kind);
}

bool ServiceRegistry::WasAttempted(const ServiceType& kind) const {
  std::lock_guard lock(attempted_mu_);
  return std::find(attempted_.begin(), attempted_.end(), kind) != attempted_.end();
}

std::vector<ServiceType> ServiceRegistry::Attempted() const {
  std::lock_guard lock(attempted_mu_);
  return attempted_;
}

asio::awaitable<Status> ServiceRegistry::StartOne(Context ctx, ServiceType kind, ServicePtr svc) {
  Status started = co_await svc->Start(ctx);
  if (!started) co_return Errorf("failed to start %s service: %w", kind, started.error());
  co_return Ok();
}

asio::awaitable<Status> ServiceRegistry::StartAll(Context ctx) {
  // The loop keeps the vector from Walk alive across every co_await in its body, so the references
  // to kind and svc stay valid.
  for (auto& [kind, svc] : Walk(ServiceStartOrder())) {
    RecordAttempt(kind);
    Status started = co_await StartOne(ctx, kind, svc);
    if (!started) co_return started;
  }
  co_return Ok();
}

asio::awaitable<Status> ServiceRegistry::StopWithinBudget(Context ctx, ServiceType kind, ServicePtr svc) {
  Status stopped;
  std::optional<Duration> budget;
  if (stop_budgets_) {
    auto it = stop_budgets_->find(kind);
    if (it != stop_budgets_->end()) budget = it->second;
  }
  if (budget) {
    // The caller's own deadline still applies when it is earlier.
    auto [bounded, release] = WithTimeout(ctx, *budget);
    // The budget works only through the context: nothing here breaks off a Stop that ignores it.
    // With 22 s for exec, a caller with 2 s left gives 2 s, and one with 60 s left gives 22 s.
    stopped = co_await svc->Stop(bounded);
    // Released only after Stop has returned, as the service may use the bounded context until
    // then.
    release();
  } else {
    stopped = co_await svc->Stop(ctx);
  }
  if (!stopped) co_return Errorf("failed to stop %s service: %w", kind, stopped.error());
  co_return Ok();
}

asio::awaitable<Status> ServiceRegistry::StopTypes(Context ctx, bool only_attempted) {
  std::vector<Error> failures;
  for (auto& [kind, svc] : Walk(ServiceStopOrder())) {
    if (only_attempted && !WasAttempted(kind)) continue;
    Status stopped = co_await StopWithinBudget(ctx, kind, svc);
    // A failure is kept and the walk continues, so one service that will not stop does not keep
    // the rest running.
    if (!stopped) failures.push_back(stopped.error());
  }
  if (failures.empty()) co_return Ok();
  co_return Join(std::move(failures));
}

asio::awaitable<Status> ServiceRegistry::StopStarted(Context ctx) {
  Status stopped = co_await StopTypes(ctx, true);
  co_return stopped;
}

asio::awaitable<Status> ServiceRegistry::StopAll(Context ctx) {
  Status stopped = co_await StopTypes(ctx, false);
  co_return stopped;
}

asio::awaitable<std::map<ServiceType, Error>> ServiceRegistry::Unhealthy(Context ctx) {
  std::map<ServiceType, Error> out;
  for (auto& [kind, svc] : Walk(ServiceStartOrder())) {
    // Health reporting is optional. A service without that interface is left out of the result and
    // so never counts as unhealthy.
    auto* checker = dynamic_cast<agent::tunnels::HealthChecker*>(svc.get());
    if (checker == nullptr) continue;
    Status healthy = co_await checker->Health(ctx);
    if (!healthy) out.emplace(kind, healthy.error());
  }
  co_return out;
}

asio::awaitable<Status> ServiceRegistry::Health(Context ctx) {
  std::map<ServiceType, Error> unhealthy = co_await Unhealthy(ctx);
  std::vector<Error> failures;
  // The map is sorted by name, which would put management before operations; going through the
  // start order puts operations first.
  for (const ServiceType& kind : ServiceStartOrder()) {
    auto it = unhealthy.find(kind);
    if (it != unhealthy.end()) failures.push_back(Errorf("%s service: %w", kind, it->second));
  }
  if (failures.empty()) co_return Ok();
  co_return Join(std::move(failures));
}

asio::awaitable<common::pubsub::Chan<Error>> ServiceRegistry::Failures(Context ctx) {
  common::pubsub::Chan<Error> out = common::pubsub::Chan<Error>::Make(1);
  auto ex = co_await asio::this_coro::executor;
  // Nothing is awaited from here on, and it must stay so: the coroutine could resume on another
  // thread, which may not unlock this mutex. Walk takes mu_ while this lock is held, so taking the
  // two in the opposite order elsewhere could deadlock.
  std::lock_guard lock(tasks_mu_);
  if (!tasks_) tasks_ = std::make_unique<TaskGroup>(ex);
  for (auto& [kind, svc] : Walk(ServiceStartOrder())) {
    auto* failer = dynamic_cast<agent::tunnels::Failer*>(svc.get());
    if (failer == nullptr) continue;
    common::pubsub::Chan<Error> failed = failer->Failed();
    // An empty channel means there is nothing to listen to, so no task is spawned for it.
    if (!failed) continue;
    tasks_->Spawn(ForwardFailure(ctx, kind, failed, out));
  }
  co_return out;
}

}  // namespace brinmor::agent
