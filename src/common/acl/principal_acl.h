#pragma once

// Allow and deny lists of principal names, for the principal authorisation of HTTP surfaces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record/record.h"

namespace brinmor::common::acl {

struct PrincipalACLConfig {
  // Both lists are optional so that a section holding only "allow-list: []" counts as set.
  std::optional<std::vector<std::string>> AllowList;  // empty or absent allows every name not denied
  std::optional<std::vector<std::string>> DenyList;   // refuses its names even when AllowList holds them
  // Kept apart from false when absent, so that a reader of this record can let an explicit false
  // with an empty allow list refuse everybody. IsPrincipalAuthorised does not read it.
  std::optional<bool> AllowByDefault;

  static const platform::record::Record<PrincipalACLConfig>& Fields();
};

// True when the allow list is empty or holds the name, and the deny list does not. Names are
// compared exactly.
bool IsPrincipalAuthorised(const PrincipalACLConfig& config, std::string_view principal);

}  // namespace brinmor::common::acl
