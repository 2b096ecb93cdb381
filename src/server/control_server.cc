/*
 * Builds the control listener from the configuration. NewControlServer sets up TLS, the root
 * resource and the shared registry and metrics, then has a ServiceRegistrar turn each service
 * entry into a tunnel host and an HTTP resource. Register merges the entry over the defaults
 * first, and the host and the resource are both built from that merged entry. The account API is
 * added last, with settings picked from the defaults and the services together. Once services are
 * being registered, a failure closes the resources made so far before the error is returned; on
 * success that duty passes to the caller through Stop.
 */
#include "server/control_server.h"

#include "auth/http/jwt_middleware_handler.h"
#include "auth/oidc/claimrolemapping.h"
#include "auth/oidc/introspection.h"
#include "auth/oidc/machine/oidcutil.h"
#include "auth/oidc/validator.h"
#include "clients/account/client.h"
#include "common/tlsconfig/server_config.h"
#include "platform/http/url.h"
#include "server/http/account_summary.h"
#include "server/http/root_resource.h"

namespace brinmor::server {

using server::http::tunnel_endpoint::Resource;

// Success has two forms: an empty middleware when the list is unset or has no entries, and a
// working one otherwise. NewControlServer tests for the empty form before using it. An error means
// that no validator could be made from the configuration.
Result<common::httpserver::Middleware> BuildJWTMiddleware(
    const std::optional<std::vector<auth::oidc::ValidatorConfig>>& validators) {
  if (!validators || validators->empty()) return common::httpserver::Middleware();
  auth::oidc::ValidatorOptions options;
  options.CustomClaims = auth::oidc::machine::ClaimsFactory<auth::oidc::IntrospectionResponse>();
  BRINMOR_TRY_ASSIGN(auto validator, auth::oidc::NewMultiValidatorFromConfig(*validators, std::move(options)));
  // The handler gets only the debugging wrapper, so each token it validates passes through the
  // wrapper to the real validator.
  auth::jwt::TokenValidatorPtr logged = auth::oidc::NewValidatorDebugger(std::move(validator));
  auto handler = auth::http::jwt_middleware::NewHandler(logged, "oidc_token");
  return handler->Middleware();
}

// Starts from the defaults and lets services fill only what is still missing, so the order of the
// services decides. With no validators in the defaults and services tls (none), https (one) and
// imap (two), the second pass takes "one" and the third changes nothing.
BaseServiceConfig AccountResourceConfig(const BaseServiceConfig& defaults, const std::vector<ServiceConfig>& services) {
  BaseServiceConfig out = defaults;
  for (const auto& entry : services) {
    ServiceConfig merged = server::http::tunnel_endpoint::MergeServiceConfig(entry, defaults);
    bool out_has = out.JWTValidators && !out.JWTValidators->empty();
    bool merged_has = merged.JWTValidators && !merged.JWTValidators->empty();
    // The three fields move together, so validators of one service are not combined with the role
    // mappings or the unauthenticated setting of another. An empty validator list counts as none.
    if (!out_has && merged_has) {
      out.JWTValidators = merged.JWTValidators;
      out.AllowUnauthenticated = merged.AllowUnauthenticated;
      out.ClaimRoleMappings = merged.ClaimRoleMappings;
    }
    // Tested apart from the validators: the authoriser may come from a different service than the
    // token rules.
    if (!out.AuthoriserConfig.Dynamic && merged.AuthoriserConfig.Dynamic)
      out.AuthoriserConfig.Dynamic = merged.AuthoriserConfig.Dynamic;
  }
  return out;
}

// Fills the settings that follow from the configuration alone. Metrics, Executor, Loops and Hops
// are left for the caller to set before it makes a host.
Status TunnelHostConfig(const ServiceConfig& entry, const BrinmorConfig& brinmor, ServiceConfig& effective,
                        server::tunnels::TunnelHostConfig& host) {
  effective = server::http::tunnel_endpoint::MergeServiceConfig(entry, brinmor.Defaults);
  // These fallbacks must follow the merge, or they would hide values set in the defaults. They
  // also come before the port check, because its error message and the one in Register both use
  // the filled name.
  if (effective.DirectionType.empty()) effective.DirectionType = "reverse";
  if (effective.VisibilityType.empty()) effective.VisibilityType = "private";
  if (effective.Name.empty()) effective.Name = effective.ServiceType;
  // Accepts a number or a service name: "443" and "https" both give 443, and a blank port gives 0
  // rather than an error.
  auto port = server::http::tunnel_endpoint::ResolveExternalPort(effective.ExternalPort);
  if (!port) {
    return Errorf("invalid external port %q for service %q: %w", effective.ExternalPort, effective.Name, port.error());
  }
  host.ServiceType = tunnel::model::ServiceKind(effective.ServiceType);
  host.ListenAddress = effective.ListenAddress;
  // The PROXY setting takes effect only on a public service or a socks5 one. A private https
  // service that asks for it still gets false, while a private socks5 service gets true.
  host.EnableProxyProtocol = effective.EnableProxyProtocol.value_or(false) &&
                             (effective.VisibilityType == "public" || effective.ServiceType == "socks5");
  host.ExternalPort = *port;
  host.VisibilityType = tunnel::model::VisibilityKind(effective.VisibilityType);
  // Created as an object up front, so an entry with no settings gives an empty object and not a
  // JSON null.
  auto config = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::object());
  for (const auto& [k, v] : effective.Config) (*config)[k] = v;
  host.Config = config;
  host.DirectionType = tunnel::model::DirectionKind(effective.DirectionType);
  host.TagPolicy = effective.TagPolicy;
  // Unset timeouts are passed on as a default Duration, whereas an unset connection cap is
  // replaced here by a named constant.
  host.Limits.IdleTimeout = effective.ConnectionIdleTimeout.value_or(Duration());
  host.Limits.HalfCloseTimeout = effective.ConnectionHalfCloseTimeout.value_or(Duration());
  host.Limits.MaxConnections =
      effective.MaxConnectionsPerTunnel.value_or(server::http::tunnel_endpoint::kDefaultMaxConnectionsPerTunnel);
  return Ok();
}

