#pragma once

// What of a tunnel request the server grants, and under which names the tunnel is reached:
// reserved tags, privileges, the subdomain, custom domains that would capture the service's own
// names or another principal's, and the endpoint domains. Refusals are TunnelRequestErrors
// (400 or 403); a failure of the server itself is a plain error (500).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/acl/network_acl.h"
#include "platform/base/result.h"
#include "platform/diceware/diceware.h"
#include "platform/log/logger.h"
#include "server/authz/privileges.h"
#include "server/authz/tag_policy.h"
#include "server/http/request_body.h"
#include "server/tunnels/tunnel_info.h"

namespace brinmor::server::http {

// The principals of the live tunnels that hold an endpoint domain now.
using RouteHoldersFunc = std::function<std::vector<std::string>(std::string_view domain)>;

// What the reverse rules need beyond the request.
struct ReverseRuleOptions {
  // Null: names are not checked against live tunnels.
  RouteHoldersFunc RouteHolders;
  // Null: the cryptographic source.
  platform::diceware::RandomBytesFunc Random;
  // Where a failure of the subdomain generator is logged.
  platform::log::Logger Logger;
};

// A subdomain could not be generated: the server's fault, answered 500.
inline constexpr Sentinel ErrSubdomainGeneration{"failed to generate a dynamic subdomain"};

// 403 "principal %s is not authorized to use reserved tags: %s" with the denied tags in request
// order, joined by ", ".
Status AuthorizeTags(const std::vector<server::authz::ReservedTagPrefix>& prefixes, std::string_view principal,
                     const std::vector<std::string>& roles, const std::vector<std::string>& tags);

Result<server::tunnels::ReverseTunnelInfo> TunnelInfoFromReverseRequestBody(server::tunnels::BaseTunnelInfo base,
                                                                    const server::authz::Privileges& privileges,
                                                                    std::string_view default_domain,
                                                                    int64_t traffic_port,
                                                                    const server::http::ReverseRequestBody& body,
                                                                    const ReverseRuleOptions& options);

// 403 without "forward_tunnels"; a forward tunnel's network ACL needs no privilege.
Result<server::tunnels::ForwardTunnelInfo> TunnelInfoFromForwardRequestBody(server::tunnels::BaseTunnelInfo base,
                                                                    const server::authz::Privileges& privileges,
                                                                    const common::acl::NetworkACLConfig& acl);

// The steps of the reverse rules, in the order they run.
Status AuthoriseReverseTunnelRequest(std::string_view principal, const server::authz::Privileges& privileges,
                                     std::string_view default_domain, const server::http::ReverseRequestBody& body);
Result<std::string> GetSubdomain(std::string_view principal, const server::authz::Privileges& privileges,
                                 const server::http::ReverseRequestBody& body,
                                 const platform::diceware::RandomBytesFunc& random);
// The first 16 hexadecimal digits of the SHA-256 digest of the principal.
std::string NormalisePrincipalToSubdomain(std::string_view principal);
// Two diceware words joined by "-".
Result<std::string> GenerateDicewareSubDomain(const platform::diceware::RandomBytesFunc& random);
// 1 to 63 bytes of lower-case letters, digits and inner hyphens that IDNA processing to ASCII
// (UTS #46, STD3 rules, hyphen checks) accepts.
bool IsValidDomainLabel(std::string_view label);
// Whether domain is reserved or one of its ancestors (letter case and one trailing "." aside).
bool ConflictsWithReservedDomain(std::string_view domain, std::string_view reserved);
// Each endpoint under the base domain ("@": the base domain), then the custom domains.
std::vector<std::string> BuildEndpointDomains(const server::tunnels::ReverseTunnelInfo& info);

}  // namespace brinmor::server::http
