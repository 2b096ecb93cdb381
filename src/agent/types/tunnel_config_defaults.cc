/*
 * Lays defaults under tunnel entries and returns the entries for running. LoadTunnelConfigs sends
 * the reverse and the forward list each through ResolveEach, which skips nulls and applies a
 * resolver to the entry itself; both resolvers go through ResolveTunnel for what the two kinds
 * share. Because entries are filled in place, the caller's lists change along with the result.
 * WithOverrides works one level up, laying one set of defaults over another before entries are
 * resolved.
 */
#include "agent/types/tunnel_config_defaults.h"

#include "tunnel/model/metadata.h"

namespace brinmor::agent::types {

namespace record = platform::record;
using agent::types::BaseTunnelConfig;

namespace {

// The default's sub-record as a copy of the entry's own, when the entry has none.
template <class T>
void InheritCopy(std::shared_ptr<T>& field, const std::shared_ptr<T>& fallback) {
  // Copies the pointed-to record rather than the pointer, so a later write through this entry
  // stays with it. A present but empty record is non-null and therefore kept.
  if (!field && fallback) field = std::make_shared<T>(*fallback);
}

void ResolveReverse(const TunnelConfigDefaults& defaults, agent::types::ReverseConfig& tunnel) {
  if (tunnel.Subdomain.empty()) tunnel.Subdomain = defaults.Subdomain;
  ResolveTunnel(defaults, tunnel);
  InheritCopy(tunnel.TunnelTLSServer, defaults.TLSServer);
  InheritCopy(tunnel.TunnelNetworkACL, defaults.NetworkACL);
  // A block whose lists are all empty counts as empty and leaves the metadata alone. Otherwise
  // only DNSConfig is set in the record being merged, so the entry's other metadata stays.
  // Resolving again merges the same text, as the block itself is not changed.
  if (!tunnel.DNS.Empty()) {
    tunnel::model::TunnelMetadata dns;
    dns.DNSConfig = tunnel.DNS.JSONText();
    tunnel.MergeMetadata(dns);
  }
}

// Each entry resolved in place and returned itself, in order; null entries are no tunnels.
template <class T, class F>
std::vector<TunnelConfigPtr> ResolveEach(const std::vector<std::shared_ptr<T>>& tunnels, F resolve) {
  std::vector<TunnelConfigPtr> out;
  out.reserve(tunnels.size());
  for (const std::shared_ptr<T>& t : tunnels) {
    if (!t) continue;
    resolve(*t);
    // Converts to the common pointer type but shares ownership with the caller's list; no entry is
    // copied.
    out.push_back(t);
  }
  return out;
}

}  // namespace

TunnelConfigDefaults TunnelConfigDefaults::WithOverrides(const TunnelConfigDefaults& override) const {
  // Copies the pointers, not the records behind them, so the result shares its sub-records with
  // these defaults.
  TunnelConfigDefaults out = *this;
  if (!override.Endpoint.empty()) out.Endpoint = override.Endpoint;
  if (!override.Subdomain.empty()) out.Subdomain = override.Subdomain;
  if (override.TLSClient) out.TLSClient = override.TLSClient;
  if (override.TLSServer) out.TLSServer = override.TLSServer;
  if (override.NetworkACL) out.NetworkACL = override.NetworkACL;
  return out;
}

const record::Record<TunnelConfigDefaults>& TunnelConfigDefaults::Fields() {
  static const auto fields = record::Record<TunnelConfigDefaults>()
      .Field(BRINMOR_FIELD(Endpoint), "endpoint").Doc("tunnel server endpoint URL for tunnels that name none")
      .Field(BRINMOR_FIELD(Subdomain), "subdomain").Doc("subdomain a reverse tunnel asks for when it names none")
      .Field(BRINMOR_FIELD(TLSClient), "tls-client").Doc("TLS settings towards the tunnel server")
      .Field(BRINMOR_FIELD(TLSServer), "tls-server").Doc("TLS that a reverse tunnel's local listener terminates")
      .Field(BRINMOR_FIELD(NetworkACL), "network-acl")
      .Doc("client addresses a reverse tunnel admits; an empty ACL admits none");
  return fields;
}

void ResolveTunnel(const TunnelConfigDefaults& defaults, BaseTunnelConfig& tunnel) {
  if (tunnel.TunnelEndpoint.empty()) tunnel.TunnelEndpoint = defaults.Endpoint;
  // Client TLS is taken whole or not at all; an entry that gives just one TLS setting inherits
  // none of the others.
  InheritCopy(tunnel.TunnelTLSClient, defaults.TLSClient);
}

std::vector<TunnelConfigPtr> ResolveReverseTunnels(const TunnelConfigDefaults& defaults,
                                                   const std::vector<ReverseConfigPtr>& tunnels) {
  return ResolveEach(tunnels, [&defaults](agent::types::ReverseConfig& t) { ResolveReverse(defaults, t); });
}

std::vector<TunnelConfigPtr> ResolveForwardTunnels(const TunnelConfigDefaults& defaults,
                                                   const std::vector<ForwardConfigPtr>& tunnels) {
  return ResolveEach(tunnels, [&defaults](agent::types::ForwardConfig& t) { ResolveTunnel(defaults, t); });
}

std::vector<TunnelConfigPtr> LoadTunnelConfigs(const TunnelConfigDefaults& defaults,
                                               const std::vector<ReverseConfigPtr>& tunnels,
                                               const std::vector<ForwardConfigPtr>& forward_tunnels) {
  // Reverse entries must go first, since callers are promised that order: reverse r1, r2 and
  // forward f1 give r1, r2, f1.
  std::vector<TunnelConfigPtr> out = ResolveReverseTunnels(defaults, tunnels);
  std::vector<TunnelConfigPtr> forward = ResolveForwardTunnels(defaults, forward_tunnels);
  out.insert(out.end(), forward.begin(), forward.end());
  return out;
}

}  // namespace brinmor::agent::types
