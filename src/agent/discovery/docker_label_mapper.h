#pragma once

// Turns a running Docker container into a reverse tunnel configuration from the container's own
// labels. Labels are outside input (an image someone else built carries them), so a label may
// only pick an allowed server type, an allowed tunnel server, and targets at the container's own
// ports, unless the operator widened each in the discovery entry; no label ever points a tunnel
// at a link-local, unspecified or cloud-metadata address.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/discovery/docker_discovery_config.h"
#include "agent/types/config.h"
#include "agent/types/tunnel_config_defaults.h"
#include "platform/base/result.h"

namespace brinmor::agent::discovery::docker {

struct PortBinding {
  int ContainerPort = 0;  // the port inside the container
  int HostPort = 0;       // the port published on the host; 0: not published
  std::string Protocol{};  // "tcp", "udp", ... as the daemon reports it

  bool operator==(const PortBinding&) const = default;
};

// One container as the Docker client reports it.
struct ContainerInfo {
  std::string ID;     // the full identifier
  std::string Name;   // without the daemon's leading "/"; the identifier when it has none
  std::string Image;  // the image reference it was created from
  std::map<std::string, std::string> Labels;  // its labels
  std::vector<PortBinding> Ports;  // its port bindings, without duplicates
  std::vector<std::string> Networks;  // attached networks (filled for started containers only)
};

// The tunnel name a container's name gives: one leading "/" removed, lower case, every run of
// characters outside [a-z0-9] made one "-", "-" trimmed from both ends. Empty when nothing is left.
std::string SanitiseName(std::string_view name);

// True for a target host no label may name: a cloud instance-metadata host name, and addresses
// (IPv4-mapped ones as IPv4, legacy numeric IPv4 forms as the address they stand for) that are
// link-local unicast or multicast, unspecified, or in a cloud-metadata range. Names are not resolved.
bool IsUnroutableHost(std::string_view host);

// The options of a mapper: the values of one discovery.docker entry.
struct LabelMapperOptions {
  std::string Prefix = std::string(kDefaultLabelPrefix);  // the effective label prefix
  // The agent's tunnel-defaults with the entry's defaults laid over them.
  agent::types::TunnelConfigDefaults Defaults{};
  bool UseContainerName = false;  // targets at the container's name and exposed ports
  std::vector<std::string> AllowedTypes = DefaultAllowedTypes();  // empty: the default pair
  std::vector<std::string> AllowedEndpointHosts{};  // besides the default endpoint's host
  bool AllowCustomTargets = false;  // target labels may name other hosts and ports
};

// The options one discovery entry gives, over the agent's tunnel-defaults.
LabelMapperOptions MapperOptionsFor(const DiscoveryConfig& entry, const agent::types::TunnelConfigDefaults& agent_defaults);

// Read-only after construction; may be shared between tasks.
class LabelMapper {
 public:
  explicit LabelMapper(LabelMapperOptions options);

  // The mapped tunnel; a null pointer when the container does not ask for one (no enable label
  // of "true" in any letter case); an error naming the container when its labels are refused.
  Result<agent::types::ReverseConfigPtr> MapContainer(const ContainerInfo& container) const;

  const LabelMapperOptions& Options() const { return options_; }

 private:
  // The prefix, ".", and key.
  std::string Label(std::string_view key) const;
  std::string LabelValue(const ContainerInfo& container, std::string_view key) const;
  Status CheckTunnelType(const std::string& type) const;
  Status CheckEndpoint(const std::string& endpoint) const;
  Status CheckTargets(const ContainerInfo& container, const std::string& type, const std::string& name) const;

  LabelMapperOptions options_;
};

}  // namespace brinmor::agent::discovery::docker
