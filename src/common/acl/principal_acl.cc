/*
 * Decides whether a principal's name may pass, from the deny and allow lists of one config, and
 * names that config's fields for the record library.
 */
#include "common/acl/principal_acl.h"

#include <algorithm>

namespace brinmor::common::acl {

namespace record = platform::record;

const record::Record<PrincipalACLConfig>& PrincipalACLConfig::Fields() {
  // Built on the first call and shared by later ones; C++ runs a static local's initialiser once,
  // even with several threads.
  static const auto fields = record::Record<PrincipalACLConfig>()
                                 .Field(BRINMOR_FIELD(AllowList), "allow-list")
                                 .Json("AllowList")
                                 .Doc("principal names allowed; empty allows every principal not denied")
                                 .Field(BRINMOR_FIELD(DenyList), "deny-list")
                                 .Json("DenyList")
                                 .Doc("principal names refused")
                                 .Field(BRINMOR_FIELD(AllowByDefault), "allow-by-default")
                                 .Json("AllowByDefault")
                                 .Doc("decision for a principal on neither list");
  return fields;
}

bool IsPrincipalAuthorised(const PrincipalACLConfig& config, std::string_view principal) {
  auto holds = [principal](const std::optional<std::vector<std::string>>& list) {
    return list && std::find(list->begin(), list->end(), principal) != list->end();
  };
  if (holds(config.DenyList)) return false;
  // With AllowList {"a"} and no deny list, "a" passes and "b" is refused; with an empty AllowList
  // both pass.
  return !config.AllowList || config.AllowList->empty() || holds(config.AllowList);
}

}  // namespace brinmor::common::acl
