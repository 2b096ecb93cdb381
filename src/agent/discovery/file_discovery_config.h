#pragma once

#include <string>

#include "agent/types/tunnel_config_defaults.h"
#include "platform/record/record.h"

namespace brinmor::agent::discovery::file {


// One entry of the agent's `discovery.file` list: a file of tunnels, loaded and watched.
struct DiscoveryConfig {
  std::string Path;  // the file of tunnels to load and watch
  // Laid over the agent's tunnel-defaults for the tunnels of this file.
  agent::types::TunnelConfigDefaults Defaults;

  static const platform::record::Record<DiscoveryConfig>& Fields();
};

}  // namespace brinmor::agent::discovery::file
