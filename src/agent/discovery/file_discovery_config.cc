/*
 * Ties the two settings of a discovery entry to their configuration keys and help texts, in one
 * table.
 */
#include "agent/discovery/file_discovery_config.h"

namespace brinmor::agent::discovery::file {

const platform::record::Record<DiscoveryConfig>& DiscoveryConfig::Fields() {
  // Built on the first call only; being static, it outlives the call, so returning a reference is
  // valid.
  static const auto fields = platform::record::Record<DiscoveryConfig>()
      .Field(BRINMOR_FIELD(Path), "path").Doc("the file of tunnels to load and watch")
      .Field(BRINMOR_FIELD(Defaults), "defaults").Doc("laid over the agent's tunnel-defaults for this file's tunnels");
  return fields;
}

}  // namespace brinmor::agent::discovery::file
