/*
 * Answers whether one tunnel feature is granted, from a set of flags, and joins two such sets into
 * one. A name passes through a chain of comparisons to its flag, while the union builds a new set
 * and leaves both inputs as they were. The field table ties the same flags to their configuration
 * keys. A new privilege therefore has to be added in each of these places, and in the equality
 * operator.
 */
#include "server/authz/privileges.h"

namespace brinmor::server::authz {

namespace record = platform::record;

bool PrivilegeConfig::HasPrivilege(Privilege name) const {
  if (name == PrivilegeCustomDomain) return HasCustomDomain;
  if (name == PrivilegeCustomSubdomain) return HasCustomSubdomain;
  if (name == PrivilegeDynamicSubdomain) return EnableDynamicSubdomain;
  if (name == PrivilegeNetworkACL) return HasNetworkACL;
  if (name == PrivilegeForwardTunnels) return EnableForwardTunnels;
  // An unknown name is refused, so a misspelt privilege denies the feature.
  return false;
}

PrivilegeConfig PrivilegeConfig::Union(const PrivilegeConfig& o) const {
  // Starts with each flag false; a field left out below would be lost from the union even when
  // both sides grant it.
  PrivilegeConfig out;
  out.HasCustomDomain = HasCustomDomain || o.HasCustomDomain;
  out.HasCustomSubdomain = HasCustomSubdomain || o.HasCustomSubdomain;
  out.EnableDynamicSubdomain = EnableDynamicSubdomain || o.EnableDynamicSubdomain;
  out.HasNetworkACL = HasNetworkACL || o.HasNetworkACL;
  out.EnableForwardTunnels = EnableForwardTunnels || o.EnableForwardTunnels;
  return out;
}

const record::Record<PrivilegeConfig>& PrivilegeConfig::Fields() {
  static const auto fields = record::Record<PrivilegeConfig>()
      .Field(BRINMOR_FIELD(HasCustomDomain), "has-custom-domain").Doc("custom domains in a reverse tunnel")
      .Field(BRINMOR_FIELD(HasCustomSubdomain), "has-custom-subdomain").Doc("a subdomain chosen by the agent")
      .Field(BRINMOR_FIELD(EnableDynamicSubdomain), "enable-dynamic-subdomain").Doc("a generated subdomain")
      .Field(BRINMOR_FIELD(HasNetworkACL), "has-network-acl").Doc("a network ACL in the tunnel request")
      .Field(BRINMOR_FIELD(EnableForwardTunnels), "enable-forward-tunnels").Doc("forward tunnels at all");
  return fields;
}

}  // namespace brinmor::server::authz
