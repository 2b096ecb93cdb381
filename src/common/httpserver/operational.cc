#include "common/httpserver/operational.h"

namespace brinmor::common::httpserver {

namespace prom = platform::prometheus;

std::shared_ptr<Server> NewOperationalServer(Server& main, OperationalConfig config, Options options) {
  Config c;
  c.ListenAddress = std::move(config.ListenAddress);
  c.TLSConfig = std::move(config.TLSConfig);
  c.EnablePrometheusMetrics = config.EnablePrometheusMetrics;
  c.EnableStatus = config.EnableStatus;
  c.EnableDebug = config.EnableDebug;
  c.EnableProxyProtocol = config.EnableProxyProtocol;
  c.ProxyProtocolPolicy = std::move(config.ProxyProtocolPolicy);
  c.EnableHealth = true;
  // The registry is shared before the options apply, so a logger given here also becomes the
  // shared registry's.
  options.HealthRegistry = main.Health_registry();
  options.MetricsGatherers = {std::make_shared<const prom::MultiGatherer>(
      std::vector<prom::GathererPtr>{main.Metric_set()->Registry(), prom::DefaultRegistry()})};
  return NewServer(std::move(c), std::move(options));
}

}  // namespace brinmor::common::httpserver
