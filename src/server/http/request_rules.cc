/*
 * Decides what a decoded tunnel request is granted and builds the tunnel info from it. For a
 * reverse tunnel the steps are privileges, choice of subdomain, ownership of that subdomain,
 * custom domains below the default domain, endpoint domains and finally the holders of live
 * routes; later steps read values that earlier ones fixed, so the order matters. A forward tunnel
 * needs a single privilege. Neither builder looks at tags: AuthorizeTags has to be called
 * separately. No state is kept here; live routes and random bytes come in through the options.
 */
#include "server/http/request_rules.h"

#include <idn2.h>
#include <openssl/sha.h>

#include <array>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "server/http/tunnel_request_error.h"

namespace brinmor::server::http {

namespace diceware = platform::diceware;

namespace {

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

std::string_view CanonicalizeDomain(std::string_view domain) {
  // Drops one dot at most, and the result still points into the caller's text.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return domain;
}

// Whether s ends with "." and suffix, ignoring case.
bool HasDotSuffixFold(std::string_view s, std::string_view suffix) {
  // Keeps the index below from wrapping around, and means that a name does not count as lying
  // below itself. With suffix "example.org", "a.example.org" has its dot at index 1 and matches,
  // while "myexample.org" has "y" there and does not.
  if (s.size() <= suffix.size()) return false;
  return s[s.size() - suffix.size() - 1] == '.' && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// The domain-label pattern ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$.
bool MatchesLabelPattern(std::string_view label) {
  // Spelled-out ranges do not depend on the locale and leave out capitals, so "Blue" fails.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (label.empty() || !alnum(label.front()) || !alnum(label.back())) return false;
  for (char c : label)
    if (!alnum(c) && c != '-') return false;
  return true;
}

// A custom domain below the service's default domain names part of the service's own space:
// only the principal's own part of it may be taken.
Status CheckCustomDomainsUnderDefault(std::string_view principal, std::string_view default_domain,
                                      std::string_view base_domain, const std::vector<std::string>& domains) {
  const std::string_view reserved = CanonicalizeDomain(default_domain);
  // Without a default domain there is no space to protect.
  if (reserved.empty()) return Ok();
  for (const std::string& d : domains) {
    const std::string_view domain = CanonicalizeDomain(d);
    if (!HasDotSuffixFold(domain, reserved)) continue;
    // With default domain "t.example.org" and base domain "blue.t.example.org", both the base
    // domain and "x.blue.t.example.org" pass, while "x.red.t.example.org" is refused.
    if (EqualFold(domain, base_domain) || HasDotSuffixFold(domain, base_domain)) continue;
    return ForbiddenError(Sprintf("principal %s may use custom domain %q under %q only under its own domain %q",
                                  principal, d, std::string(reserved), std::string(base_domain)));
  }
  return Ok();
}

// The form of the subdomain every principal gets from its name: 16 lower-case hexadecimal digits.
bool HasPrincipalSubdomainForm(std::string_view label) {
  // Must stay in step with NormalisePrincipalToSubdomain, which writes 8 bytes as 16 digits; if
  // the length there changed, this test would no longer recognise the names it produces.
  if (label.size() != 16) return false;
  for (char c : label)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A subdomain of that form is some principal's own, whether or not its tunnels are up: asking
// for another's would put names below that principal's base domain.
Status CheckSubdomainOwnership(std::string_view principal, std::string_view subdomain) {
  // A label such as "blue", or a generated phrase with its hyphen, does not have the form and
  // passes. A label that has it passes only when it equals the hash of the asking principal.
  if (!HasPrincipalSubdomainForm(subdomain) || subdomain == NormalisePrincipalToSubdomain(principal)) return Ok();
  return ForbiddenError(
      Sprintf("principal %s is not authorized to use subdomain %q: it is another principal's", principal, subdomain));
}

// A name routed to another principal's live tunnel stays theirs.
Status CheckRouteHolders(std::string_view principal, const std::vector<std::string>& domains,
                         const RouteHoldersFunc& holders) {
  if (!holders) return Ok();
  for (const std::string& domain : domains) {
    for (const std::string& holder : holders(domain)) {
      // The principal's own live tunnels do not stand in the way; a single foreign holder is
      // enough to refuse.
      if (holder != principal) {
        return ForbiddenError(Sprintf("endpoint domain %q is in use by another principal", domain));
      }
    }
  }
  return Ok();
}

}  // namespace

Status AuthorizeTags(const std::vector<server::authz::ReservedTagPrefix>& prefixes, std::string_view principal,
                     const std::vector<std::string>& roles, const std::vector<std::string>& tags) {
  const server::authz::TagPolicyConfig policy{.ReservedPrefixes = prefixes};
  const std::vector<std::string> denied = policy.DeniedTags(principal, roles, tags);
  if (denied.empty()) return Ok();
  return ForbiddenError(Sprintf("principal %s is not authorized to use reserved tags: %s", principal, JoinComma(denied)));
}

Status AuthoriseReverseTunnelRequest(std::string_view principal, const server::authz::Privileges& privileges,
                                     std::string_view default_domain, const server::http::ReverseRequestBody& body) {
  // The privilege is needed only when a subdomain is asked for. Missing privileges are tested
  // before the conflict below, so a principal without the custom domain privilege gets 403 rather
  // than 400.
  if (!body.Subdomain.empty() && !privileges.HasPrivilege(server::authz::PrivilegeCustomSubdomain)) {
    return ForbiddenError(Sprintf("principal %s is not authorized to use custom subdomains", principal));
  }
  if (!body.CustomDomains.empty() && !privileges.HasPrivilege(server::authz::PrivilegeCustomDomain)) {
    return ForbiddenError(Sprintf("principal %s is not authorized to use custom domains", principal));
  }
  for (const std::string& domain : body.CustomDomains) {
    // No privilege lifts this refusal. With default domain "t.example.org", both that name and
    // "example.org" are refused here; "a.t.example.org" passes and is judged by
    // CheckCustomDomainsUnderDefault once the base domain is known.
    if (ConflictsWithReservedDomain(domain, default_domain)) {
      return BadRequestError(Sprintf("custom domain %q must not equal or be an ancestor of %q", domain,
                                     std::string(default_domain)));
    }
  }
  const auto& acl = body.NetworkACL;
  // An ACL that lists no networks passes without the privilege.
  if ((!acl.AllowedNets.empty() || !acl.DeniedNets.empty()) && !privileges.HasPrivilege(server::authz::PrivilegeNetworkACL)) {
    return ForbiddenError(Sprintf("principal %s is not authorized to use network ACLs", principal));
  }
  return Ok();
}

std::string NormalisePrincipalToSubdomain(std::string_view principal) {
  // Hashing turns a principal name of any length and alphabet into a valid label, and the same
  // principal gets the same one each time.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(principal.data()), principal.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; i++) {
    // High half first, so the byte 0xa3 becomes "a3".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

Result<std::string> GenerateDicewareSubDomain(const diceware::RandomBytesFunc& random) {
  Result<std::string> phrase = diceware::Phrase(2, "-", random ? random : diceware::RandomBytesFunc(&diceware::CryptoRandomBytes));
  // Both errors are wrapped: the sentinel lets TunnelInfoFromReverseRequestBody recognise a server
  // failure, the second keeps the cause.
  if (!phrase) return Errorf("%w: %w", ErrSubdomainGeneration, phrase.error());
  return phrase;
}

bool IsValidDomainLabel(std::string_view label) {
  // The pattern also shuts out NUL bytes, so c_str() below hands over the whole label.
  if (label.empty() || label.size() > 63 || !MatchesLabelPattern(label)) return false;
  const std::string input(label);
  char* ascii = nullptr;
  // A label starting with "xn--" can fit the pattern and still hold no valid encoding, so the
  // library has the last word.
  const int rc = idn2_to_ascii_8z(input.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  // Only the return code matters; the converted text is released on both outcomes.
  idn2_free(ascii);
  return rc == IDN2_OK;
}

Result<std::string> GetSubdomain(std::string_view principal, const server::authz::Privileges& privileges,
                                 const server::http::ReverseRequestBody& body, const diceware::RandomBytesFunc& random) {
  // The hash is the fallback, a generated phrase replaces it, and a custom subdomain replaces
  // either.
  std::string subdomain = NormalisePrincipalToSubdomain(principal);
  // Without the privilege the wish is dropped silently and the hash stays. With it, a generator
  // failure ends the call even if a custom subdomain would have won.
  if (body.UseDynamicSubdomain && privileges.HasPrivilege(server::authz::PrivilegeDynamicSubdomain)) {
    BRINMOR_TRY_ASSIGN(subdomain, GenerateDicewareSubDomain(random));
  }
  if (!body.Subdomain.empty() && privileges.HasPrivilege(server::authz::PrivilegeCustomSubdomain)) subdomain = body.Subdomain;
  if (!IsValidDomainLabel(subdomain)) return Errorf("invalid subdomain: %s", subdomain);
  return subdomain;
}

bool ConflictsWithReservedDomain(std::string_view domain, std::string_view reserved) {
  domain = CanonicalizeDomain(domain);
  reserved = CanonicalizeDomain(reserved);
  if (reserved.empty()) return false;
  // The arguments are swapped on purpose: "t.example.org" ending in ".example.org" makes
  // "example.org" an ancestor.
  return EqualFold(domain, reserved) || HasDotSuffixFold(reserved, domain);
}

std::vector<std::string> BuildEndpointDomains(const server::tunnels::ReverseTunnelInfo& info) {
  std::vector<std::string> out;
  out.reserve(info.Endpoints.size() + info.CustomDomains.size());
  for (const std::string& endpoint : info.Endpoints) {
    out.push_back(endpoint == "@" ? info.BaseDomain : endpoint + "." + info.BaseDomain);
  }
  out.insert(out.end(), info.CustomDomains.begin(), info.CustomDomains.end());
  return out;
}

Result<server::tunnels::ReverseTunnelInfo> TunnelInfoFromReverseRequestBody(server::tunnels::BaseTunnelInfo base,
                                                                    const server::authz::Privileges& privileges,
                                                                    std::string_view default_domain,
                                                                    int64_t traffic_port,
                                                                    const server::http::ReverseRequestBody& body,
                                                                    const ReverseRuleOptions& options) {
  // A copy, because base is moved from below while later checks still need the name.
  const std::string principal = base.Principal;
  // Comes first so that a refused request draws no random bytes.
  BRINMOR_TRY(AuthoriseReverseTunnelRequest(principal, privileges, default_domain, body));
  Result<std::string> subdomain = GetSubdomain(principal, privileges, body, options.Random);
  if (!subdomain) {
    // The sentinel separates the server's own failure, returned as a plain error, from a bad
    // label, which becomes a 400.
    if (subdomain.error().Is(ErrSubdomainGeneration)) {
      options.Logger.Error().Err(subdomain.error()).Str("principal", principal).Msg("failed to generate a dynamic subdomain");
      return subdomain.error();
    }
    return BadRequestError(Sprintf("invalid subdomain for principal %s: %s", principal, subdomain.error().Message()),
                           {subdomain.error()});
  }
  // Tests the final choice, so a custom subdomain that copies another principal's hash is caught
  // here.
  BRINMOR_TRY(CheckSubdomainOwnership(principal, *subdomain));

  server::tunnels::ReverseTunnelInfo info;
  static_cast<server::tunnels::BaseTunnelInfo&>(info) = std::move(base);
  info.DirectionType = tunnel::model::DirectionKind("reverse");
  info.Subdomain = *subdomain;
  info.BaseDomain = info.Subdomain + "." + std::string(default_domain);
  info.Endpoints = body.Endpoints;
  if (privileges.HasPrivilege(server::authz::PrivilegeCustomDomain)) {
    // Routes are matched against server names, which arrive in lower case and without the
    // trailing dot of a fully qualified name: "shop.example." is kept as "shop.example".
    for (const std::string& domain : body.CustomDomains)
      info.CustomDomains.push_back(ToLower(CanonicalizeDomain(domain)));
  }
  // Needs the base domain and the normalised custom domains, so it cannot move above them.
  BRINMOR_TRY(CheckCustomDomainsUnderDefault(principal, default_domain, info.BaseDomain, info.CustomDomains));
  // Reads BaseDomain, Endpoints and CustomDomains from info, all of which must be set by now.
  info.EndpointDomains = BuildEndpointDomains(info);
  BRINMOR_TRY(CheckRouteHolders(principal, info.EndpointDomains, options.RouteHolders));
  info.NetworkACL = body.NetworkACL;
  // For other types the list keeps its initial value.
  if (body.Base.Type == "coredns") info.PrincipalOnlyDomains = {info.BaseDomain};
  info.TrafficPort = traffic_port;
  info.PublicIPAddresses = body.PublicIPAddresses;
  return info;
}

Result<server::tunnels::ForwardTunnelInfo> TunnelInfoFromForwardRequestBody(server::tunnels::BaseTunnelInfo base,
                                                                    const server::authz::Privileges& privileges,
                                                                    const common::acl::NetworkACLConfig& acl) {
  // Tested before base is moved, since the error text reads its principal.
  if (!privileges.HasPrivilege(server::authz::PrivilegeForwardTunnels)) {
    return ForbiddenError(Sprintf("principal %s is not authorized to create forward tunnels: forward tunnels not enabled",
                                  base.Principal));
  }
  server::tunnels::ForwardTunnelInfo info;
  static_cast<server::tunnels::BaseTunnelInfo&>(info) = std::move(base);
  info.DirectionType = tunnel::model::DirectionKind("forward");
  info.NetworkACL = acl;
  return info;
}

}  // namespace brinmor::server::http
