#pragma once

// The settings a tunnel entry inherits when it does not give them itself. Layers: the agent-wide
// `tunnel-defaults`, then one discovery source's `defaults` laid over them, then the entry's own
// fields, which always win.

#include <memory>
#include <string>
#include <vector>

#include "agent/types/config.h"
#include "common/acl/network_acl.h"
#include "common/tlsconfig/client_config.h"
#include "common/tlsconfig/server_config.h"
#include "platform/record/record.h"

namespace brinmor::agent::types {

using ReverseConfigPtr = std::shared_ptr<agent::types::ReverseConfig>;
using ForwardConfigPtr = std::shared_ptr<agent::types::ForwardConfig>;
using TunnelConfigPtr = std::shared_ptr<agent::types::TunnelConfig>;

struct TunnelConfigDefaults {
  // Empty text means "not set" at this level.
  std::string Endpoint{};
  std::string Subdomain{};
  // Null means "not set" at this level; a present value, even an empty one, is a setting. A
  // present empty ACL (nothing allowed, not allowing by default) denies every client.
  std::shared_ptr<common::tlsconfig::ClientConfig> TLSClient{};
  std::shared_ptr<common::tlsconfig::ServerConfig> TLSServer{};
  std::shared_ptr<common::acl::NetworkACLConfig> NetworkACL{};

  // These defaults with every value the override sets taken from the override. The sub-records
  // are shared with the inputs, neither of which is changed.
  TunnelConfigDefaults WithOverrides(const TunnelConfigDefaults& override) const;

  static const platform::record::Record<TunnelConfigDefaults>& Fields();
};

// Fills the entry in place: its endpoint when empty, then its client TLS settings when absent.
// Nothing else is touched.
void ResolveTunnel(const TunnelConfigDefaults& defaults, agent::types::BaseTunnelConfig& tunnel);

// Each entry filled in place: subdomain and endpoint when empty; client TLS, server TLS and
// network ACL when absent; and the `dns` block, when it holds a record, merged into the metadata
// as `dns_config`. A sub-record taken from the defaults is a copy of the entry's own: a running
// tunnel completes its server TLS settings from its grant, which must reach neither the defaults
// nor another tunnel. Returns the entries themselves, in order; null entries are left out.
std::vector<TunnelConfigPtr> ResolveReverseTunnels(const TunnelConfigDefaults& defaults,
                                                   const std::vector<ReverseConfigPtr>& tunnels);
// Forward entries take only the endpoint and the client TLS settings (ResolveTunnel).
std::vector<TunnelConfigPtr> ResolveForwardTunnels(const TunnelConfigDefaults& defaults,
                                                   const std::vector<ForwardConfigPtr>& tunnels);

// The resolved reverse entries, then the resolved forward entries. Resolving again against the
// same defaults changes nothing: a value an entry holds is never replaced.
std::vector<TunnelConfigPtr> LoadTunnelConfigs(const TunnelConfigDefaults& defaults,
                                               const std::vector<ReverseConfigPtr>& tunnels,
                                               const std::vector<ForwardConfigPtr>& forward_tunnels);

}  // namespace brinmor::agent::types
