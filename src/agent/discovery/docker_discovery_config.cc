/*
 * Supplies the fallbacks and the one validation rule of a Docker discovery entry, and the table
 * that ties its fields to configuration keys. An empty field stays empty in the struct; the
 * Effective methods fill in the default when they are asked, so callers that need a usable value
 * go through them.
 */
#include "agent/discovery/docker_discovery_config.h"

namespace brinmor::agent::discovery::docker {

namespace record = platform::record;

std::vector<std::string> DefaultAllowedTypes() { return {"httpreverseproxy", "tcp"}; }

std::string DiscoveryConfig::EffectiveLabelPrefix() const {
  return LabelPrefix.empty() ? std::string(kDefaultLabelPrefix) : LabelPrefix;
}

std::vector<std::string> DiscoveryConfig::EffectiveAllowedTypes() const {
  return AllowedTypes.empty() ? DefaultAllowedTypes() : AllowedTypes;
}

bool DiscoveryConfig::IsPlaintextRemoteSocket() const {
  return Socket.starts_with("tcp://") || Socket.starts_with("http://");
}

// Reports to the collector and returns nothing, so the caller must ask the collector for the
// outcome. The field name given here matches the key in Fields, so the finding points at what the
// operator wrote.
void DiscoveryConfig::Check(const common::config::Collector& c) const {
  if (IsPlaintextRemoteSocket() && !AllowPlaintextSocket)
    c.Field("socket").Errorf(
        "%q is reached without TLS, so container labels and metadata cross the network unprotected; use the "
        "Unix socket, or set allow-plaintext-socket to accept it",
        Socket);
}

const record::Record<DiscoveryConfig>& DiscoveryConfig::Fields() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const auto fields = record::Record<DiscoveryConfig>()
      .Field(BRINMOR_FIELD(Socket), "socket")
      .Doc("address of the Docker daemon as a URL; empty: unix:///var/run/docker.sock")
      .Field(BRINMOR_FIELD(LabelPrefix), "label-prefix").Doc("prefix of every label read; empty: quarn.brinmor")
      .Field(BRINMOR_FIELD(UseContainerName), "use-container-name")
      .Doc("the agent runs on the containers' network: targets are the container's name and exposed ports")
      .Field(BRINMOR_FIELD(AllowedTypes), "allowed-types")
      .Doc("server types a container may select; empty: httpreverseproxy and tcp")
      .Field(BRINMOR_FIELD(AllowedEndpointHosts), "allowed-endpoint-hosts")
      .Doc("tunnel server hosts a container may name besides the default endpoint's")
      .Field(BRINMOR_FIELD(AllowCustomTargets), "allow-custom-targets")
      .Doc("let target labels point anywhere but link-local, unspecified and cloud-metadata addresses")
      .Field(BRINMOR_FIELD(AllowPlaintextSocket), "allow-plaintext-socket")
      .Doc("accept a tcp:// or http:// socket, whose container metadata crosses the network unprotected")
      .Field(BRINMOR_FIELD(Defaults), "defaults").Doc("laid over the agent's tunnel-defaults for this source");
  return fields;
}

}  // namespace brinmor::agent::discovery::docker
