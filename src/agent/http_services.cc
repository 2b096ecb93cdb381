/*
 * Builds the agent's HTTP servers from configuration and runs each of them through one shared
 * lifecycle. The creating functions return null, not an error, when the configuration asks for no
 * such service. Start binds the address and hands the listener to a serving task; that task and
 * the service share a stop flag and a failure signal, through which Stop announces an ordered end
 * and Health learns of an unexpected one. The management service has to be made first, because the
 * operations service takes both its address and its server from it.
 */
#include "agent/http_services.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/setup_hint.h"
#include "agent/status_file.h"
#include "common/httpserver/operational.h"
#include "platform/http/server.h"
#include "platform/net/addr_port.h"
#include "platform/net/listen.h"

namespace brinmor::agent {

namespace {

// How long the serving task may take to end once the server has shut down.
constexpr Duration kServeTaskBudget = 5 * Second;

// Success, a closed server and a cancellation all count as an orderly end. The success test must
// stay first, since error() is read only when there is an error.
bool EndedByShutdown(const Status& served) {
  return served || served.error().Is(platform::http::ErrServerClosed) || served.error().Is(ErrCanceled);
}

}  // namespace

HTTPService::HTTPService(std::string_view kind, std::shared_ptr<common::httpserver::Server> server,
                         std::string address, platform::log::Logger logger)
    : Service(std::string(kind)), server_(std::move(server)), address_(std::move(address)), logger_(std::move(logger)) {}

HTTPService::~HTTPService() = default;

std::string HTTPService::BoundAddress() const { return bound_.empty() ? address_ : bound_; }

void HTTPService::LogAvailable(const std::string& bound) const {
  if (Name() == "operations") {
    logger_.Info().Str("address", bound).Msg("operations service available");
    return;
  }
  logger_.Info().Str("url", "http://" + bound + "/").Msg(Name() + " service available");
}

asio::awaitable<Status> HTTPService::Start(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  Result<platform::net::ListenerPtr> listener = platform::net::Listen(ex, "tcp", address_);
  // Returning here leaves the bound address, the stop flag and the task group untouched, so a
  // later Stop finds no task to wait for and Health reports no failure.
  if (!listener) co_return Errorf("failed to bind %s listener on %s: %w", Name(), address_, listener.error());
  bound_ = (*listener)->Address().String();
  *stopping_ = false;
  // Serving ends with the server's shutdown, not with the context of the start.
  if (!tasks_) tasks_ = std::make_unique<TaskGroup>(ex, platform::log::WithLogger(Background(), logger_));
  tasks_->Spawn(Serve(server_, *listener, tasks_->Ctx(), Name(), logger_, failure_, stopping_));
  LogAvailable(bound_);
  (void)ctx;
  co_return Ok();
}

// Static, with its parameters taken by value: the coroutine frame holds its own references to the
// server, the signal and the flag, and never reaches through the service object.
asio::awaitable<void> HTTPService::Serve(std::shared_ptr<common::httpserver::Server> server,
                                         platform::net::ListenerPtr listener, Context ctx, std::string kind,
                                         platform::log::Logger logger,
                                         std::shared_ptr<common::service::FailureSignal> failure,
                                         std::shared_ptr<bool> stopping) {
  Status served = co_await server->Serve(ctx, std::move(listener));
  // Once the flag is set, an error of whatever kind is dropped. Past this line served is known to
  // hold an error, which the two lines below rely on.
  if (*stopping || EndedByShutdown(served)) co_return;
  logger.Error().Err(served.error()).Msg(kind + " server stopped unexpectedly");
  failure->Report(Errorf("%s server stopped unexpectedly: %w", kind, served.error()));
}

asio::awaitable<Status> HTTPService::Stop(Context ctx) {
  *stopping_ = true;
  // The flag has to be up before this await: Serve can resume while the shutdown is in progress,
  // and would otherwise report the error it ends with.
  Status shut = co_await server_->Shutdown(ctx);
  if (tasks_) {
    // The wait happens even when the shutdown failed, and its outcome is dropped: a task that
    // overruns the five seconds does not change what Stop returns.
    bool ended = co_await tasks_->Stop(kServeTaskBudget);
    (void)ended;
  }
  co_return shut;
}

asio::awaitable<Status> HTTPService::Health(Context) {
  if (std::optional<Error> failed = failure_->Failure()) co_return *failed;
  co_return Ok();
}

asio::awaitable<Result<nlohmann::ordered_json>> HealthResource::Ready(Context ctx) {
  // The check runs again on each call and nothing is cached, so whatever it refers to must live as
  // long as this resource is in use.
  Status checked = co_await check_(ctx);
  if (!checked) co_return checked.error();
  co_return nlohmann::ordered_json(true);
}

// The base gets the server's normalised address, while config_ keeps the address as written. The
// server pointer is copied, not moved, because it is also read in the same argument list, whose
// evaluation order is unspecified.
ManagementService::ManagementService(std::shared_ptr<common::httpserver::Server> server, ManagementConfig config,
                                     platform::log::Logger logger)
    : HTTPService("management", server, server->Settings().ListenAddress, std::move(logger)),
      config_(std::move(config)) {}

Status ManagementService::AddHealthCheck(HealthResource::Check check) {
  return Server()->AddHealthSource(std::string(kAgentHealthSource), std::make_shared<HealthResource>(std::move(check)));
}

// The base is initialised before config_, so the address is read before the config is moved.
ACMEDNSService::ACMEDNSService(std::shared_ptr<common::httpserver::Server> server, ACMEDNSConfig config,
                               platform::log::Logger logger)
    : HTTPService("acme-dns", server, config.ListenAddress, std::move(logger)), config_(std::move(config)) {}

Result<std::shared_ptr<common::httpserver::Server>> NewManagementServer(const ManagementConfig& config,
                                                                        platform::log::Logger logger) {
  // A success holding null, so callers must test the result first and then the pointer.
  if (config.ListenAddress.empty()) return std::shared_ptr<common::httpserver::Server>();
  Result<platform::net::AddrPort> addr = platform::net::ParseAddrPort(config.ListenAddress);
  if (!addr) {
    logger.Error().Err(addr.error()).Msg("failed to parse listen address");
    return addr.error();
  }
  common::httpserver::Config settings;
  const std::string host = addr->Addr.String();
  settings.ListenAddress =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(addr->Port);
  settings.EnablePrometheusMetrics = true;
  settings.EnableStatus = true;
  settings.EnableHealth = true;
  common::httpserver::Options options;
  options.Logger = logger.With().Str("component", "mgmt-server").Logger();
  return common::httpserver::NewServer(std::move(settings), std::move(options));
}

Result<std::shared_ptr<ManagementService>> CreateManagementService(
    const ManagementConfig& config, platform::log::Logger logger,
    std::optional<management::ManagementServerOptions> routes) {
  Result<std::shared_ptr<common::httpserver::Server>> server = NewManagementServer(config, logger);
  if (!server) return Errorf("failed to create management server: %w", server.error());
  // Without a listen address the routes are dropped unmounted.
  if (!*server) return std::shared_ptr<ManagementService>();
  std::shared_ptr<management::LiveStore> store;
  if (routes) {
    management::AccessConfig access;
    access.ListenAddress = config.ListenAddress;
    access.NormalisedAddress = (*server)->Settings().ListenAddress;
    // NewManagementServer parsed it already.
    access.Loopback = platform::net::ParseAddrPort(config.ListenAddress)->Addr.IsLoopback();
    access.LocalAuthDisabled = config.LocalAuthDisabled;
    access.LocalAuth = config.LocalAuth;
    access.AllowUnauthenticatedNonLoopback = config.AllowUnauthenticatedNonLoopback;
    access.SetupHint = FirstRunSetupHint(ReleaseVersion());
    // Mounting comes before the service is made, so a refusal by the access gate leaves no service
    // behind. It also has to precede the move of the server below.
    Result<management::ManagementRoutes> mounted =
        management::MountManagementRoutes(**server, access, std::move(*routes));
    if (!mounted) return Errorf("failed to create management server: %w", mounted.error());
    store = mounted->Store;
  }
  auto service = std::make_shared<ManagementService>(std::move(*server), config, std::move(logger));
  service->SetStore(std::move(store));
  return service;
}

std::shared_ptr<OperationsService> CreateOperationsService(const std::shared_ptr<common::service::Service>& management,
                                                          platform::log::Logger logger) {
  // The cast gives null both for a null pointer and for a service of another type; either way
  // there is no operations service.
  auto console = std::dynamic_pointer_cast<ManagementService>(management);
  if (!console || console->Config().OperationsListenAddress.empty()) return nullptr;
  platform::log::Logger derived = logger.With().Str("component", "operations-server").Logger();
  common::httpserver::OperationalConfig settings;
  settings.ListenAddress = console->Config().OperationsListenAddress;
  settings.EnablePrometheusMetrics = true;
  common::httpserver::Options options;
  options.Logger = derived;
  std::shared_ptr<common::httpserver::Server> server =
      common::httpserver::NewOperationalServer(*console->Server(), std::move(settings), std::move(options));
  // The address is read from the console's config again because settings has been moved from.
  return std::make_shared<OperationsService>("operations", std::move(server),
                                             console->Config().OperationsListenAddress, std::move(derived));
}

Result<std::shared_ptr<servers::dns::ACMEDNSResource>> BuildACMEDNSResource(
    const Config& config, std::shared_ptr<servers::dns::ChallengeStore> store) {
  // A maddy entry alone is enough; the resource is then built with an empty account list.
  if (config.ACMEDNS.Accounts.empty() && !config.MaddyUsesACMEDNS()) return nullptr;
  std::vector<servers::dns::ACMEDNSAccount> accounts;
  // The configured order matters to the reader of an error: the resource's refusal names an
  // account by its position, counted from 0.
  for (const ACMEDNSAccountConfig& a : config.ACMEDNS.Accounts)
    accounts.push_back({.Username = a.Username, .Subdomain = a.Subdomain, .Domain = a.Domain});
  Result<std::shared_ptr<servers::dns::ACMEDNSResource>> resource =
      servers::dns::NewACMEDNSResource(std::move(store), accounts);
  if (!resource) return Errorf("failed to create acme-dns resource: %w", resource.error());
  return *resource;
}

std::shared_ptr<ACMEDNSService> CreateACMEDNSService(platform::http::HandlerPtr update, ACMEDNSConfig config,
                                                     platform::log::Logger logger) {
  if (!update) return nullptr;
  // config is this function's own copy, so the default written here reaches the server, the base's
  // address and Config() alike. Unlike the console's address, it is not parsed here.
  if (config.ListenAddress.empty()) config.ListenAddress = std::string(kDefaultACMEDNSListenAddress);
  common::httpserver::Config settings;
  settings.ListenAddress = config.ListenAddress;
  common::httpserver::Options options;
  options.Logger = logger.With().Str("component", "acme-dns-server").Logger();
  std::shared_ptr<common::httpserver::Server> server = common::httpserver::NewServer(std::move(settings), std::move(options));
  server->AddHandler("/update", std::move(update));
  return std::make_shared<ACMEDNSService>(std::move(server), std::move(config), std::move(logger));
}

}  // namespace brinmor::agent
