#pragma once

// The tunnel endpoint of one service: where an agent's upgrade request arrives. Every request
// passes an address limit, bearer-token validation, tunnel authorisation and a per-principal
// limit; a POST is then held against the tunnel host's state and capacity, put through the
// request rules, answered 101 with the tunnel's headers, and its connection handed to the host.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/principal.h"
#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "common/ratelimit/http_rate_limiter.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"
#include "platform/prometheus/registry.h"
#include "server/authz/authoriser.h"
#include "server/http/tunnel_context.h"
#include "server/http/tunnel_endpoint_service_config.h"
#include "server/tunnels/metrics.h"
#include "server/tunnels/tunnel_host.h"

namespace brinmor::server::http::tunnel_endpoint {

namespace asio = boost::asio;

// A rate limiter built by the first request that reaches it, so that a service nobody calls
// starts no clean-up task and registers no counter.
class LazyLimiter : public std::enable_shared_from_this<LazyLimiter> {
 public:
  using BuildFunc = std::function<common::ratelimit::HTTPRateLimiterPtr()>;
  explicit LazyLimiter(BuildFunc build) : build_(std::move(build)) {}

  // The limiter, built on the first call (later callers wait for it).
  common::ratelimit::HTTPRateLimiterPtr Get();
  // The limiter's middleware around next, made on the first request.
  platform::http::HandlerPtr Middleware(platform::http::HandlerPtr next);
  // Stops the limiter when one was built.
  void Stop();
  // Whether a request has built the limiter.
  bool Built() const;

 private:
  BuildFunc build_;
  std::once_flag once_;
  mutable std::mutex mu_;
  common::ratelimit::HTTPRateLimiterPtr limiter_;
};
using LazyLimiterPtr = std::shared_ptr<LazyLimiter>;

struct ResourceOptions {
  // Where the rate-limit counter is registered; null: the process-wide registry.
  std::shared_ptr<platform::prometheus::Registerer> Registerer;
};
using ResourceOption = std::function<void(ResourceOptions&)>;
ResourceOption WithMetricsRegisterer(std::shared_ptr<platform::prometheus::Registerer> registerer);

// The host part of the request's remote address; the whole address when it has no port.
std::string ClientAddressPrincipal(const platform::http::Request& r);
// The ID of the request's principal; "unable to determine principal for rate limiting" without one.
Result<std::string> PrincipalFromRequestContext(const platform::http::Request& r);

// Per-principal limits (defaults 1 request/s, burst 3) and per-address ones (50/s, burst 200).
common::ratelimit::Limits RateLimiterLimits(const std::optional<RateLimiterConfig>& config);
common::ratelimit::Limits IpRateLimiterLimits(const std::optional<RateLimiterConfig>& config);

// The per-address limiter; null when the configuration is present and disables it.
LazyLimiterPtr NewIPRateLimiter(const std::optional<RateLimiterConfig>& config,
                                std::shared_ptr<platform::prometheus::Registerer> registerer,
                                platform::log::Logger logger);

// Why a new tunnel is refused at these counts: "max-tunnels", "max-tunnels-per-principal" or
// nothing. An empty principal never reaches the per-principal cap.
std::optional<std::string> CapacityReason(const ServiceConfig& config, int64_t tunnel_count,
                                          int64_t principal_tunnel_count, std::string_view principal);

// Builds the connectors of one service's tunnels.
class TunnelConnectionService {
 public:
  TunnelConnectionService(ServiceConfig config, std::shared_ptr<server::tunnels::TunnelHost> host,
                          std::shared_ptr<server::tunnels::MetricsCollector> metrics);

  // The 101 answer's headers and the connector, or the refusal.
  asio::awaitable<Result<server::http::TunnelConnector>> Establish(Context ctx,
                                                             std::shared_ptr<const server::http::TunnelContext> tc);

  const ServiceConfig Config;  // the service's, with the defaults merged in