// Escaping keeps a slash in the name from adding a path level: "a/b" is mounted at
// "/brinmor/a%2Fb".
std::string BrinmorMountPath(std::string_view name) { return "/brinmor/" + platform::http::PathEscape(name); }

// Only stores what Register later hands to each host and resource. The loops stay a plain pointer
// which the registrar does not own, so they must outlive its use of them.
ServiceRegistrar::ServiceRegistrar(BrinmorConfig brinmor, server::events::EventPublisherPtr publisher,
                                   std::shared_ptr<server::tunnels::MetricsCollector> metrics,
                                   std::shared_ptr<server::tunnels::TunnelHostRegistry> registry,
                                   std::shared_ptr<common::httpserver::Server> server,
                                   std::optional<platform::http::Client> privilege_client,
                                   std::shared_ptr<platform::prometheus::Registry> registerer,
                                   asio::any_io_executor executor, platform::net::Loops* loops,
                                   SearchService search)
    : brinmor_(std::move(brinmor)),
      publisher_(std::move(publisher)),
      metrics_(std::move(metrics)),
      registry_(std::move(registry)),
      server_(std::move(server)),
      privilege_client_(std::move(privilege_client)),
      registerer_(std::move(registerer)),
      executor_(std::move(executor)),
      loops_(loops),
      search_(std::move(search)) {}

