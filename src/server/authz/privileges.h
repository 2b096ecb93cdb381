#pragma once

// What a tunnel request may ask for beyond a plain tunnel: the privilege names, the two ways of
// answering them, and the grant an authoriser hands out.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/record/record.h"

namespace brinmor::server::authz {

// The name of one optional tunnel feature.
using Privilege = std::string_view;

inline constexpr Privilege PrivilegeCustomDomain = "custom_domain";
inline constexpr Privilege PrivilegeCustomSubdomain = "custom_subdomain";
inline constexpr Privilege PrivilegeDynamicSubdomain = "dynamic_subdomain";
inline constexpr Privilege PrivilegeNetworkACL = "network_acl";
inline constexpr Privilege PrivilegeForwardTunnels = "forward_tunnels";

class Privileges {
 public:
  virtual ~Privileges() = default;
  virtual bool HasPrivilege(Privilege name) const = 0;
};

// One flag per privilege; a value type, copied by whoever hands it out.
struct PrivilegeConfig final : Privileges {
  bool HasCustomDomain = false;         // a reverse tunnel may ask for domains of its own
  bool HasCustomSubdomain = false;      // it may name its subdomain; else the principal's name is used
  bool EnableDynamicSubdomain = false;  // it may ask for a generated subdomain
  bool HasNetworkACL = false;           // its request may carry a network ACL
  bool EnableForwardTunnels = false;    // forward tunnels may be opened at all

  // The flag of a known name; false for any other.
  bool HasPrivilege(Privilege name) const override;
  // Field by field OR.
  PrivilegeConfig Union(const PrivilegeConfig& other) const;

  bool operator==(const PrivilegeConfig& o) const {
    return HasCustomDomain == o.HasCustomDomain && HasCustomSubdomain == o.HasCustomSubdomain &&
           EnableDynamicSubdomain == o.EnableDynamicSubdomain && HasNetworkACL == o.HasNetworkACL &&
           EnableForwardTunnels == o.EnableForwardTunnels;
  }
  static const platform::record::Record<PrivilegeConfig>& Fields();
};

// Every name, known or not, is granted.
struct AllowAllPrivileges final : Privileges {
  bool HasPrivilege(Privilege) const override { return true; }
};

// Principal name to privileges, and role name to privileges.
using PrivilegesByName = std::map<std::string, PrivilegeConfig>;
using PrivilegesByRole = std::map<std::string, PrivilegeConfig>;

// An authoriser's grant: the privileges and the principal they were granted to, as the caller
// named it.
struct TunnelAuthorisation {
  std::shared_ptr<const Privileges> Granted;  // null: nothing granted
  std::string Principal;                      // the name it was granted to, as the caller gave it

  bool HasPrivilege(Privilege name) const { return Granted != nullptr && Granted->HasPrivilege(name); }
};

}  // namespace brinmor::server::authz
