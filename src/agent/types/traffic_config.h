#pragma once

// The tunnels of the agent's `traffic` section, also the `traffic` section of a discovery file.

#include <vector>

#include "agent/types/tunnel_config_defaults.h"
#include "platform/record/record.h"

namespace brinmor::agent::types {

// The entries are held by shared pointers: the tunnel configurations that LoadTunnelConfigs
// returns are these entries themselves, so whoever holds this record sees what resolution and
// the running tunnels wrote, and no entry dangles when a list is changed or the record goes.
// A copy of the record shares its entries.
struct TrafficConfig {
  std::vector<ReverseConfigPtr> Tunnels;         // key tunnels: the reverse tunnels, in the order given
  std::vector<ForwardConfigPtr> ForwardTunnels;  // key forward-tunnels, in the order given

  static const platform::record::Record<TrafficConfig>& Fields();
};

// LoadTunnelConfigs over the section's two lists.
std::vector<TunnelConfigPtr> LoadTunnelConfigs(const TunnelConfigDefaults& defaults, const TrafficConfig& traffic);

}  // namespace brinmor::agent::types
