/*
 * Assembles the server process and runs it from start to orderly stop. Build creates the clients,
 * the event publisher, the search service and the two HTTP servers, then registers the parts that
 * start and stop as services of one manager. Run starts them, waits until its context ends or a
 * service fails, reports draining and stops them within a separate budget. Serving depends on a
 * life context made in Build, which Run cancels after the services have been stopped or when the
 * start fails.
 */
#include "server/application.h"

#include <nlohmann/json.hpp>

#include "platform/base/defer.h"
#include "platform/base/task_group.h"
#include "platform/net/listen.h"
#include "platform/prometheus/registry.h"
#include "server/broker_publisher_service.h"
#include "server/control_server.h"
#include "server/http_clients.h"
#include "server/management_server.h"
#include "server/tunnels/host_registry.h"

namespace brinmor::server {

namespace {

using common::service::Service;
using common::service::FailureSignal;

// Bounds the server's shutdown and, separately, the wait for its serve tasks afterwards.
constexpr Duration kHTTPShutdownBudget = 5 * Second;

// Stops by waiting for every tunnel host's tunnels to end, within what is left of the budget.
class TunnelDrainService final : public Service {
 public:
  explicit TunnelDrainService(std::shared_ptr<server::tunnels::TunnelHostRegistry> registry)
      : Service("tunnel-drain"), registry_(std::move(registry)) {}
  asio::awaitable<brinmor::Status> Health(Context) override { co_return Ok(); }
  asio::awaitable<brinmor::Status> Start(Context) override { co_return Ok(); }
  asio::awaitable<brinmor::Status> Stop(Context ctx) override {
    co_await registry_->WaitAll(ctx);
    // Running out of time is only logged; the stop still succeeds, so slow tunnels do not turn a
    // shutdown into an error.
    if (ctx.Done()) platform::log::FromContext(ctx).Warn().Msg("timed out waiting for tunnel hosts to complete");
    co_return Ok();
  }

 private:
  std::shared_ptr<server::tunnels::TunnelHostRegistry> registry_;
};

class TunnelHostService final : public Service, public common::service::Failer, public common::service::Liveness {
 public:
  // The base class is initialized before host_, so the name is read while the host pointer is
  // still set, ahead of the move.
  explicit TunnelHostService(server::tunnels::TunnelHostPtr host)
      : Service("tunnel-host:" + host->Name()), host_(std::move(host)) {}
  asio::awaitable<brinmor::Status> Health(Context) override {
    Error err = host_->Err();
    if (err) co_return err;
    co_return Ok();
  }
  asio::awaitable<brinmor::Status> Start(Context) override { co_return host_->Start(); }
  // Closes the listener and the tunnels and ends the connections still being routed; the
  // tunnels' own ending is the drain's to wait for, after every host has been told to stop.
  asio::awaitable<brinmor::Status> Stop(Context ctx) override {
    // False means that connections outlasted the context. That is logged and not returned, so the
    // stop counts as done.
    bool ended = co_await host_->Stop(ctx);
    if (!ended) platform::log::FromContext(ctx).Warn().Str("service", Name()).Msg("public connections still running after stop");
    co_return Ok();
  }
  std::shared_ptr<FailureSignal> Failed() override { return host_->Failed(); }
  asio::awaitable<brinmor::Status> Live(Context ctx) override {
    auto h = co_await Health(ctx);
    co_return h;
  }

 private:
  server::tunnels::TunnelHostPtr host_;
};

// Binds at Start, so that an address in use fails the start; serves on a task of its own, or
// over loops on one listener and task per loop (the kernel spreads the connections over them).
class HTTPServerService final : public Service, public common::service::Failer, public common::service::Liveness {
 public:
  // Serving is bound to the lifecycle context, not to the run's: a signal must not close the
  // listeners before the drain.
  HTTPServerService(std::string name, std::string kind, std::shared_ptr<common::httpserver::Server> server, Context life,
                    platform::net::Loops* loops)
      : Service(std::move(name)),
        kind_(std::move(kind)),
        server_(std::move(server)),
        life_(std::move(life)),
        loops_(loops) {}

