#pragma once

// The two small views through which generic code (the lifecycle runner, search, the server's
// forward-target search) reads a tunnel and runs it.

#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/metadata.h"

namespace brinmor::tunnel::model {

// The identifying fields of one tunnel, read in one call. Search filters name one of these
// members together with the value they want.
struct TunnelIdentity {
  std::string ID;    // the agent's identifier, or the server's tunnel UUID
  std::string Name;  // the configured name; a server tunnel gives its principal
  std::string Type;  // the server type's name
  std::vector<std::string> Tags;  // configured on the agent, authorised on the server
  std::vector<std::string> Endpoints;  // the endpoint names
  ServiceKind ServiceType;        // such as "tls"
  DirectionKind DirectionType;    // reverse or forward
  VisibilityKind VisibilityType;  // public or private
  std::string TrafficProtocol;    // such as "https"; empty: not announced
};

// The read view of one tunnel: the agent's tunnel configurations and the server's tunnels.
class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  virtual TunnelIdentity Identity() const = 0;
  // A snapshot of the granted metadata.
  virtual TunnelMetadata Metadata() const = 0;
};

// One running tunnel as the lifecycle runner sees it.
class Resource {
 public:
  virtual ~Resource() = default;
  // Ends the tunnel. Safe to call more than once, also from two tasks at the same time: a later
  // call reports a closed-connection error or nothing.
  virtual brinmor::Status Close() = 0;
  // Done once the tunnel has ended.
  virtual Context Done() const = 0;
  // The logger bound to this tunnel.
  virtual platform::log::Logger Logger() const = 0;
};

}  // namespace brinmor::tunnel::model
