#pragma once

// Criteria by which the agent finds its own tunnels: by identifier, type, name, tags, kinds,
// endpoints and traffic protocol. Empty values set nothing, so empty options match every tunnel.

#include <functional>
#include <string>
#include <vector>

#include "tunnel/model/provider.h"

namespace brinmor::tunnel::model {

// One condition on a tunnel.
using Filter = std::function<bool(const TunnelIdentity& tunnel)>;

struct SearchOpts {
  // Each pair: the single value must equal the tunnel's, the list must hold it; empty: not asked.
  std::string ID;                 // the agent's tunnel identifier
  std::vector<std::string> IDs;
  std::string Type;               // the server type
  std::vector<std::string> Types;
  std::string Name;               // the tunnel's configured name
  std::vector<std::string> Names;
  std::vector<std::string> Tags;  // all of them
  std::string ServiceType;        // such as "tls"
  std::vector<std::string> ServiceTypes;
  std::string VisibilityType;     // "public" or "private"
  std::vector<std::string> VisibilityTypes;
  std::string DirectionType;      // "reverse" or "forward"
  std::vector<std::string> DirectionTypes;
  std::string Endpoint;                // must be among the tunnel's endpoints
  std::vector<std::string> Endpoints;  // at least one must be
  std::string TrafficProtocol;    // such as "https"; empty: not asked

  // True when the tunnel satisfies every criterion that is set: single values by exact text,
  // lists as any-of, tags as all-of. Never fails.
  bool Match(const MetadataProvider& tunnel) const;
  bool Match(const TunnelIdentity& identity) const;
  // One condition per criterion that is set, in the order of the fields (a single value and its
  // list form are two); the tags are one condition. Match holds exactly when all of them do.
  std::vector<Filter> Filters() const;
};

SearchOpts ByID(std::string id);
// A dependency of a supervised process: its name, server type and service type.
template <class Dependency>
SearchOpts ByDependency(const Dependency& d) {
  SearchOpts o;
  o.Name = d.Name;
  o.Type = d.Type;
  o.ServiceType = d.ServiceType.String();
  return o;
}
SearchOpts ByEndpointNameTagsDirection(std::string endpoint, std::string name, std::vector<std::string> tags,
                                       std::string direction);
SearchOpts ByServiceTypes(std::vector<std::string> service_types);
SearchOpts ByTypeAndTags(std::string type, std::vector<std::string> tags);
// The tunnels that serve the domain over HTTPS.
SearchOpts ByDomain(std::string domain);

}  // namespace brinmor::tunnel::model