  asio::awaitable<brinmor::Status> Health(Context) override {
    // Filled by Serve when a listener fails, and shared by all loops: one failed listener makes
    // the whole service unhealthy.
    if (auto f = listen_err_->Failure()) co_return *f;
    co_return Ok();
  }
  asio::awaitable<brinmor::Status> Start(Context ctx) override {
    auto ex = co_await asio::this_coro::executor;
    const std::string& addr = server_->Settings().ListenAddress;
    std::vector<std::pair<platform::net::ListenerPtr, asio::any_io_executor>> listeners;
    if (loops_ != nullptr) {
      auto per_loop = platform::net::ListenPerLoop(*loops_, "tcp", addr);
      if (!per_loop) co_return Errorf("failed to bind %s listener on %s: %w", kind_, addr, per_loop.error());
      // Listener i is paired with loop i, and its serve task is later spawned on that same loop.
      for (size_t i = 0; i < per_loop->size(); ++i) listeners.emplace_back((*per_loop)[i], loops_->Get(i));
    } else {
      auto listener = platform::net::Listen(ex, "tcp", addr);
      if (!listener) co_return Errorf("failed to bind %s listener on %s: %w", kind_, addr, listener.error());
      listeners.emplace_back(*listener, ex);
    }
    // Logged from the bound listener, not the settings, so a port chosen by the system is shown.
    // front() needs at least one listener in the list.
    platform::log::FromContext(ctx)
        .Info()
        .Str("service", Name())
        .Str("address", listeners.front().first->Address().String())
        .Int("loops", static_cast<int64_t>(listeners.size()))
        .Msg("listening");
    if (!tasks_) tasks_ = std::make_unique<TaskGroup>(ex);
    // Tasks are spawned only after binding has succeeded, so a failed bind leaves nothing serving.
    // Serve is static and takes its arguments by value, so each task keeps the server and both
    // signals alive without using this object.
    for (auto& [listener, loop] : listeners)
      tasks_->Spawn(loop, Serve(server_, listener, life_, Name(), listen_err_, failed_));
    co_return Ok();
  }
  // Each server has its own 5 s, so that one slow client cannot spend the budget of the services
  // that stop after it. A client still in a request then is cut off: that is the shutdown working,
  // not failing. Only the end of the whole stop budget is an error.
  asio::awaitable<brinmor::Status> Stop(Context ctx) override {
    // The shutdown ends at whichever comes first, 5 s or the end of ctx.
    auto [bounded, release] = WithTimeout(ctx, kHTTPShutdownBudget);
    auto shut = co_await server_->Shutdown(bounded);
    release();
    // There is no task group when Start never got past binding, so stopping such a service skips
    // this wait.
    if (tasks_) {
      bool ended = co_await tasks_->Stop(kHTTPShutdownBudget);
      (void)ended;
    }
    // With 20 s left in ctx, a shutdown cut off after 5 s falls through to the warning and returns
    // Ok. With 2 s left, ctx itself has ended and the shutdown error is returned.
    if (!shut && ctx.Err()) co_return shut;
    if (!shut) {
      platform::log::FromContext(ctx).Warn().Str("service", Name()).Dur("budget", kHTTPShutdownBudget).Msg(
          "closed connections still active at the end of the shutdown budget");
    }
    co_return Ok();
  }
  std::shared_ptr<FailureSignal> Failed() override { return failed_; }
  asio::awaitable<brinmor::Status> Live(Context ctx) override {
    auto h = co_await Health(ctx);
    co_return h;
  }

 private:
  // Health reports the listener's error as it is; the failure names the service that stopped.
  static asio::awaitable<void> Serve(std::shared_ptr<common::httpserver::Server> server, platform::net::ListenerPtr listener,
                                     Context ctx, std::string name, std::shared_ptr<FailureSignal> listen_err,
                                     std::shared_ptr<FailureSignal> failed) {
    // Serving that ends without an error reports nothing, so it is not taken for a failure.
    auto served = co_await server->ServeTLS(ctx, listener);
    if (served) co_return;
    // Reported before failed, so that Health already shows the error when a waiter on failed wakes
    // up.
    listen_err->Report(served.error());
    failed->Report(Errorf("%s stopped serving: %w", name, served.error()));
  }

