#pragma once

// The one manager of both roles' long-lived services: it starts them in order, stops them in
// reverse (each within its budget), asks them for readiness and liveness, and watches them for a
// fatal failure. What differs between the roles is its Options: the order, what a failed start
// leaves behind, the budgets and how the messages name a service.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/service/failure_signal.h"
#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::common::service {

namespace asio = boost::asio;

inline constexpr Sentinel ErrShuttingDown{"shutting down"};

// The name under which readiness reports ErrShuttingDown once the manager is draining.
inline constexpr std::string_view kDrainingName = "server";

// How the error messages name a service.
enum class Wording {
  // By its name: "failed to start %s: %w", and "%s: %w" for a stop, a check or a failure.
  kName,
  // As "<name> service": "failed to start %s service: %w", "failed to stop %s service: %w",
  // "%s service: %w" for a check, "%s service failed: %w" for a failure.
  kNameService,
};

// A name outside a non-empty StartOrder is held for Get, but never started, stopped, checked or
// watched.
struct Options {
  // The names in start order (stops walk it backwards); empty: registration order.
  std::vector<std::string> StartOrder = {};
  // Whether a failed start stops what started before it (else the caller calls StopStarted).
  bool RollBackFailedStart = false;
  // Whether registering a name already held replaces that service (else both are kept).
  bool ReplaceSameName = false;
  // Each named service's Stop budget, inside the caller's deadline; absent: the caller's alone.
  std::map<std::string, Duration, std::less<>> StopBudgets = {};
  // How the error messages name a service.
  Wording Messages = Wording::kName;
};

class Manager {
 public:
  Manager(platform::log::Logger logger, Options options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Register(ServicePtr service);
  // "service of type %s not found" for a name that holds none.
  Result<ServicePtr> Get(std::string_view name) const;
  // The service under `name` as the concrete type T, or the caller's `wrong_type` failure.
  template <class T>
  Result<std::shared_ptr<T>> GetAs(std::string_view name, std::string_view wrong_type) const {
    Result<ServicePtr> svc = Get(name);
    if (!svc) return svc.error();
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(*svc);
    if (!typed) return Error(std::string(wrong_type));
    return typed;
  }
  // The registered names, in registration order.
  std::vector<std::string> Names() const;
  // The names whose start the last StartAll attempted, in that order, the one that failed
  // included; none once a failed start was rolled back.
  std::vector<std::string> Attempted() const;

  // Starts the services in order; the first failure ends the walk and comes back as "failed to
  // start ..." (see Options::RollBackFailedStart for what stays started).
  asio::awaitable<Status> StartAll(Context ctx);
  // Stops, in reverse order, the services whose start was attempted.
  asio::awaitable<Status> StopStarted(Context ctx);
  // Every service is asked to stop, in reverse order; the failures come back joined.
  asio::awaitable<Status> StopAll(Context ctx);

  // From now on readiness fails: the process is about to stop.
  void SetDraining();
  // What is not ready, by name; kDrainingName holds ErrShuttingDown once draining.
  asio::awaitable<std::map<std::string, Error>> Unhealthy(Context ctx);
  // No error when everything is ready; else one error per entry of Unhealthy, joined in order.
  asio::awaitable<Status> Health(Context ctx);
  // The failed liveness answers, joined in order.
  asio::awaitable<Status> LiveCheck(Context ctx);
  // Yields the first failure any service reports until the context ends; later ones are
  // dropped.
  std::shared_ptr<FailureSignal> Failures(Context ctx);
  // Polls readiness every 100 ms until every service is ready or the time-out passes.
  asio::awaitable<Status> WaitReady(Context ctx, Duration timeout);

 private:
  // The services in start order, copied under the lock: a walk never holds the lock while a
  // service runs, so a loop thread cannot block on it.
  std::vector<ServicePtr> Walk() const;
  // What Unhealthy holds, in order: the draining entry first, then the walk's.
  asio::awaitable<std::vector<std::pair<std::string, Error>>> UnhealthyInOrder(Context ctx);
  asio::awaitable<Status> StopOne(Context ctx, ServicePtr service);
  asio::awaitable<Status> StopWalk(Context ctx, bool only_attempted);
  void ClearAttempts();
  void RecordAttempt(const std::string& name);
  bool WasAttempted(const std::string& name) const;

  platform::log::Logger logger_;
  const Options options_;
  mutable std::shared_mutex mu_;
  std::vector<ServicePtr> services_;
  mutable std::mutex attempted_mu_;
  std::vector<std::string> attempted_;
  std::atomic<bool> draining_{false};
};

}  // namespace brinmor::common::service