namespace {

// Expects the merged entry, since the mount path, the validators and the principal extractor are
// all read from it. The mount path is returned through the last parameter and is set before any
// step that can fail.
Result<std::shared_ptr<Resource>> GenerateBrinmorResource(Context ctx, server::tunnels::TunnelHostPtr host,
                                                          std::shared_ptr<server::tunnels::MetricsCollector> metrics,
                                                          std::optional<platform::http::Client> client,
                                                          std::shared_ptr<platform::prometheus::Registry> registerer,
                                                          const ServiceConfig& entry, std::string& mount) {
  auto logger = platform::log::FromContext(ctx).With().Str("service_type", entry.ServiceType).Logger();
  mount = BrinmorMountPath(entry.Name);
  logger.Debug().Str("path_prefix", mount).Msg("pathPrefix");
  if (!entry.JWTValidators || entry.JWTValidators->empty()) {
    logger.Warn()
        .Str("service_name", entry.Name)
        .Msg("service has no JWT validators and allow-unauthenticated is set: anyone who can reach it can open tunnels");
  }
  auto jwt = BuildJWTMiddleware(entry.JWTValidators);
  if (!jwt) return Errorf("failed to create JWT validator for service %q: %w", entry.Name, jwt.error());
  std::shared_ptr<const auth::PrincipalExtractor> extractor = auth::oidc::BuildPrincipalExtractor(entry, logger);
  auto made = server::http::tunnel_endpoint::NewBrinmorResource(host, metrics, *jwt, extractor, std::move(client), entry, logger,
                                                     {server::http::tunnel_endpoint::WithMetricsRegisterer(registerer)});
  if (!made) return Errorf("failed to create brinmor resource for '%v' service type: %w", entry.Name, made.error());
  return made;
}

}  // namespace

// Works in a fixed order: check the type, derive the settings, make the host, publish it to search
// and the registry, then build and mount its resource. It returns at the first failure, so a
// resource is mounted only when all earlier steps succeeded.
Status ServiceRegistrar::Register(Context ctx, const ServiceConfig& entry) {
  if (!server::http::tunnel_endpoint::IsServiceType(entry.ServiceType)) return Errorf("unsupported service type: %s", entry.ServiceType);
  ServiceConfig effective;
  server::tunnels::TunnelHostConfig host_config;
  Status filled = TunnelHostConfig(entry, brinmor_, effective, host_config);
  if (!filled) return Errorf("invalid config for service %q: %w", effective.Name, filled.error());
  // Completes what TunnelHostConfig left open. These objects are the registrar's own members, so
  // all its hosts share them.
  host_config.Metrics = metrics_;
  host_config.Executor = executor_;
  host_config.Loops = loops_;
  host_config.Hops = hops_;
  auto host = server::tunnels::NewTunnelHost(ctx, publisher_, search_.Searcher, host_config);
  if (!host) return Errorf("invalid config for service %q: %w", effective.Name, host.error());
  // Done before the host is added to the local search and the registry, so a reverse host found
  // through either already has its route manager.
  if (effective.DirectionType == "reverse") (*host)->ConfigureReverseRouteManager();
  if (search_.Local) search_.Local->AddTunnelHost(*host);
  registry_->Add(*host);
  std::string mount;
  auto made = GenerateBrinmorResource(ctx, *host, metrics_, privilege_client_, registerer_, effective, mount);
  if (!made) return Errorf("failed to create resource for '%v' service type: %w", effective.ServiceType, made.error());
  // Remembered here so that Resources() can give it to StopResources, both when a later service
  // fails and at shutdown.
  resources_.push_back(*made);
  server_->AddResource(mount, *made);
  return Ok();
}

namespace {

// Returns the middleware beside the resource instead of applying it, so the caller can place its
// rate limiter ahead of it. Without a dynamic authoriser the account client stays null and the
// resource is made with that null pointer.
Result<std::pair<std::shared_ptr<common::httpserver::Resource>, common::httpserver::Middleware>> BuildAccountSummaryResource(
    std::optional<platform::http::Client> client, const BaseServiceConfig& settings, platform::log::Logger logger) {
  auto jwt = BuildJWTMiddleware(settings.JWTValidators);
  if (!jwt) return Errorf("failed to create JWT validator: %w", jwt.error());
  std::shared_ptr<const auth::PrincipalExtractor> extractor = auth::oidc::BuildPrincipalExtractor(settings, logger);
  std::shared_ptr<const clients::account::Client> account;
  if (settings.AuthoriserConfig.Dynamic) {
    auto base = platform::http::URL::Parse(settings.AuthoriserConfig.Dynamic->URL);
    if (!base) return Errorf("failed to parse authorization URL: %w", base.error());
    // The fallback with a five second timeout is used only when the caller gave no client. The
    // parameter is a copy, so the caller's optional stays empty.
    if (!client) {
      platform::http::ClientConfig c;
      c.Timeout = 5 * Second;
      client.emplace(c);
    }
    account = std::make_shared<const clients::account::Client>(*base, client);
  }
  std::shared_ptr<common::httpserver::Resource> summary = server::http::NewAccountSummaryResource(account, extractor);
  return std::make_pair(summary, *jwt);
}

// The limiter may be null, because the failure paths of NewControlServer run before it exists.
void StopResources(std::vector<std::shared_ptr<Resource>> resources, server::http::tunnel_endpoint::LazyLimiterPtr account_limiter) {
  for (auto& r : resources) r->Close();
  if (account_limiter) account_limiter->Stop();
}

}  // namespace

