/*
 * Turns an agent's POST into a tunnel on the tunnel host. Resource::Handler stacks the middleware
 * around ServePost, which looks at the host's capacity, reads the request into a tunnel context,
 * gets a connector from TunnelConnectionService, takes an admission from the host, upgrades the
 * connection and passes all of it to StartTunnel. The admission has to come before the upgrade,
 * because afterwards a refusal can no longer be sent as an HTTP status. Both limiters sit in a
 * LazyLimiter: their limits are fixed at construction, the limiter itself is built by the first
 * request.
 */
#include "server/http/tunnel_endpoint_resource.h"

#include <nlohmann/json.hpp>

#include "platform/http/serve_mux.h"
#include "platform/record/json.h"
#include "server/http/authorisation.h"
#include "server/http/host_creator.h"
#include "server/http/tunnel_request_error.h"
#include "server/http/upgrade.h"

namespace brinmor::server::http::tunnel_endpoint {

namespace http = platform::http;
namespace ratelimit = common::ratelimit;
using server::http::TunnelConnector;
using server::http::TunnelContext;

// ---- LazyLimiter ----

ratelimit::HTTPRateLimiterPtr LazyLimiter::Get() {
  // The build runs outside mu_, so Built and Stop do not wait for it. They read limiter_ without
  // passing through once_, which is why the assignment needs the lock as well. If build_ throws,
  // std::call_once leaves the flag unset and the next caller tries again.
  std::call_once(once_, [this] {
    auto built = build_();
    std::lock_guard lock(mu_);
    limiter_ = std::move(built);
  });
  std::lock_guard lock(mu_);
  return limiter_;
}

bool LazyLimiter::Built() const {
  std::lock_guard lock(mu_);
  return limiter_ != nullptr;
}

// The pointer is copied under the lock and stopped after its release, so mu_ is not held while the
// limiter shuts down. limiter_ stays set, so Built still answers true afterwards.
void LazyLimiter::Stop() {
  ratelimit::HTTPRateLimiterPtr limiter;
  {
    std::lock_guard lock(mu_);
    limiter = limiter_;
  }
  if (limiter) limiter->Stop();
}

namespace {

// Makes the limiter's middleware on its first request and serves every request through it.
class LazyLimitHandler final : public http::Handler {
 public:
  LazyLimitHandler(LazyLimiterPtr owner, http::HandlerPtr next) : owner_(std::move(owner)), next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // This flag makes one middleware per handler, the one in LazyLimiter::Get one limiter per
    // owner. The co_await stays outside, so requests wait for each other's setup but not for each
    // other's answers.
    std::call_once(once_, [this] { slot_ = owner_->Get()->Middleware(next_); });
    co_await slot_->ServeHTTP(w, r);
  }

 private:
  LazyLimiterPtr owner_;
  http::HandlerPtr next_;
  std::once_flag once_;
  http::HandlerPtr slot_;
};

// Called through std::bind from LazyLimiter::Get, with arguments stored when the resource was
// made. The address and principal limiters differ in key and limits alone.
ratelimit::HTTPRateLimiterPtr BuildLimiter(std::shared_ptr<platform::prometheus::Registerer> registerer,
                                           ratelimit::PrincipalFunc key, ratelimit::Limits limits,
                                           platform::log::Logger logger) {
  std::vector<ratelimit::RateLimiterOption> options;
  if (registerer) options.push_back(ratelimit::WithRateLimiterRegistry(registerer));
  options.push_back(ratelimit::WithPrincipalFunc(std::move(key)));
  options.push_back(ratelimit::WithStaticRateLimit(limits.RequestsPerSecond, limits.Burst));
  options.push_back(ratelimit::WithRateLimitLogger(std::move(logger)));
  return ratelimit::NewRateLimiter(std::move(options));
}

}  // namespace

// shared_from_this needs a limiter already owned by a shared_ptr and throws std::bad_weak_ptr
// otherwise. The handler then keeps the limiter alive.
http::HandlerPtr LazyLimiter::Middleware(http::HandlerPtr next) {
  return std::make_shared<LazyLimitHandler>(shared_from_this(), std::move(next));
}

// ---- limits and keys ----

