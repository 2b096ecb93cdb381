#pragma once

// Checks of the fields an agent asks for when it opens a tunnel. The server's validation of the
// upgrade request and the agent's configuration rules run the same checks, so both ends agree.
// Each returns no error for acceptable input, else one error for the first offending element in
// list order. Lengths are counted in bytes; indexes from 0.

#include <string>
#include <string_view>
#include <vector>

#include "common/acl/network_acl.h"
#include "platform/base/result.h"

namespace brinmor::tunnel::model {

inline constexpr size_t kMaxTags = 100;
inline constexpr size_t kMaxTagLength = 256;
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxEndpoints = 100;
inline constexpr size_t kMaxCustomDomains = 100;
inline constexpr size_t kMaxIPAddresses = 100;
// A custom domain with its comment: a domain name is at most 253 bytes, the rest is room for a
// short comment.
inline constexpr size_t kMaxCustomDomainLength = 512;

brinmor::Status ValidateTags(const std::vector<std::string>& tags);
// A DNS label of lower-case letters, digits and inner hyphens, or an underscore service label
// (RFC 8552) such as _dmarc. Empty text is accepted.
brinmor::Status ValidateDNSLabel(std::string_view label);
// One plain label (no underscore); empty text asks for no subdomain.
brinmor::Status ValidateSubdomain(std::string_view subdomain);
// "@" (the apex of the base domain) or dot-separated DNS labels.
brinmor::Status ValidateEndpointName(std::string_view name);
brinmor::Status ValidateEndpoints(const std::vector<std::string>& endpoints);
// Each domain must make "test@<domain>" a single mail address (a dot-atom or a bracketed
// address literal), be at most kMaxCustomDomainLength bytes and hold no control character (its
// comment included: the domains go back to the agent in header lines).
brinmor::Status ValidateCustomDomains(const std::vector<std::string>& domains);
// Dotted-decimal IPv4 or textual IPv6 addresses, without zones, prefixes, ports or brackets.
brinmor::Status ValidateIPAddresses(const std::vector<std::string>& addresses);
// Every allowed, then every denied entry must be CIDR text.
brinmor::Status ValidateNetworkACL(const common::acl::NetworkACLConfig& acl);

namespace internal {
// Parses text as exactly one mail address, the way the custom-domain check reads it; the error
// names what is wrong.
brinmor::Status ParseSingleAddress(std::string_view text);
}  // namespace internal

}  // namespace brinmor::tunnel::model
