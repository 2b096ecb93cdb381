#pragma once

// The control listener: one tunnel endpoint per configured service at "/brinmor/<name>", the
// account summary API at "/api/account", and the landing page with its fonts and 404 page for
// every other path. Each service's tunnel host is made and registered on the way.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/httpserver/resource.h"
#include "common/httpserver/server.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/net/loops.h"
#include "platform/prometheus/registry.h"
#include "server/config.h"
#include "server/events/event_publisher.h"
#include "server/http/tunnel_endpoint_resource.h"
#include "server/search_service.h"
#include "server/tunnels/host_registry.h"
#include "server/tunnels/metrics.h"
#include "server/tunnels/tunnel_host.h"

namespace brinmor::server {

namespace asio = boost::asio;

// Bearer-token validation over the validators, tokens from the Authorization header or the
// "oidc_token" cookie, none required; empty without validators.
Result<common::httpserver::Middleware> BuildJWTMiddleware(const std::optional<std::vector<auth::oidc::ValidatorConfig>>& validators);

// The one account API's settings: the defaults, else the token rules of the first service with
// validators and the dynamic authoriser of the first service that has one.
BaseServiceConfig AccountResourceConfig(const BaseServiceConfig& defaults, const std::vector<ServiceConfig>& services);

// The effective entry (merged over the defaults, direction, visibility and name filled) and the
// host settings it gives; the entry is filled also on failure.
Status TunnelHostConfig(const ServiceConfig& entry, const BrinmorConfig& brinmor, ServiceConfig& effective,
                        server::tunnels::TunnelHostConfig& host);

// "/brinmor/" and the name as one escaped path segment.
std::string BrinmorMountPath(std::string_view name);

// Registers each configured service on the control server.
class ServiceRegistrar {
 public:
  ServiceRegistrar(BrinmorConfig brinmor, server::events::EventPublisherPtr publisher,
                   std::shared_ptr<server::tunnels::MetricsCollector> metrics,
                   std::shared_ptr<server::tunnels::TunnelHostRegistry> registry, std::shared_ptr<common::httpserver::Server> server,
                   std::optional<platform::http::Client> privilege_client,
                   std::shared_ptr<platform::prometheus::Registry> registerer, asio::any_io_executor executor,
                   platform::net::Loops* loops, SearchService search);

  Status Register(Context ctx, const ServiceConfig& entry);
  const std::vector<std::shared_ptr<server::http::tunnel_endpoint::Resource>>& Resources() const { return resources_; }

 private:
  BrinmorConfig brinmor_;
  server::events::EventPublisherPtr publisher_;
  std::shared_ptr<server::tunnels::MetricsCollector> metrics_;
  std::shared_ptr<server::tunnels::TunnelHostRegistry> registry_;
  std::shared_ptr<common::httpserver::Server> server_;
  std::optional<platform::http::Client> privilege_client_;
  std::shared_ptr<platform::prometheus::Registry> registerer_;
  asio::any_io_executor executor_;
  platform::net::Loops* loops_;
  SearchService search_;
  std::vector<std::shared_ptr<server::http::tunnel_endpoint::Resource>> resources_;
  // The connections every service's forward tunnels open to this server's own traffic listeners.
  std::shared_ptr<server::tunnels::OwnHops> hops_ = std::make_shared<server::tunnels::OwnHops>();
};

struct ControlServer {
  std::shared_ptr<common::httpserver::Server> Server;  // the control listener, serving the tunnel endpoints
  std::shared_ptr<server::tunnels::TunnelHostRegistry> Registry;  // every service's tunnel host
  // Closes the tunnel endpoints' and the account API's limiters.
  std::function<void()> Stop;
};

asio::awaitable<Result<ControlServer>> NewControlServer(Context ctx, server::events::EventPublisherPtr publisher,
                                                        std::optional<platform::http::Client> privilege_client,
                                                        Config cfg,
                                                        std::shared_ptr<platform::prometheus::Registry> registerer,
                                                        platform::net::Loops* loops, SearchService search);

}  // namespace brinmor::server
