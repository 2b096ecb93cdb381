/*
 * Walks the registered services one at a time to start, stop or probe them, and folds their errors
 * into one status. A walk runs over a snapshot from Walk, so a service registered meanwhile is not
 * seen by it. StartAll records each name before calling Start, and StopStarted later filters the
 * same order by those names. Readiness comes from UnhealthyInOrder, which Unhealthy turns into a
 * map and Health into joined errors; WaitReady polls the map. The service list and the attempted
 * names have separate locks, and neither is held across a co_await.
 */
#include "common/service/manager.h"

#include <algorithm>
#include <utility>

#include "platform/base/check.h"
#include "platform/base/task_group.h"

namespace brinmor::common::service {

namespace {

inline constexpr Sentinel ErrFailedWithoutCause{"service failed without a cause"};

// Each message is written once, as each role has always worded it.
Error StartError(Wording w, const std::string& name, const Error& err) {
  // The %w keeps the cause inside the new error, so a caller can still match it with Is.
  if (w == Wording::kNameService) return Errorf("failed to start %s service: %w", name, err);
  return Errorf("failed to start %s: %w", name, err);
}

Error StopError(Wording w, const std::string& name, const Error& err) {
  if (w == Wording::kNameService) return Errorf("failed to stop %s service: %w", name, err);
  return Errorf("%s: %w", name, err);
}

Error CheckError(Wording w, std::string_view name, const Error& err) {
  if (w == Wording::kNameService) return Errorf("%s service: %w", name, err);
  return Errorf("%s: %w", name, err);
}

Error FailureError(Wording w, const std::string& name, const Error& err) {
  if (w == Wording::kNameService) return Errorf("%s service failed: %w", name, err);
  return Errorf("%s: %w", name, err);
}

Status Joined(std::vector<Error> errors) {
  if (errors.empty()) return Ok();
  return Join(std::move(errors));
}

}  // namespace

Manager::Manager(platform::log::Logger logger, Options options)
    : logger_(std::move(logger)), options_(std::move(options)) {}

void Manager::Register(ServicePtr service) {
  BRINMOR_CHECK(service != nullptr);
  std::unique_lock lock(mu_);
  logger_.Info().Str("service", service->Name()).Msg("registering service");
  // A replacement takes the slot of the old service, so its place in the registration order does
  // not change.
  if (options_.ReplaceSameName) {
    auto held = std::find_if(services_.begin(), services_.end(),
                             [&service](const ServicePtr& s) { return s->Name() == service->Name(); });
    if (held != services_.end()) {
      *held = std::move(service);
      return;
    }
  }
  services_.push_back(std::move(service));
}

// The first match wins: when two services share a name, the one registered earlier is returned.
Result<ServicePtr> Manager::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const ServicePtr& s : services_) {
    if (s->Name() == name) return s;
  }
  return Errorf("service of type %s not found", name);
}

std::vector<std::string> Manager::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const ServicePtr& s : services_) names.push_back(s->Name());
  return names;
}

// With a StartOrder of a, b and services registered as b, a, c, the walk is a, b. A listed name
// that nobody registered adds nothing, and services sharing a listed name all appear, in
// registration order.
std::vector<ServicePtr> Manager::Walk() const {
  std::shared_lock lock(mu_);
  if (options_.StartOrder.empty()) return services_;
  std::vector<ServicePtr> out;
  for (const std::string& name : options_.StartOrder) {
    for (const ServicePtr& s : services_) {
      if (s->Name() == name) out.push_back(s);
    }
  }
  return out;
}

void Manager::ClearAttempts() {
  std::lock_guard lock(attempted_mu_);
  attempted_.clear();
}

void Manager::RecordAttempt(const std::string& name) {
  std::lock_guard lock(attempted_mu_);
  attempted_.push_back(name);
}

// The match is by name alone, so services sharing a name count as attempted together.
bool Manager::WasAttempted(const std::string& name) const {
  std::lock_guard lock(attempted_mu_);
  return std::find(attempted_.begin(), attempted_.end(), name) != attempted_.end();
}

std::vector<std::string> Manager::Attempted() const {
  std::lock_guard lock(attempted_mu_);
  return attempted_;
}

asio::awaitable<Status> Manager::StartAll(Context ctx) {
  std::vector<ServicePtr> services = Walk();
  ClearAttempts();
  for (size_t i = 0; i < services.size(); ++i) {
    const std::string& name = services[i]->Name();
    logger_.Info().Str("service", name).Msg("starting service");
    // Attempted before the call: a start that fails half-way may have left something to stop.
    RecordAttempt(name);
    Status started = co_await services[i]->Start(ctx);
    if (started) continue;
    logger_.Error().Err(started.error()).Str("service", name).Msg("failed to start service");
    if (options_.RollBackFailedStart) {
      // Begins at the service before the failed one: a failure at index 4 stops 3, 2, 1, 0, and a
      // failure at index 0 stops nothing. A stop that fails is only logged, so the caller gets the
      // start error alone.
      for (size_t j = i; j-- > 0;) {
        Status stopped = co_await StopOne(ctx, services[j]);
        if (!stopped)
          logger_.Error().Err(stopped.error()).Str("service", services[j]->Name())
              .Msg("error stopping service during rollback");
      }
      // Nothing is left started for StopStarted.
      ClearAttempts();
    }
    co_return StartError(options_.Messages, name, started.error());
  }
  co_return Ok();
}

