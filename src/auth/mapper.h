#pragma once

// Roles granted by rules over a caller's claims: a rule grants its role when every claim it names
// is present at the top level and matches the wanted text.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jose/jwt.h"

namespace brinmor::auth {

using ClaimsMap = platform::jose::ClaimsMap;

// Grants roles from a caller's claims.
class Mapper {
 public:
  virtual ~Mapper() = default;
  virtual std::vector<std::string> MapRoles(const ClaimsMap& claims) const = 0;
};

struct ClaimRoleMapping {
  // Claim name (never a path: "a.b" names the top-level claim "a.b") to wanted text.
  std::map<std::string, std::string> Claims;
  std::string Role;
};

// A text equal to want, or a list with a text element equal to want; want "*" takes any
// non-empty text or list. Numbers, booleans, maps, null never match.
bool MatchesValue(const ClaimsMap& value, std::string_view want);

// Whether claims (an object) has every claim of wanted, each passing MatchesValue; true for none.
bool MatchesAll(const ClaimsMap& claims, const std::map<std::string, std::string>& wanted);

// The role of every matching rule, in rule order, repeats kept.
std::unique_ptr<Mapper> New(std::vector<ClaimRoleMapping> mappings);

}  // namespace brinmor::auth
