#pragma once

// What the tunnel endpoint learnt from an agent's upgrade request, handed to the tunnel host
// with the taken-over connection. Copied by value into each tunnel: the request is gone by the
// time the tunnel runs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/acl/network_acl.h"
#include "tunnel/model/kinds.h"

namespace brinmor::server::tunnels {

struct BaseTunnelInfo {
  std::string RequestID;     // the agent's identifier of the upgrade request
  std::string Type;          // the agent's server type name
  std::string Principal;     // the authorised owner of the tunnel
  std::string ConnectionID;  // the server's identifier of this agent connection (UUID text)
  tunnel::model::ServiceKind ServiceType;       // of the service the request came to
  tunnel::model::DirectionKind DirectionType;   // reverse or forward
  std::vector<std::string> Tags;                // the request's, after the reserved prefixes were checked
  tunnel::model::VisibilityKind VisibilityType;  // of the endpoint the request came to
};

struct ReverseTunnelInfo : BaseTunnelInfo {
  std::vector<std::string> Endpoints;      // labels under BaseDomain as requested; "@": BaseDomain itself
  std::vector<std::string> CustomDomains;  // whole names; kept only with the custom-domain privilege
  // The fully qualified names routed to the tunnel; the upgrade answer grants the same list.
  std::vector<std::string> EndpointDomains;
  std::string Subdomain;
  common::acl::NetworkACLConfig NetworkACL;
  std::vector<std::string> PrincipalOnlyDomains;
  int64_t TrafficPort = 0;  // the public traffic port
  std::string BaseDomain;   // Subdomain, ".", and the service's default domain
  // The public internet addresses the agent announced for itself.
  std::vector<std::string> PublicIPAddresses;
};

// One place a forward tunnel's streams are connected to.
struct ForwardTunnelTarget {
  std::string Hostname;       // also the TLS server name
  std::string ServiceAddress;  // "host:port" to dial
  std::string RemoteAddress;  // "host:port" of the target's side; nothing fills it yet
  std::vector<std::string> RemoteInternetAddresses;  // the target's public addresses, from the search
  bool RequiresProxyProtocol = false;  // the service address expects a PROXY header first
  std::map<std::string, std::string> TLVValues;  // PROXY extension values by field name
};

using ForwardTunnelTargetGroup = std::vector<ForwardTunnelTarget>;

// The internet addresses of the targets, for the upgrade answer: each target's remote internet
// addresses, or the host part of its remote address when it lists none; repeats dropped, in the
// order first seen. A remote address that is not "host:port" contributes nothing.
std::vector<std::string> InternetIPAddresses(const ForwardTunnelTargetGroup& targets);

struct ForwardTunnelInfo : BaseTunnelInfo {
  common::acl::NetworkACLConfig NetworkACL;  // as requested; kept with the tunnel, not applied by the server
  // The targets found while the upgrade was answered.
  ForwardTunnelTargetGroup Targets;
};

}  // namespace brinmor::server::tunnels