 private:
  asio::awaitable<Result<server::http::TunnelConnector>> BuildConnector(Context ctx,
                                                                  std::shared_ptr<const server::http::TunnelContext> tc);

  std::shared_ptr<server::tunnels::TunnelHost> host_;
  std::shared_ptr<server::http::TunnelCreator> creator_;
  std::shared_ptr<server::tunnels::MetricsCollector> metrics_;
};

// What the server's status route reports of one service.
struct ResourceStatus {
  std::string Status = "OK";  // always "OK": a service that answers is up
  int64_t TunnelCount = 0;    // tunnels the service's host holds now
  std::map<server::tunnels::TunnelUUID, tunnel::model::TunnelStatus> TunnelStatus;  // each one's statistics
};
nlohmann::ordered_json ToJson(const ResourceStatus& status);

class Resource final : public common::httpserver::Resource,
                       public common::httpserver::StatusResource,
                       public std::enable_shared_from_this<Resource> {
 public:
  struct Parts {
    ServiceConfig Config;                               // the service's, with the defaults merged in
    std::shared_ptr<server::tunnels::TunnelHost> Host;  // makes and counts the service's tunnels
    platform::log::Logger Logger;                       // the service's; kept, not read by the resource
    std::shared_ptr<const server::authz::TunnelAuthoriser> Authoriser;  // decides each principal's grant
    LazyLimiterPtr RateLimiter;    // per principal, after authorisation; never null
    LazyLimiterPtr IPRateLimiter;  // may be null
    std::shared_ptr<server::tunnels::MetricsCollector> Metrics;  // may be null
    common::httpserver::Middleware JWTMiddleware;                 // may be empty
    std::shared_ptr<const auth::PrincipalExtractor> Extractor;  // finds the request's principal
  };
  explicit Resource(Parts parts);

  // The limiters and the authorisation around "POST /{$}".
  platform::http::HandlerPtr Handler() override;
  // The POST handler alone.
  platform::http::HandlerPtr IndexPost();
  ResourceStatus GetStatus() const;
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;
  // Stops both limiters.
  void Close();

  const ServiceConfig& Config() const { return parts_.Config; }
  const LazyLimiterPtr& RateLimiter() const { return parts_.RateLimiter; }
  const LazyLimiterPtr& IPRateLimiter() const { return parts_.IPRateLimiter; }

 private:
  static asio::awaitable<void> ServePost(std::shared_ptr<Resource> self, platform::http::ResponseWriter& w,
                                         platform::http::Request& r);
  std::optional<std::string> OverCapacity(const platform::http::Request& r) const;
  Result<server::tunnels::AdmissionPtr> Admit(const platform::http::Request& r,
                                              const server::http::TunnelConnector& connector) const;
  static asio::awaitable<void> RefuseAtCapacity(platform::log::Logger logger, platform::http::ResponseWriter& w,
                                                std::string reason);

  Parts parts_;
  std::shared_ptr<TunnelConnectionService> connection_service_;
};

// The endpoint of one merged service. jwt_middleware may be empty, metrics and http absent.
Result<std::shared_ptr<Resource>> NewBrinmorResource(std::shared_ptr<server::tunnels::TunnelHost> host,
                                                     std::shared_ptr<server::tunnels::MetricsCollector> metrics,
                                                     common::httpserver::Middleware jwt_middleware,
                                                     std::shared_ptr<const auth::PrincipalExtractor> extractor,
                                                     std::optional<platform::http::Client> http, ServiceConfig config,
                                                     platform::log::Logger logger,
                                                     std::vector<ResourceOption> options);

// Calls the connector with the taken-over connection and the tunnel's admission; on failure logs
// and closes it (the admission is released with it).
asio::awaitable<void> StartTunnel(platform::log::Logger logger, platform::net::ConnPtr conn,
                                  server::http::TunnelConnectorFunc connect, server::tunnels::AdmissionPtr admission);

}  // namespace brinmor::server::http::tunnel_endpoint
