#pragma once

// Criteria by which the agent finds its own tunnels: by identifier, type, name, tags, kinds,
// endpoints and traffic protocol. Empty values set nothing, so empty options match every tunnel.

#include <string>
#include <vector>

#include "sdk/tunnel/provider.h"

namespace brinmor::sdk::tunnel::search {

struct SearchOpts {
  std::string ID;
  std::vector<std::string> IDs;
  std::string Type;
  std::vector<std::string> Types;
  std::string Name;
  std::vector<std::string> Names;
  std::vector<std::string> Tags;  // all of them
  std::string ServiceType;
  std::vector<std::string> ServiceTypes;
  std::string VisibilityType;
  std::vector<std::string> VisibilityTypes;
  std::string DirectionType;
  std::vector<std::string> DirectionTypes;
  std::string Endpoint;                // must be among the tunnel's endpoints
  std::vector<std::string> Endpoints;  // at least one must be
  std::string TrafficProtocol;

  // True when the tunnel satisfies every criterion that is set: single values by exact text,
  // lists as any-of, tags as all-of. Never fails.
  bool Match(const MetadataProvider& tunnel) const;
  bool Match(const TunnelIdentity& identity) const;
};

}  // namespace brinmor::sdk::tunnel::search
