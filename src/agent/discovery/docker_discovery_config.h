#pragma once

// One entry of the agent's `discovery.docker` list: where the Docker daemon is, which labels are
// read, and how far a container's labels may steer the tunnel made for it. Container labels are
// outside input (an image someone else built can carry them), so each widening is the
// operator's choice.

#include <string>
#include <string_view>
#include <vector>

#include "agent/types/tunnel_config_defaults.h"
#include "common/config/collector.h"
#include "platform/record/record.h"

namespace brinmor::agent::discovery::docker {


inline constexpr std::string_view kDefaultSocket = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultLabelPrefix = "quarn.brinmor";

// The server types a container may pick when the entry names none.
std::vector<std::string> DefaultAllowedTypes();

struct DiscoveryConfig {
  std::string Socket;  // empty: kDefaultSocket
  std::string LabelPrefix;  // of every label read; empty: kDefaultLabelPrefix
  // False: the agent runs on the Docker host (targets on localhost at published ports); true: it
  // runs as a container on the same network (targets at the container's name, exposed ports).
  bool UseContainerName = false;
  std::vector<std::string> AllowedTypes;
  std::vector<std::string> AllowedEndpointHosts;
  bool AllowCustomTargets = false;
  // Accept a socket reached over plain TCP or HTTP ("tcp://", "http://"), whose container
  // metadata crosses the network unprotected; refused by Check otherwise.
  bool AllowPlaintextSocket = false;
  agent::types::TunnelConfigDefaults Defaults;

  // LabelPrefix, or kDefaultLabelPrefix when empty.
  std::string EffectiveLabelPrefix() const;
  // AllowedTypes, or DefaultAllowedTypes() when empty.
  std::vector<std::string> EffectiveAllowedTypes() const;
  // The socket is reached over plain TCP or HTTP ("tcp://", "http://", as written): container
  // metadata then crosses the network unprotected.
  bool IsPlaintextRemoteSocket() const;
  // Findings at c: a plain-TCP socket the operator did not accept.
  void Check(const common::config::Collector& c) const;

  static const platform::record::Record<DiscoveryConfig>& Fields();
};

}  // namespace brinmor::agent::discovery::docker