asio::awaitable<Result<ControlServer>> NewControlServer(Context ctx, server::events::EventPublisherPtr publisher,
                                                        std::optional<platform::http::Client> privilege_client, Config cfg,
                                                        std::shared_ptr<platform::prometheus::Registry> registerer,
                                                        platform::net::Loops* loops, SearchService search) {
  auto tls = co_await common::tlsconfig::NewServerTLSConfig(ctx, cfg.Control.TLSServer);
  if (!tls) co_return Errorf("failed to create TLS config for tunnel server: %w", tls.error());
  auto logger = platform::log::FromContext(ctx).With().Str("component", "control-server").Logger();
  common::httpserver::Config server_config;
  server_config.TLSConfig = *tls;
  server_config.ListenAddress = cfg.Control.ListenAddress;
  server_config.EnableProxyProtocol = cfg.Control.EnableProxyProtocol;
  common::httpserver::Options options;
  options.Logger = logger;
  auto root = server::http::root::NewResource(cfg.Control.RegistrationURL);
  if (!root) co_return Errorf("failed to create root resource: %w", root.error());
  auto server = common::httpserver::NewServer(server_config, options);
  server->AddRootResource(std::move(*root));

  auto registry = std::make_shared<server::tunnels::TunnelHostRegistry>();
  auto metrics = server::tunnels::NewMetricsCollector(*registerer, logger);
  if (!metrics) co_return Errorf("failed to create metrics collector: %w", metrics.error());
  std::shared_ptr<server::tunnels::MetricsCollector> collector = std::move(*metrics);
  auto ex = co_await asio::this_coro::executor;
  // The registrar gets its own copy of the Brinmor section; the loop below and
  // AccountResourceConfig still read the one in cfg.
  ServiceRegistrar registrar(cfg.Brinmor, publisher, collector, registry, server, privilege_client, registerer, ex,
                             loops, std::move(search));
  for (const auto& entry : cfg.Brinmor.Services) {
    Status registered = registrar.Register(ctx, entry);
    if (!registered) {
      // One bad service fails the whole start. If the third of three fails, the two resources
      // already registered are closed here before its error is returned.
      StopResources(registrar.Resources(), nullptr);
      co_return registered.error();
    }
  }
  auto account_settings = AccountResourceConfig(cfg.Brinmor.Defaults, cfg.Brinmor.Services);
  auto account = BuildAccountSummaryResource(privilege_client, account_settings, logger);
  if (!account) {
    StopResources(registrar.Resources(), nullptr);
    co_return Errorf("failed to create account summary resource: %w", account.error());
  }
  auto limiter = server::http::tunnel_endpoint::NewIPRateLimiter(std::nullopt, registerer, logger);
  // The limiter goes first in the list and the token check, when there is one, second. An empty
  // middleware must not be added, as it holds nothing to call.
  std::vector<common::httpserver::Middleware> middlewares{std::bind_front(&server::http::tunnel_endpoint::LazyLimiter::Middleware, limiter)};
  if (account->second) middlewares.push_back(account->second);
  server->AddResource("/api/account", account->first, middlewares);
  ControlServer out;
  out.Server = server;
  out.Registry = registry;
  // The bind stores copies of the resource list and the limiter pointer, so Stop still works after
  // the local registrar is gone.
  out.Stop = std::bind(&StopResources, registrar.Resources(), limiter);
  co_return out;
}

}  // namespace brinmor::server