ResourceOption WithMetricsRegisterer(std::shared_ptr<platform::prometheus::Registerer> registerer) {
  return [registerer](ResourceOptions& o) { o.Registerer = registerer; };
}

std::string ClientAddressPrincipal(const http::Request& r) {
  const std::string& addr = r.RemoteAddr;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') return addr.substr(1, close - 1);
    return addr;
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

// The limiter keyed by this must run inside the middleware that puts the principal into the
// request's context.
Result<std::string> PrincipalFromRequestContext(const http::Request& r) {
  auto principal = auth::PrincipalContextFromContext(r.Context());
  if (!principal) {
    const char* text = "unable to determine principal for rate limiting";
    platform::log::FromContext(r.Context()).Warn().Msg(text);
    return Errorf("%s", text);
  }
  return principal->ID;
}

// Each field falls back on its own: 2.5 requests/s with burst 0 gives {2.5, 3}. Zero and negative
// values count as not set, so they do not switch the limit off.
ratelimit::Limits RateLimiterLimits(const std::optional<RateLimiterConfig>& config) {
  ratelimit::Limits l{1, 3};
  if (config) {
    if (config->RequestsPerSecond > 0) l.RequestsPerSecond = config->RequestsPerSecond;
    if (config->Burst >= 1) l.Burst = static_cast<int>(config->Burst);
  }
  return l;
}

ratelimit::Limits IpRateLimiterLimits(const std::optional<RateLimiterConfig>& config) {
  ratelimit::Limits l{50, 200};
  if (config) {
    if (config->IPRequestsPerSecond > 0) l.RequestsPerSecond = config->IPRequestsPerSecond;
    if (config->IPBurst > 0) l.Burst = static_cast<int>(config->IPBurst);
  }
  return l;
}

LazyLimiterPtr NewIPRateLimiter(const std::optional<RateLimiterConfig>& config,
                                std::shared_ptr<platform::prometheus::Registerer> registerer,
                                platform::log::Logger logger) {
  // Callers have to expect the null: Handler leaves the address limit out of the chain and Close
  // skips it.
  if (config && config->DisableIPLimit) return nullptr;
  auto limits = IpRateLimiterLimits(config);
  return std::make_shared<LazyLimiter>(
      std::bind(&BuildLimiter, registerer, ratelimit::PrincipalFunc(&ClientAddressPrincipal), limits, logger));
}

// A cap of zero or less means none. The counts are those before the new tunnel, so a cap of 2 lets
// one in at count 1 and refuses at count 2. The total cap is tested first and is the one reported
// when both are reached.
std::optional<std::string> CapacityReason(const ServiceConfig& config, int64_t tunnel_count,
                                          int64_t principal_tunnel_count, std::string_view principal) {
  if (config.MaxTunnels > 0 && tunnel_count >= config.MaxTunnels) return "max-tunnels";
  if (config.MaxTunnelsPerPrincipal >= 1 && !principal.empty() &&
      principal_tunnel_count >= config.MaxTunnelsPerPrincipal)
    return "max-tunnels-per-principal";
  return std::nullopt;
}

// ---- TunnelConnectionService ----

TunnelConnectionService::TunnelConnectionService(ServiceConfig config, std::shared_ptr<server::tunnels::TunnelHost> host,
                                                 std::shared_ptr<server::tunnels::MetricsCollector> metrics)
    : Config(std::move(config)),
      host_(std::move(host)),
      creator_(server::http::NewTunnelHostCreator(host_)),
      metrics_(std::move(metrics)) {}

asio::awaitable<Result<TunnelConnector>> TunnelConnectionService::BuildConnector(Context ctx,
                                                                                std::shared_ptr<const TunnelContext> tc) {
  // Checked before the direction is looked at, so both directions obey the same reserved prefixes.
  BRINMOR_CO_TRY(tc->AuthorizeTags(Config.TagPolicy.ReservedPrefixes));
  // Establish and ServePost use the same fallback. All three must agree, or the metric and the
  // tunnel context would name another direction than the connector built here.
  const std::string direction = Config.DirectionType.empty() ? "reverse" : Config.DirectionType;
  if (direction == "forward") {
    auto connector = co_await server::http::ForwardTunnelConnector(ctx, tc, creator_);
    co_return connector;
  }
  if (direction == "reverse") {
    // Looked up for each reverse request, not at construction, so a failing lookup shows up as a
    // failed request and leaves forward tunnels alone.
    auto port = ResolveExternalPort(Config.ExternalPort);
    if (!port) co_return Errorf("error looking up external port: %w", port.error());
    co_return server::http::ReverseTunnelConnector(ctx, tc, creator_, Config.DefaultDomain.value_or(""), *port,
                                              server::http::HostRouteHolders(host_));
  }
  co_return server::http::BadRequestError(Sprintf("unknown direction type: %s", direction));
}

asio::awaitable<Result<TunnelConnector>> TunnelConnectionService::Establish(Context ctx,
                                                                           std::shared_ptr<const TunnelContext> tc) {
  auto connector = co_await BuildConnector(ctx, tc);
  // An empty Connect becomes an error before the metric is recorded, so it is counted like other
  // failures, and ServePost can pass Connect on without testing it.
  if (connector && !connector->Connect) connector = Error(Errorf("tunnel connector is nil"));
  if (!connector && metrics_) {
    const std::string direction = Config.DirectionType.empty() ? "reverse" : Config.DirectionType;
    metrics_->RecordTunnelConnectionError(direction, Config.ServiceType);
  }
  co_return connector;
}

// ---- Resource ----

nlohmann::ordered_json ToJson(const ResourceStatus& status) {
  // Begun as an explicit object so that a service without tunnels reports {} and not null.
  nlohmann::ordered_json tunnels = nlohmann::ordered_json::object();
  for (const auto& [id, s] : status.TunnelStatus) tunnels[id.String()] = platform::record::ToJson(s);
  return nlohmann::ordered_json{{"Status", status.Status}, {"TunnelCount", status.TunnelCount}, {"TunnelStatus", tunnels}};
}

// The first initialiser moves from parts, so the second must read parts_. That relies on parts_
// being declared before connection_service_.
Resource::Resource(Parts parts)
    : parts_(std::move(parts)),
      connection_service_(std::make_shared<TunnelConnectionService>(parts_.Config, parts_.Host, parts_.Metrics)) {}

http::HandlerPtr Resource::IndexPost() {
  // ServePost takes the bound shared_ptr by value, so the coroutine's frame keeps the resource
  // alive while it is suspended, even when the owner lets go of it during a request.
  return http::MakeHandler(std::bind_front(&Resource::ServePost, shared_from_this()));
}

// The first entry is the outermost. The per-principal limit comes last because its key needs the
// principal in the context, and the mux is innermost, so a GET without a principal is answered 401
// and not 405. Each call builds a new chain around the same limiters, so the chains share their
// limits.
http::HandlerPtr Resource::Handler() {
  auto mux = std::make_shared<http::ServeMux>();
  BRINMOR_CHECK(mux->Handle("POST /{$}", IndexPost()).has_value());
  server::http::TunnelAuthorisationHandler authorisation{parts_.Authoriser, parts_.Extractor, parts_.Metrics};
  std::vector<common::httpserver::Middleware> chain;
  if (parts_.IPRateLimiter) chain.push_back(std::bind_front(&LazyLimiter::Middleware, parts_.IPRateLimiter));
  if (parts_.JWTMiddleware) chain.push_back(parts_.JWTMiddleware);
  // Bound by value, since the handler is a local and a reference to it would dangle once this
  // method returns.
  chain.push_back(std::bind_front(&server::http::TunnelAuthorisationHandler::Wrap, authorisation));
  chain.push_back(std::bind_front(&LazyLimiter::Middleware, parts_.RateLimiter));
  return common::httpserver::Chain(mux, chain);
}

// Uses admissions, not connected tunnels, so one still being set up fills a slot. The counts are
// read one after the other and nothing is reserved, so passing here does not mean that Admit will
// succeed.
std::optional<std::string> Resource::OverCapacity(const http::Request& r) const {
  auto principal = auth::PrincipalContextFromContext(r.Context());
  std::string id = principal ? principal->ID : std::string();
  int64_t per_principal = id.empty() ? 0 : parts_.Host->AdmittedCountForPrincipal(id);
  return CapacityReason(parts_.Config, parts_.Host->AdmittedCount(), per_principal, id);
}

// Caps and names go to the host in one call. Checking here and taking the slot later would let two
// requests through for the last one.
Result<server::tunnels::AdmissionPtr> Resource::Admit(const http::Request& r, const TunnelConnector& connector) const {
  auto principal = auth::PrincipalContextFromContext(r.Context());
  return parts_.Host->Admit(server::tunnels::AdmissionRequest{
      .Principal = principal ? principal->ID : std::string(),
      .Zone = connector.Zone,
      .Names = connector.Names,
      .MaxTunnels = parts_.Config.MaxTunnels,
      .MaxTunnelsPerPrincipal = parts_.Config.MaxTunnelsPerPrincipal,
  });
}

// Serves the first look and a refused admission, so both answers are alike. The reason goes to the
// log alone. Retry-After has to be set before WriteError sends the head.
asio::awaitable<void> Resource::RefuseAtCapacity(platform::log::Logger logger, http::ResponseWriter& w,
                                                 std::string reason) {
  logger.Warn().Str("reason", reason).Msg("refusing tunnel: at capacity");
  w.Header().Set("Retry-After", "60");
  co_await http::WriteError(w, "tunnel capacity reached, try again later", 503);
}

asio::awaitable<void> Resource::ServePost(std::shared_ptr<Resource> self, http::ResponseWriter& w, http::Request& r) {
  const ServiceConfig& config = self->parts_.Config;
  auto logger = platform::log::FromContext(r.Context()).With().Str("service_type", config.ServiceType).Logger();
  if (self->parts_.Host->IsStopped()) {
    logger.Error().Msg("tunnel host is stopped");
    w.WriteHeader(503);
    co_return;
  }
  // A first look, before the body is read; the admission below decides.
  auto reason = self->OverCapacity(r);
  if (reason) {
    co_await RefuseAtCapacity(logger, w, *reason);
    co_return;
  }
  const std::string direction = config.DirectionType.empty() ? "reverse" : config.DirectionType;
  const std::string visibility = config.VisibilityType.empty() ? "private" : config.VisibilityType;
  // The reason for a failure is logged; the caller gets a 400 without a body.
  auto tc = co_await server::http::NewTunnelContext(tunnel::model::DirectionKind(direction),
                                               tunnel::model::ServiceKind(config.ServiceType),
                                               tunnel::model::VisibilityKind(visibility), r);
  if (!tc) {
    logger.Error().Err(tc.error()).Msg("error creating tunnel context");
    w.WriteHeader(400);
    co_return;
  }
  // These fields have to be read before the context is moved into shared_tc below.
  logger = logger.With()
               .Str("request_id", tc->RequestID)
               .Str("connection_id", tc->ConnectionID)
               .Str("remote_addr", tc->RemoteAddr)
               .Str("direction_type", tc->DirectionType.String())
               .Logger();
  logger.Trace().Msg("processing tunnel request");
  logger.Trace().Msg("creating tunnel connector");
  auto shared_tc = std::make_shared<const TunnelContext>(std::move(*tc));
  auto connector = co_await self->connection_service_->Establish(r.Context(), shared_tc);
  if (!connector) {
    logger.Error().Err(connector.error()).Msg("error establishing tunnel connection");
    // Request errors bring a text and a status for the caller. The text of others stays in the
    // log, and the answer is a bare 500.
    if (server::http::IsTunnelRequestError(connector.error())) {
      co_await http::WriteError(w, connector.error().Message(), server::http::TunnelRequestErrorStatus(connector.error()));
    } else {
      w.WriteHeader(500);
    }
    co_return;
  }
  // Counted and its names taken before the 101, in one step: a request that arrives meanwhile
  // sees this one. Released on every way out until the tunnel takes it over.
  auto admission = self->Admit(r, *connector);
  if (!admission) {
    // A capacity reason gets the same 503 as the first look. Another refusal, such as a name held
    // by another principal, becomes a 403. An error that is no refusal keeps its own kind and is a
    // 500 unless it is a request error.
    const auto* refused = admission.error().As<server::tunnels::AdmissionRefused>();
    if (refused != nullptr && !refused->CapacityReason().empty()) {
      co_await RefuseAtCapacity(logger, w, refused->CapacityReason());
      co_return;
    }
    Error err = refused != nullptr ? server::http::ForbiddenError(refused->Message()) : admission.error();
    logger.Error().Err(err).Msg("error establishing tunnel connection");
    if (server::http::IsTunnelRequestError(err)) {
      co_await http::WriteError(w, err.Message(), server::http::TunnelRequestErrorStatus(err));
    } else {
      w.WriteHeader(500);
    }
    co_return;
  }
  // From here on the response belongs to the upgrade, so a failure is logged and no status is
  // written.
  auto conn = co_await server::http::Hijack(w, connector->Headers);
  if (!conn) {
    logger.Error().Err(conn.error()).Msg("error writing upgrade response to agent");
    co_return;
  }
  co_await StartTunnel(logger, *conn, connector->Connect, std::move(*admission));
}

asio::awaitable<void> StartTunnel(platform::log::Logger logger, platform::net::ConnPtr conn,
                                  server::http::TunnelConnectorFunc connect, server::tunnels::AdmissionPtr admission) {
  // conn is passed as a copy, because a failed connect still needs it for the Close below.
  auto tunnel = co_await connect(conn, std::move(admission));
  Error err;
  if (tunnel && *tunnel) {
    // The result is dropped: a failed ping neither closes the connection nor counts as a failure
    // to create the tunnel.
    auto rtt = co_await (*tunnel)->Ping();
    (void)rtt;
    co_return;
  }
  // A successful result can still hold a null tunnel. That case brings no error, so one is made
  // for the log.
  err = tunnel ? Errorf("no tunnel was created") : tunnel.error();
  logger.Error().Err(err).Msg("failed to create tunnel; closing the connection");
  // After the 101 no HTTP status can be sent; the close is what tells the agent that it has no
  // tunnel.
  conn->Close();
}

ResourceStatus Resource::GetStatus() const {
  // Two separate calls to the host, so a tunnel that opens or ends between them can make the count
  // differ from the number of entries.
  ResourceStatus s;
  s.TunnelCount = parts_.Host->TunnelCount();
  s.TunnelStatus = parts_.Host->Status();
  return s;
}

asio::awaitable<Result<nlohmann::ordered_json>> Resource::Status(Context) {
  co_return ToJson(GetStatus());
}

// The host is left running, since the caller supplied it and may use it for other resources.
void Resource::Close() {
  if (parts_.RateLimiter) parts_.RateLimiter->Stop();
  if (parts_.IPRateLimiter) parts_.IPRateLimiter->Stop();
}

Result<std::shared_ptr<Resource>> NewBrinmorResource(std::shared_ptr<server::tunnels::TunnelHost> host,
                                                     std::shared_ptr<server::tunnels::MetricsCollector> metrics,
                                                     common::httpserver::Middleware jwt_middleware,
                                                     std::shared_ptr<const auth::PrincipalExtractor> extractor,
                                                     std::optional<http::Client> http_client, ServiceConfig config,
                                                     platform::log::Logger logger,
                                                     std::vector<ResourceOption> options) {
  ResourceOptions o;
  for (auto& option : options) option(o);
  // The authoriser and both limiters read config and logger, so these are moved into parts after
  // all three are made.
  auto authoriser = server::authz::NewTunnelAuthoriser(config.AuthoriserConfig, std::move(http_client), logger);
  if (!authoriser) return Errorf("failed to create tunnel authoriser: %w", authoriser.error());
  Resource::Parts parts;
  parts.RateLimiter = std::make_shared<LazyLimiter>(std::bind(&BuildLimiter, o.Registerer,
                                                              ratelimit::PrincipalFunc(&PrincipalFromRequestContext),
                                                              RateLimiterLimits(config.RateLimiter), logger));
  parts.IPRateLimiter = NewIPRateLimiter(config.RateLimiter, o.Registerer, logger);
  parts.Config = std::move(config);
  parts.Host = std::move(host);
  parts.Logger = std::move(logger);
  parts.Authoriser = std::move(*authoriser);
  parts.Metrics = std::move(metrics);
  parts.JWTMiddleware = std::move(jwt_middleware);
  parts.Extractor = std::move(extractor);
  return std::make_shared<Resource>(std::move(parts));
}

}  // namespace brinmor::server::http::tunnel_endpoint
