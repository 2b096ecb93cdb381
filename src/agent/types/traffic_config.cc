/*
 * Describes the traffic section's two lists to the record decoder and passes them, reverse and
 * forward, to the resolver that fills entries from defaults.
 */
#include "agent/types/traffic_config.h"

namespace brinmor::agent::types {

namespace record = platform::record;

const record::Record<TrafficConfig>& TrafficConfig::Fields() {
  // Built once, on the first call; later calls return the same object.
  static const auto fields = record::Record<TrafficConfig>()
      .Field(BRINMOR_FIELD(Tunnels), "tunnels").Doc("reverse tunnels, in the order given")
      .Field(BRINMOR_FIELD(ForwardTunnels), "forward-tunnels").Doc("forward tunnels, in the order given");
  return fields;
}

std::vector<TunnelConfigPtr> LoadTunnelConfigs(const TunnelConfigDefaults& defaults, const TrafficConfig& traffic) {
  return LoadTunnelConfigs(defaults, traffic.Tunnels, traffic.ForwardTunnels);
}

}  // namespace brinmor::agent::types
