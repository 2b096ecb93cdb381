#pragma once

// Reserved tag prefixes: only the principals and roles a prefix names may put tags that begin
// with it on a tunnel. Forward targets are found by tag, so a tag is a claim worth guarding.

#include <string>
#include <string_view>
#include <vector>

#include "platform/record/record.h"

namespace brinmor::server::authz {

struct ReservedTagPrefix {
  // Compared with the start of a tag without regard to letter case.
  std::string Prefix;
  std::vector<std::string> Roles;
  std::vector<std::string> Principals;

  // Whether this prefix's owners include the principal or one of its roles (exact names).
  bool Grants(std::string_view principal, const std::vector<std::string>& roles) const;
  // Whether the tag begins with the prefix, case-insensitively.
  bool Matches(std::string_view tag) const;

  static const platform::record::Record<ReservedTagPrefix>& Fields();
};

struct TagPolicyConfig {
  std::vector<ReservedTagPrefix> ReservedPrefixes;  // tags under one need its owners; empty: all tags free

  // The receiver's prefixes followed by the other's; the receiver itself when the other has none.
  TagPolicyConfig Merge(const TagPolicyConfig& other) const;
  // The tags the principal may not use, in the given order, duplicates kept.
  std::vector<std::string> DeniedTags(std::string_view principal, const std::vector<std::string>& roles,
                                      const std::vector<std::string>& tags) const;
  // The tags no prefix reserves, in the given order.
  std::vector<std::string> UnreservedTags(const std::vector<std::string>& tags) const;
  // Every prefix that matches the tag must grant it.
  bool Allows(std::string_view principal, const std::vector<std::string>& roles, std::string_view tag) const;

  static const platform::record::Record<TagPolicyConfig>& Fields();
};

}  // namespace brinmor::server::authz