  std::string kind_;
  std::shared_ptr<common::httpserver::Server> server_;
  Context life_;
  platform::net::Loops* loops_;
  std::shared_ptr<FailureSignal> listen_err_ = std::make_shared<FailureSignal>();
  std::shared_ptr<FailureSignal> failed_ = std::make_shared<FailureSignal>();
  std::unique_ptr<TaskGroup> tasks_;
};

// Publishes nothing: the server runs without an event sink.
class NoEventPublisher final : public server::events::EventPublisher {
 public:
  // Answers Ok, so callers run the same path with or without a broker and need no null check.
  asio::awaitable<brinmor::Status> PostSimpleEvent(Context, tunnel::model::Type, nlohmann::ordered_json) override {
    co_return Ok();
  }
};

}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> ServiceManagerHealthResource::Ready(Context ctx) {
  // The manager holds the control server's service, and that server is given this resource, so a
  // strong pointer could close an ownership cycle. The locked pointer keeps the manager alive
  // across the await below.
  auto mgr = mgr_.lock();
  if (!mgr) co_return Error("shutting down");
  auto failing = co_await mgr->Unhealthy(ctx);
  if (failing.empty()) co_return nlohmann::ordered_json("ok");
  std::vector<Error> errs;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  // Each failing service appears twice: by name in the detail object, and as "name: error" in the
  // joined error.
  for (const auto& [name, err] : failing) {
    detail[name] = err.Message();
    errs.push_back(Errorf("%s: %w", name, err));
  }
  co_return common::httpserver::NotReadyWithDetails(std::move(detail), Join(errs));
}

asio::awaitable<brinmor::Status> ServiceManagerHealthResource::Live(Context ctx) {
  auto mgr = mgr_.lock();
  // A manager that is gone counts as live though Ready refuses it: shutting down is a reason to
  // send no work, not a sign of a hung process.
  if (!mgr) co_return Ok();
  auto live = co_await mgr->LiveCheck(ctx);
  co_return live;
}

// Returns Ok after a stop by context in which every service stopped without error. A service
// failure and a stop error are joined, so neither hides the other.
asio::awaitable<brinmor::Status> Application::Run(Context ctx) {
  ctx = platform::log::WithLogger(ctx, logger_);
  auto started = co_await manager_->StartAll(ctx);
  // StopAll is not called here: the manager that Build makes rolls back a failed start itself.
  // Only the control server's own stop and the life context remain.
  if (!started) {
    if (stop_control_) stop_control_();
    cancel_();
    co_return started;
  }
  auto failures = manager_->Failures(ctx);
  auto waited = co_await failures->Wait(ctx);
  Error failure;
  // A successful wait means that a service failed; an unsuccessful one means that ctx ended, the
  // ordinary way to stop. The generic error covers a signal without a stored failure, so that Run
  // still reports one.
  if (waited) {
    auto f = failures->Failure();
    failure = f ? *f : Errorf("service failed");
    platform::log::FromContext(ctx).Error().Err(failure).Msg("service failed; shutting down");
  }
  // Set before the delay, so that readiness turns negative while the listeners still accept and
  // clients have time to move away.
  manager_->SetDraining();
  // The delay is skipped after a failure, when a service is already down.
  if (!failure && drain_delay_ > Duration()) {
    platform::log::FromContext(ctx).Info().Dur("drain_delay", drain_delay_).Msg(
        "draining: reporting not ready before stopping");
    // ctx has usually ended by now and a sleep under it would end at once, so a background context
    // is used that takes over only the logger.
    auto slept = co_await Sleep(platform::log::WithLogger(Background(), platform::log::FromContext(ctx)), drain_delay_);
    (void)slept;
  }
  // Built on a background context for the same reason: under the ended ctx the services would have
  // no time to stop.
  auto [stop_ctx, stop_done] = WithTimeout(platform::log::WithLogger(Background(), platform::log::FromContext(ctx)),
                                           kStopBudget);
  auto stopped = co_await manager_->StopAll(stop_ctx);
  stop_done();
  // The same order as in Build's undo: the control server's stop first, then the life context, on
  // which serving depends.
  if (stop_control_) stop_control_();
  cancel_();
  std::vector<Error> errs;
  if (failure) errs.push_back(failure);
  if (!stopped) errs.push_back(stopped.error());
  if (errs.empty()) co_return Ok();
  co_return Join(errs);
}

asio::awaitable<Result<std::shared_ptr<Application>>> Build(Context ctx, Config cfg, common::cli::BuildInfo info) {
  // Without loops, each HTTP server gets one listener, served on the executor that runs its Start.
  auto built = co_await Build(std::move(ctx), std::move(cfg), std::move(info), nullptr);
  co_return built;
}

asio::awaitable<Result<std::shared_ptr<Application>>> Build(Context ctx, Config cfg, common::cli::BuildInfo info,
                                                            platform::net::Loops* loops) {
  platform::log::SetTimeFieldFormat(platform::log::TimeFormat::UnixMs);
  auto logger = platform::log::FromContext(ctx).With().Str("service", "server").Logger();
  ctx = platform::log::WithLogger(ctx, logger);
  // Detached from ctx, so the end of the caller's context does not end serving; only cancel does.
  auto [life_ctx, cancel] = WithCancel(platform::log::WithLogger(Background(), logger));
  // Every way out but success ends the life context and stops the control server once it exists.
  std::function<void()> stop_control;
  auto cancel_life = cancel;
  // Captures by reference, so a stop_control assigned later is seen here. It must be declared
  // after the variables it uses, to run before they are destroyed.
  Defer undo([&] {
    if (stop_control) stop_control();
    cancel_life();
  });
  auto clients = co_await BuildHTTPClients(ctx, cfg);
  if (!clients) co_return clients.error();
  std::optional<platform::http::Client> privilege_client(clients->Privilege);

  // The process-wide registry: the management listener exports it with the control server's own.
  std::shared_ptr<platform::prometheus::Registry> registerer = platform::prometheus::DefaultRegistry();
  server::events::EventPublisherPtr publisher = std::make_shared<NoEventPublisher>();
  common::service::ServicePtr broker_service;
  if (!cfg.Events.EventBroker) {
    logger.Warn().Msg(
        "no events.event-broker configured: tunnel events are not published, and the agent registry will not learn "
        "of tunnels");
  } else {
    const EventBrokerConfig& broker = *cfg.Events.EventBroker;
    auto ex = co_await asio::this_coro::executor;
    auto made = server::events::NewEventBrokerPublisher(ex, broker.URL, broker.Source, broker.LifecycleTopic,
                                                 broker.UpdatesTopic, clients->Event);
    if (!made) co_return Errorf("failed to create eventbroker publisher: %w", made.error());
    std::shared_ptr<server::events::EventBrokerPublisher> broker_publisher = std::move(*made);
    for (auto& collector : broker_publisher->Collectors()) {
      Status registered = registerer->Register(collector);
      // The default registry outlives a single application, so a second Build in one process can
      // meet collectors that are already there. That case is accepted; other registration errors
      // end the build.
      if (!registered && !registered.error().As<platform::prometheus::AlreadyRegisteredError>()) {
        co_return Errorf("failed to register event metrics: %w", registered.error());
      }
    }
    auto event_metrics = server::events::NewEventMetrics(*registerer);
    if (!event_metrics) co_return Errorf("failed to register event metrics: %w", event_metrics.error());
    // Events go through the metrics wrapper, while the service below manages the bare publisher
    // underneath; both refer to the same object.
    publisher = std::shared_ptr<server::events::EventPublisher>(event_metrics->Instrument("event-broker", broker_publisher));
    broker_service = NewBrokerPublisherService(broker_publisher);
  }
  if (!cfg.Events.DefaultEventSinkURL.empty()) {
    logger.Warn().Msg(
        "events.default-event-sink is deprecated: events are no longer posted to it. Use agent-registry.url to find "
        "remote forward targets and events.event-broker to publish events");
  }
  // The registry knows this program by its name and version; no version, no User-Agent of its own.
  std::string user_agent = info.Version.empty() ? std::string() : "brinmor/" + info.Version;
  auto search = BuildSearchService(privilege_client, cfg.AgentRegistryURL(), std::move(user_agent), logger);
  if (!search) co_return search.error();
  std::shared_ptr<server::tunnels::LocalForwardTargetSearcher> local = search->Local;
  auto control = co_await NewControlServer(life_ctx, publisher, privilege_client, cfg, registerer, loops, *search);
  if (!control) co_return control.error();
  // Assigned before the next step that can fail, so that an error from there on also stops the
  // control server.
  stop_control = control->Stop;
  auto mgmt = co_await NewManagementServer(life_ctx, cfg.Management, control->Server, std::move(info), local);
  if (!mgmt) co_return mgmt.error();
  // Registration order is start order; a failed start stops what started before it.
  auto manager = std::make_shared<common::service::Manager>(logger, common::service::Options{.RollBackFailedStart = true});
  if (broker_service) manager->Register(broker_service);
  // Registered ahead of the hosts because its wait must follow their stops, which relies on the
  // manager stopping in reverse order.
  manager->Register(std::make_shared<TunnelDrainService>(control->Registry));
  // The hosts are read once, here; one added to the registry later gets no service and is not
  // started or stopped by this manager.
  for (const auto& host : control->Registry->GetAll()) manager->Register(std::make_shared<TunnelHostService>(host));
  manager->Register(std::make_shared<HTTPServerService>("control-server", "control", control->Server, life_ctx, loops));
  manager->Register(std::make_shared<HTTPServerService>("mgmt-server", "management", *mgmt, life_ctx, loops));
  auto health = control->Server->AddHealthSource("services", std::make_shared<ServiceManagerHealthResource>(manager));
  if (!health) co_return Errorf("failed to report service health: %w", health.error());
  // Comes after the last error return. From here the application holds the stop function and
  // cancel, and an active undo would end the control server of a successful build.
  undo.Dismiss();
  co_return std::make_shared<Application>(manager, cfg.Control.DrainDelay, control->Stop, cancel, logger);
}

}  // namespace brinmor::server