asio::awaitable<Status> Manager::StopOne(Context ctx, ServicePtr service) {
  auto budget = options_.StopBudgets.find(service->Name());
  if (budget == options_.StopBudgets.end()) {
    Status stopped = co_await service->Stop(std::move(ctx));
    co_return stopped;
  }
  // The caller's own deadline still applies when it is earlier.
  auto [bounded, release] = WithTimeout(std::move(ctx), budget->second);
  Status stopped = co_await service->Stop(bounded);
  // Must come after Stop has returned, since releasing earlier would end the context the service
  // is stopping under.
  release();
  co_return stopped;
}

// A failed stop is logged and collected but does not end the walk, so one stuck service cannot
// keep the rest from being asked.
asio::awaitable<Status> Manager::StopWalk(Context ctx, bool only_attempted) {
  std::vector<ServicePtr> services = Walk();
  std::vector<Error> errors;
  for (size_t i = services.size(); i-- > 0;) {
    const std::string& name = services[i]->Name();
    if (only_attempted && !WasAttempted(name)) continue;
    logger_.Info().Str("service", name).Msg("stopping service");
    Status stopped = co_await StopOne(ctx, services[i]);
    if (stopped) continue;
    logger_.Error().Err(stopped.error()).Str("service", name).Msg("error stopping service");
    errors.push_back(StopError(options_.Messages, name, stopped.error()));
  }
  co_return Joined(std::move(errors));
}

asio::awaitable<Status> Manager::StopStarted(Context ctx) {
  Status stopped = co_await StopWalk(std::move(ctx), true);
  co_return stopped;
}

asio::awaitable<Status> Manager::StopAll(Context ctx) {
  Status stopped = co_await StopWalk(std::move(ctx), false);
  co_return stopped;
}

// Nothing sets the flag back, so readiness keeps failing for the rest of the manager's life.
void Manager::SetDraining() { draining_.store(true); }

// A vector rather than a map, because Health needs the walk's order and a map would sort by name.
asio::awaitable<std::vector<std::pair<std::string, Error>>> Manager::UnhealthyInOrder(Context ctx) {
  std::vector<std::pair<std::string, Error>> unready;
  if (draining_.load()) unready.emplace_back(kDrainingName, Error(ErrShuttingDown));
  for (const ServicePtr& s : Walk()) {
    Status health = co_await s->Health(ctx);
    if (!health) unready.emplace_back(s->Name(), health.error());
  }
  co_return unready;
}

asio::awaitable<std::map<std::string, Error>> Manager::Unhealthy(Context ctx) {
  std::vector<std::pair<std::string, Error>> unready = co_await UnhealthyInOrder(std::move(ctx));
  // Equal names collapse into one entry here, while Health still reports each of them.
  co_return std::map<std::string, Error>(unready.begin(), unready.end());
}

asio::awaitable<Status> Manager::Health(Context ctx) {
  std::vector<std::pair<std::string, Error>> unready = co_await UnhealthyInOrder(std::move(ctx));
  std::vector<Error> errors;
  for (const auto& [name, err] : unready) errors.push_back(CheckError(options_.Messages, name, err));
  co_return Joined(std::move(errors));
}

asio::awaitable<Status> Manager::LiveCheck(Context ctx) {
  std::vector<Error> errors;
  for (const ServicePtr& s : Walk()) {
    // Liveness is an optional interface; a service without it is skipped and so counts as alive.
    auto* live = dynamic_cast<Liveness*>(s.get());
    if (live == nullptr) continue;
    Status alive = co_await live->Live(ctx);
    if (!alive) errors.push_back(CheckError(options_.Messages, s->Name(), alive.error()));
  }
  co_return Joined(std::move(errors));
}

// Each call builds a new signal over the services held at that moment; one registered later is not
// watched. The callbacks share ownership of the signal, so it outlives a caller that drops it. A
// service that had already failed is picked up too, because OnFailure then calls back at once.
std::shared_ptr<FailureSignal> Manager::Failures(Context ctx) {
  auto shared = std::make_shared<FailureSignal>();
  for (const ServicePtr& s : Walk()) {
    auto* failer = dynamic_cast<Failer*>(s.get());
    if (failer == nullptr) continue;
    std::shared_ptr<FailureSignal> signal = failer->Failed();
    if (!signal) continue;
    // The watch ends with the context: a failure reported after it is not forwarded.
    signal->OnFailure([ctx, shared, name = s->Name(), wording = options_.Messages](const Error& err) {
      if (ctx.Err()) return;
      // An empty error would leave the wrapped message without a cause, so the sentinel takes its
      // place.
      shared->Report(FailureError(wording, name, err ? err : Error(ErrFailedWithoutCause)));
    });
  }
  return shared;
}

// Sleeps before the first check, so success takes at least 100 ms and a shorter time-out fails
// without asking any service. The time-out surfaces as the error of Sleep. A draining manager
// never becomes ready here, because the draining entry keeps the map from being empty.
asio::awaitable<Status> Manager::WaitReady(Context ctx, Duration timeout) {
  auto [wait_ctx, cancel] = WithTimeout(std::move(ctx), timeout);
  for (;;) {
    Status slept = co_await Sleep(wait_ctx, 100 * Millisecond);
    if (!slept) {
      cancel();
      co_return slept;
    }
    std::map<std::string, Error> unready = co_await Unhealthy(wait_ctx);
    if (unready.empty()) {
      logger_.Info().Msg("all services ready");
      cancel();
      co_return Ok();
    }
    for (const auto& [name, err] : unready) logger_.Debug().Str("service", name).Err(err).Msg("service not ready");
  }
}

}  // namespace brinmor::common::service
