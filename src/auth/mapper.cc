/*
 * Turns claims into roles: the mapper made by New walks its rules in order, MatchesAll tests the
 * claims a rule names, and MatchesValue judges each value. The mapper owns its rules and MapRoles
 * changes nothing in it.
 */
#include "auth/mapper.h"

#include <nlohmann/json.hpp>

namespace brinmor::auth {

namespace {

class ClaimRoleMapper final : public Mapper {
 public:
  explicit ClaimRoleMapper(std::vector<ClaimRoleMapping> mappings) : mappings_(std::move(mappings)) {}

  std::vector<std::string> MapRoles(const ClaimsMap& claims) const override {
    std::vector<std::string> roles;
    for (const auto& m : mappings_)
      if (MatchesAll(claims, m.Claims)) roles.push_back(m.Role);
    return roles;
  }

 private:
  std::vector<ClaimRoleMapping> mappings_;
};

}  // namespace

bool MatchesValue(const ClaimsMap& value, std::string_view want) {
  const bool any = want == "*";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return any ? !text.empty() : text == want;
  }
  if (value.is_array()) {
    if (any) return !value.empty();
    // Elements that are not text are passed over, so [1, true, "admins"] still matches "admins".
    for (const auto& e : value)
      if (e.is_string() && e.get_ref<const std::string&>() == want) return true;
  }
  return false;
}

bool MatchesAll(const ClaimsMap& claims, const std::map<std::string, std::string>& wanted) {
  for (const auto& [name, want] : wanted) {
    // Tested inside the loop so that a rule wanting no claims matches even when claims is not an
    // object.
    if (!claims.is_object()) return false;
    auto it = claims.find(name);
    if (it == claims.end() || !MatchesValue(*it, want)) return false;
  }
  return true;
}

std::unique_ptr<Mapper> New(std::vector<ClaimRoleMapping> mappings) {
  return std::make_unique<ClaimRoleMapper>(std::move(mappings));
}

}  // namespace brinmor::auth
