#pragma once

// Claim predicates: tests of a token's claims from configuration.
//
//   {email_verified: true, or: [{team: a}, {team: b}]}
//   is email_verified == true AND (team == a OR team == b).

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/jose/jwt.h"

namespace brinmor::auth::jwt {

using ClaimsMap = platform::jose::ClaimsMap;

class ClaimPredicate {
 public:
  virtual ~ClaimPredicate() = default;
  virtual std::string String() const = 0;
  virtual bool Validate(const ClaimsMap& claims) const = 0;
};
using ClaimPredicatePtr = std::unique_ptr<ClaimPredicate>;

// key == value: the claim (or an element of it, when it is a list) equals value. Text equals
// text, booleans booleans, numbers numbers by value (5 equals 5.0); lists and maps never match.
ClaimPredicatePtr NewClaimKey(std::string key, nlohmann::ordered_json value);
// Every child holds (true for none); stops at the first false.
ClaimPredicatePtr And(std::vector<ClaimPredicatePtr> children);
// Some child holds (false for none); stops at the first true.
ClaimPredicatePtr Or(std::vector<ClaimPredicatePtr> children);
// A map is the conjunction of its entries, where "or" and "and" take lists of maps (other
// elements ignored, as are "or" and "and" with anything but a list) and any other key is a
// ClaimKey; a list reads as "and"; anything else is true.
ClaimPredicatePtr ParseClaimPredicates(const nlohmann::ordered_json& value);

}  // namespace brinmor::auth::jwt
