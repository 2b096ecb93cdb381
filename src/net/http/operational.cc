/*
 * Builds a second server that exposes the health and metrics of a main server on a listen address
 * of its own.
 */
#include "net/http/operational.h"

namespace brinmor::net::http {

namespace prom = platform::prometheus;

struct ServerAccess {
  static void ShareWith(Server& op, Server& main) {
    op.HealthRegistry = main.HealthRegistry;
    // Replaces the gatherers op was built with, so op gathers from main's registry and the default
    // one.
    auto gatherer = std::make_shared<const prom::MultiGatherer>(
        std::vector<prom::GathererPtr>{main.registry_, prom::DefaultRegistry()});
    op.metricsGatherers_ = {gatherer};
  }
};

std::shared_ptr<Server> NewOperationalServer(Server& main, OperationalConfig config,
                                             std::vector<ServerOption> options) {
  Config c;
  c.ListenAddress = std::move(config.ListenAddress);
  c.TLSConfig = std::move(config.TLSConfig);
  c.EnablePrometheusMetrics = config.EnablePrometheusMetrics;
  c.EnableStatus = config.EnableStatus;
  c.EnableDebug = config.EnableDebug;
  c.EnableProxyProtocol = config.EnableProxyProtocol;
  c.ProxyProtocolPolicy = std::move(config.ProxyProtocolPolicy);
  c.EnableHealth = true;
  auto op = NewServer(std::move(c));
  ServerAccess::ShareWith(*op, main);
  // Options run after the sharing, so one that touches HealthRegistry, as WithLogger does, also
  // changes it for main.
  for (auto& o : options)
    if (o) o(*op);
  return op;
}

}  // namespace brinmor::net::http
