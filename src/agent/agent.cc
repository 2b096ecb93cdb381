#include "agent/agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <exception>

#include "platform/base/defer.h"

#include "agent/account/service.h"
#include "agent/http_services.h"
#include "agent/management/events.h"
#include "agent/profiling/profiling.h"
#include "agent/status_file.h"
#include "agent/tunnels/search_service.h"
#include "agent/types.h"

namespace brinmor::agent {

namespace {

// What each discovery file read at assembly holds, for the type check.
std::vector<DiscoveredTraffic> DiscoveredTrafficOf(const std::vector<FileSource>& sources) {
  std::vector<DiscoveredTraffic> out;
  for (const FileSource& source : sources) {
    agent::discovery::file::DiscoveredTunnels found = source.Source->DiscoveredTraffic();
    if (!found.HasDiscovered) continue;
    DiscoveredTraffic d;
    d.Path = source.Path;
    d.Tunnels = std::move(found.Tunnels);
    d.ForwardTunnels = std::move(found.ForwardTunnels);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

Duration ShutdownTimeout(const Config& cfg) {
  if (cfg.ShutdownTimeout > Duration()) return cfg.ShutdownTimeout;
  return cfg.Service.Exec.empty() ? kShutdownTimeoutDefault : kShutdownTimeoutWithExecs;
}

bool UsesStopBudgets(const Config& cfg) { return cfg.ShutdownTimeout <= Duration() && !cfg.Service.Exec.empty(); }

Agent::Agent(platform::log::Logger logger, std::shared_ptr<const Config> config,
             std::unique_ptr<common::service::Manager> services, std::unique_ptr<ServiceFactory> factory,
             std::shared_ptr<agent::types::Registry> server_types,
             std::shared_ptr<agent::exec::Registry> exec_types)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      services_(std::move(services)),
      event_handler_(std::make_unique<EventHandler>(logger_)),
      factory_(std::move(factory)),
      server_types_(std::move(server_types)),
      exec_types_(std::move(exec_types)) {}

Status SetUpTypes(ServiceFactory& factory, const std::vector<agent::types::ServerTypePtr>& extra,
                  agent::plugins::Manager& plugins, const BuiltinServices& services) {
  agent::types::Registry& servers = *factory.ServerTypes();
  Status builtin = RegisterTypes(servers, *factory.ExecTypes(), services);
  if (!builtin) return Errorf("failed to register built-in types: %w", builtin.error());
  for (const auto& type : extra) {
    Status registered = servers.Register(type);
    if (!registered) return Errorf("failed to register tunnel type: %w", registered.error());
  }
  plugins.RegisterTypes(servers);
  Status checked =
      CheckRegisteredTypes(factory.Cfg(), DiscoveredTrafficOf(factory.FileSources()), servers, *factory.ExecTypes());
  if (!checked) return Errorf("invalid agent configuration:\n%w", checked.error());
  return Ok();
}

asio::awaitable<Result<std::unique_ptr<Agent>>> NewAgent(Context ctx, Config cfg,
                                                         std::vector<agent::types::ServerTypePtr> extra) {
  platform::log::Logger logger = platform::log::FromContext(ctx);
  auto config = std::make_shared<const Config>(std::move(cfg));
  auto server_types = std::make_shared<agent::types::Registry>();
  auto exec_types = std::make_shared<agent::exec::Registry>();
  auto factory = std::make_unique<ServiceFactory>(logger, config, server_types, exec_types);
  // The manager writes no log of its own, as the agent never did: its logger already names the
  // agent under "service".
  auto services =
      std::make_unique<common::service::Manager>(platform::log::Logger(), ServiceOptions(UsesStopBudgets(*config)));

  // One store of ACME DNS-01 values for the agent's life: the tunnels' DNS-01 providers and the
  // acme-dns update API write it, every DNS tunnel's server answers from it.
  std::shared_ptr<servers::dns::ChallengeStore> challenges = servers::dns::NewChallengeStore();
  Result<std::shared_ptr<servers::dns::ACMEDNSResource>> acme_dns = BuildACMEDNSResource(*config, challenges);
  if (!acme_dns) co_return acme_dns.error();

  Result<std::shared_ptr<agent::plugins::Manager>> plugins = factory->CreatePluginManager();
  if (!plugins) co_return Errorf("failed to load plugins: %w", plugins.error());
  std::shared_ptr<agent::plugins::Manager> plugin_manager = *plugins;
  agent::tunnels::PluginTypePredicate is_plugin_type = [plugin_manager](std::string_view type) {
    return plugin_manager->IsPluginType(type);
  };
  Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> tunnels =
      co_await factory->CreateTunnelService(ctx, challenges, is_plugin_type);
  if (!tunnels) co_return Errorf("failed to create tunnel service: %w", tunnels.error());
  Result<std::shared_ptr<ExecServiceAdapter>> execs = factory->CreateExecService(**tunnels);
  if (!execs) co_return Errorf("failed to create exec service: %w", execs.error());

  // The account summary's client: the tunnel server of the defaults, as the agent signs in.
  account::Options account_options;
  account_options.ServerURL = config->TunnelDefaults.Endpoint;
  if (factory->Identity()) account_options.TokenSource = factory->Identity()->Source;
  common::tlsconfig::ClientConfig account_tls;
  if (config->TunnelDefaults.TLSClient) account_tls = *config->TunnelDefaults.TLSClient;
  Result<std::shared_ptr<const account::Service>> account =
      co_await account::Service::New(ctx, std::move(account_options), std::move(account_tls));
  if (!account) co_return Errorf("failed to create management service: failed to create management server: %w",
                                 account.error());

  management::ManagementServerOptions routes;
  routes.SearchService = (*tunnels)->Manager->GetSearchService();
  routes.Logger = logger;
  routes.Controller = (*tunnels)->Manager;
  routes.EventSubscriber = management::NewManagerEventSubscriber((*tunnels)->Manager);
  if (factory->Identity()) routes.TokenSource = factory->Identity()->Source;
  routes.AccountService = *account;
  routes.ServerTypes = server_types;
  // The console's sign-in wizard signs this identity in, for as long as the agent runs.
  if (factory->Identity()) routes.IdentityConfig = factory->Identity()->Config;
  routes.Ctx = ctx;
  Result<std::shared_ptr<ManagementService>> management =
      CreateManagementService(config->Management, logger, std::move(routes));
  if (!management) co_return Errorf("failed to create management service: %w", management.error());

  BuiltinServices shared;
  shared.Search = std::make_shared<agent::tunnels::search::TunnelSearchAdapter>(
      std::make_shared<const agent::tunnels::search::SearchService>(
          agent::tunnels::search::SearchService{(*tunnels)->Manager->GetSearchService()}));
  shared.ChallengeStore = challenges;
  shared.ACMEDNSAccounts = *acme_dns;
  Status types = SetUpTypes(*factory, extra, *plugin_manager, shared);
  if (!types) co_return types.error();
  (*tunnels)->CheckTunnel = NewTunnelChecker(server_types);

  if (*management) {
    // The operations listener needs the console: it shares its health and metrics registries.
    if (std::shared_ptr<OperationsService> operations = CreateOperationsService(*management, logger))
      services->Register(operations);
    services->Register(*management);
    common::service::Manager* registry = services.get();
    Status reported = (*management)->AddHealthCheck([registry](Context c) { return registry->Health(std::move(c)); });
    if (!reported) co_return Errorf("failed to report agent health: %w", reported.error());
  }
  // Served from before the exec service starts, so the mail server finds it listening.
  if (*acme_dns) {
    std::shared_ptr<ACMEDNSService> update =
        CreateACMEDNSService((*acme_dns)->UpdateHandler(), config->ACMEDNS, logger);
    services->Register(update);
  }
  services->Register(*tunnels);
  services->Register(*execs);
  services->Register(plugin_manager);
  co_return std::make_unique<Agent>(logger, config, std::move(services), std::move(factory), server_types,
                                    exec_types);
}

asio::awaitable<Status> Agent::Shutdown(Context ctx) {
  event_handler_->Stop();
  Status stopped = co_await services_->StopAll(ctx);
  if (!stopped) {
    logger_.Error().Err(stopped.error()).Msg("failed to stop services");
    co_return stopped.error();
  }
  co_return Ok();
}

asio::awaitable<Status> Agent::Run(Context ctx) {
  // The services live in a context that does not descend from the caller's: its end reaches
  // them only through the shutdown below.
  auto [run_ctx, end_run] = WithCancel(platform::log::WithLogger(Background(), logger_));
  Defer end_run_on_return(end_run);

  Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> tunnels = GetTunnelService(*services_);
  if (!tunnels) co_return Errorf("failed to get tunnel service: %w", tunnels.error());
  agent::tunnels::ManagerServicePtr manager = (*tunnels)->Manager;
  TunnelEventSource events = [manager](Context c) { return manager->TypedEvents(c); };
  co_await event_handler_->StartListening(run_ctx, std::move(events));
  std::shared_ptr<common::service::FailureSignal> failures = services_->Failures(run_ctx);
  const Duration shutdown_timeout = ShutdownTimeout(*config_);

  Status started = co_await services_->StartAll(run_ctx);
  if (!started) {
    Error failed = Errorf("failed to start services: %w", started.error());
    auto [stop_ctx, release] = WithTimeout(platform::log::WithLogger(Background(), logger_), shutdown_timeout);
    Status stopped = co_await services_->StopStarted(stop_ctx);
    release();
    event_handler_->Stop();
    std::vector<Error> errs;
    errs.push_back(failed);
    errs.push_back(stopped.Err());
    co_return Join(std::move(errs));
  }

  // Written from here until the run returns, through the shutdown, so the file follows the
  // tunnels as they close.
  StatusFileOptions status_options;
  status_options.Directory = config_->Status.Directory;
  status_options.Disabled = config_->Status.Disabled;
  status_options.ConfigFile = config_->ConfigFilePath;
  status_options.ManagementListenAddress = config_->Management.ListenAddress;
  status_options.Manager = manager;
  if (factory_->Identity()) status_options.Identity = factory_->Identity()->Source;
  common::service::Manager* registry = services_.get();
  status_options.Unhealthy = [registry](Context c) { return registry->Unhealthy(std::move(c)); };
  status_options.Logger = logger_;
  std::unique_ptr<StatusFile> status_file = co_await StartStatusFile(std::move(status_options));

  // The first service failure, or the end of the caller's context.
  Status failure = co_await failures->Wait(ctx);
  Error failed;
  if (failure) {
    failed = *failures->Failure();
    logger_.Error().Err(failed).Msg("service failed; shutting down");
  }

  auto [stop_ctx, release] = WithTimeout(platform::log::WithLogger(Background(), logger_), shutdown_timeout);
  Status shut = co_await Shutdown(stop_ctx);
  release();
  if (!shut && shut.error().Is(ErrDeadlineExceeded)) {
    logger_.Warn()
        .Dur("shutdown_timeout", shutdown_timeout)
        .Msg("graceful shutdown did not finish within shutdown-timeout; raise shutdown-timeout in the agent config if "
             "this persists");
  }
  co_await status_file->Stop();
  std::vector<Error> errs;
  errs.push_back(failed);
  errs.push_back(shut.Err());
  co_return Join(std::move(errs));
}

asio::awaitable<Status> ExecWithServerTypesAsync(Context ctx, Config cfg,
                                                 std::vector<agent::types::ServerTypePtr> extra) {
  Status valid = cfg.Validate();
  if (!valid) co_return Errorf("invalid agent configuration: %w", valid.error());
  platform::log::Logger logger = platform::log::FromContext(ctx).With().Str("service", "agent").Logger();
  for (const common::config::Finding& warning : cfg.Warnings()) {
    logger.Warn().Str("setting", warning.Path).Msg(warning.Message);
  }
  // The last agent of a process leaves its logger as the default of contexts that carry none.
  platform::log::SetDefault(logger);
  Context agent_ctx = platform::log::WithLogger(ctx, logger);
  Result<std::unique_ptr<Agent>> agent = co_await NewAgent(agent_ctx, std::move(cfg), std::move(extra));
  if (!agent) co_return agent.error();
  Status ran = co_await (*agent)->Run(agent_ctx);
  co_return ran;
}

Status RunOnOwnLoop(asio::io_context& ioc, asio::awaitable<Status> main, Duration drain) {
  auto out = std::make_shared<std::optional<Status>>();
  asio::co_spawn(ioc, std::move(main), [out](std::exception_ptr e, Status result) {
    if (e) *out = Errorf("agent failed with an exception");
    else *out = std::move(result);
  });
  while (!out->has_value() && ioc.run_one() > 0) {
  }
  if (!out->has_value()) return Errorf("agent ended without a result");
  // The run has stopped every service within its budget; a task that ignored the end of its
  // context (a local server that does not return) must not keep the process alive. What the
  // stop left (closed sockets' last completions) gets a moment to finish; the rest goes with the
  // loop.
  ioc.run_for(drain.Chrono());
  return std::move(**out);
}

Status ExecWithServerTypes(Context ctx, Config& cfg, std::vector<agent::types::ServerTypePtr> extra) {
  // Profiling spans the whole run: it starts before anything else and stops after the loop and
  // everything on it are gone.
  Result<agent::profiling::StopFunc> stop_profiling = agent::profiling::Start(
      {.CPUOutput = cfg.ProfileCPUOutput, .MemoryOutput = cfg.ProfileMemoryOutput, .BlockOutput = cfg.ProfileBlockOutput},
      platform::log::FromContext(ctx));
  if (!stop_profiling) return stop_profiling.error();
  Status ran;
  {
    asio::io_context ioc(1);
    ran = RunOnOwnLoop(ioc, ExecWithServerTypesAsync(ctx, cfg, std::move(extra)), kLeftoverDrain);
  }
  (*stop_profiling)();
  return ran;
}

Status Exec(Context ctx, Config& cfg) { return ExecWithServerTypes(std::move(ctx), cfg, {}); }

}  // namespace brinmor::agent
