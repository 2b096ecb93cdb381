/*
 * Keeps services in registration order, starts them in that order and stops them in reverse. The
 * start, stop, health, liveness and failure-watching passes each work on a copy of the list, so a
 * service registered during a pass is first seen by the next one. Health results feed the
 * readiness wait, while liveness and failure watching cover just the services that implement those
 * interfaces. A failure signal keeps the first error it is given, and the manager merges its
 * services' signals into one whose error carries the service's name.
 */
#include "server/tunnels/service_manager.h"

#include "platform/base/task_group.h"

namespace brinmor::server::tunnels {

namespace {

inline constexpr Sentinel ErrFailedWithoutCause{"service failed without a cause"};

}  // namespace

void FailureSignal::Report(Error err) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first report wins and later ones are dropped. As the stored error never changes once
    // set, it can be read below without the lock.
    if (failure_) return;
    failure_ = std::move(err);
    // Taking the callbacks out lets them run after the lock is released, so one that calls back
    // into this signal does not deadlock on the mutex.
    callbacks.swap(callbacks_);
  }
  reported_.Set();
  for (auto& cb : callbacks) cb(*failure_);
}

std::optional<Error> FailureSignal::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void FailureSignal::OnFailure(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  // The failure came first, so the callback runs at once, inside this call, rather than being
  // queued.
  callback(*failure_);
}

asio::awaitable<Status> FailureSignal::Wait(Context ctx) const { return reported_.Wait(std::move(ctx)); }

Manager::Manager(platform::log::Logger logger) : logger_(std::move(logger)) {}

std::unique_ptr<Manager> NewServiceManager(platform::log::Logger logger) {
  return std::make_unique<Manager>(std::move(logger));
}

// Copying the shared pointers keeps the services alive and avoids holding the lock across a
// co_await.
std::vector<ServicePtr> Manager::Snapshot() const {
  std::shared_lock lock(mu_);
  return services_;
}

Status Manager::Register(ServicePtr service) {
  std::unique_lock lock(mu_);
  logger_.Info().Str("service", service->Name()).Msg("registering service");
  services_.push_back(std::move(service));
  return {};
}

asio::awaitable<Status> Manager::StartAll(Context ctx) {
  auto services = Snapshot();
  for (size_t i = 0; i < services.size(); ++i) {
    std::string name = services[i]->Name();
    logger_.Info().Str("service", name).Msg("starting service");
    Status started = co_await services[i]->Start(ctx);
    if (started) continue;
    logger_.Error().Err(started.error()).Str("service", name).Msg("failed to start service");
    // Rolls back just the services that did start, newest first: if index 2 fails, 1 and then 0
    // are stopped, and with index 0 nothing is.
    for (size_t j = i; j-- > 0;) {
      Status stopped = co_await services[j]->Stop(ctx);
      if (!stopped)
        logger_.Error().Err(stopped.error()).Str("service", services[j]->Name())
            .Msg("error stopping service during rollback");
    }
    co_return std::unexpected(Errorf("failed to start %s: %w", name, started.error()));
  }
  co_return Status{};
}

asio::awaitable<Status> Manager::StopAll(Context ctx) {
  auto services = Snapshot();
  std::vector<Error> errors;
  for (size_t i = services.size(); i-- > 0;) {
    std::string name = services[i]->Name();
    logger_.Info().Str("service", name).Msg("stopping service");
    Status stopped = co_await services[i]->Stop(ctx);
    // A failed stop doesn't end the pass; the errors are joined at the end.
    if (stopped) continue;
    logger_.Error().Err(stopped.error()).Str("service", name).Msg("error stopping service");
    errors.push_back(Errorf("%s: %w", name, stopped.error()));
  }
  if (errors.empty()) co_return Status{};
  co_return std::unexpected(Join(std::move(errors)));
}

void Manager::SetDraining() { draining_.store(true); }

asio::awaitable<std::map<std::string, Error>> Manager::HealthCheck(Context ctx) {
  auto services = Snapshot();
  std::map<std::string, Error> unready;
  // Draining alone makes the result non-empty, so WaitReady cannot succeed from then on, however
  // healthy the services are.
  if (draining_.load()) unready["server"] = Error(ErrShuttingDown);
  for (const auto& s : services) {
    Status health = co_await s->Health(ctx);
    if (!health) unready[s->Name()] = health.error();
  }
  co_return unready;
}

asio::awaitable<Status> Manager::LiveCheck(Context ctx) {
  auto services = Snapshot();
  std::vector<Error> errors;
  for (const auto& s : services) {
    auto* live = dynamic_cast<Liveness*>(s.get());
    if (live == nullptr) continue;
    Status alive = co_await live->Live(ctx);
    if (!alive) errors.push_back(Errorf("%s: %w", s->Name(), alive.error()));
  }
  if (errors.empty()) co_return Status{};
  co_return std::unexpected(Join(std::move(errors)));
}

std::shared_ptr<FailureSignal> Manager::Failures(Context ctx) {
  auto shared = std::make_shared<FailureSignal>();
  for (const auto& s : Snapshot()) {
    auto* failer = dynamic_cast<Failer*>(s.get());
    if (failer == nullptr) continue;
    auto signal = failer->Failed();
    // A null signal means there is nothing to watch.
    if (!signal) continue;
    // The watch ends with the context: a failure reported after it is not forwarded.
    signal->OnFailure([ctx, shared, name = s->Name()](const Error& err) {
      if (ctx.Err()) return;
      shared->Report(Errorf("%s: %w", name, err ? err : Error(ErrFailedWithoutCause)));
    });
  }
  // May already be set on return, since a service that had failed earlier reports during the loop.
  return shared;
}

asio::awaitable<Status> Manager::WaitReady(Context ctx, Duration timeout) {
  auto [wait_ctx, cancel] = WithTimeout(std::move(ctx), timeout);
  for (;;) {
    // Sleeping before the check means even healthy services are reported ready only after about
    // 100 ms. A failed sleep is also the loop's only error exit, which is how the timeout ends it.
    Status slept = co_await Sleep(wait_ctx, 100 * Millisecond);
    if (!slept) {
      cancel();
      co_return slept;
    }
    auto unready = co_await HealthCheck(wait_ctx);
    if (unready.empty()) {
      logger_.Info().Msg("all services ready");
      cancel();
      co_return Status{};
    }
    for (const auto& [name, err] : unready) logger_.Debug().Str("service", name).Err(err).Msg("service not ready");
  }
}

std::vector<std::string> Manager::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const auto& s : services_) names.push_back(s->Name());
  return names;
}

}  // namespace brinmor::server::tunnels
