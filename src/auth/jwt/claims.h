#pragma once

// Claims of tokens, from their payload and from what a validator left in a request context.

#include <any>
#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt/predicate.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/jose/jwt.h"

namespace brinmor::auth::jwt {


// The registered claims with times as instants, absent when the token had none.
struct RegisteredClaims {
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud", a single text becoming a list of one
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // "exp"
  std::optional<std::chrono::system_clock::time_point> NotBefore;  // "nbf"
  std::optional<std::chrono::system_clock::time_point> IssuedAt;   // "iat"
  std::string ID;                     // "jti"
};

// The payload of a token read without checking its signature.
Result<ClaimsMap> ClaimsMapFromToken(std::string_view token);
// The custom claims as a claims map; none (and no error) without a record or custom claims.
Result<std::optional<ClaimsMap>> CustomClaimsMapFromValidatedClaims(const platform::jose::ValidatedClaimsPtr& claims);
// The custom claims when they have entries, else the token's payload (see the .cc for the
// order of fallbacks).
Result<std::optional<ClaimsMap>> ResolveCustomClaimsMap(const platform::jose::ValidatedClaimsPtr& claims, std::string_view token);

// The validated-claims record a validator left in ctx, or null.
platform::jose::ValidatedClaimsPtr ValidatedClaimsFromContext(Context ctx);
// From the validated-claims record; without one, a RegisteredClaims value left there itself.
std::optional<RegisteredClaims> RegisteredClaimsFromContext(Context ctx);

// The custom claims of type T: those of the validated-claims record, else a T (held as
// std::shared_ptr<const T>) left in the context by its validator; else null.
template <class T>
std::shared_ptr<const T> CustomClaimsFromContext(Context ctx) {
  const std::any* value = platform::jose::ValidatedTokenFromContext(ctx);
  if (!value) return nullptr;
  if (auto* claims = std::any_cast<platform::jose::ValidatedClaimsPtr>(value)) {
    if (*claims)
      if (auto custom = std::dynamic_pointer_cast<const T>((*claims)->CustomClaims)) return custom;
  }
  if (auto* direct = std::any_cast<std::shared_ptr<const T>>(value)) return *direct;
  return nullptr;
}

// Registered claims first ("iss", "sub", "aud" when not empty, "exp", "nbf", "iat" when not 0,
// "jti" when not empty), then the custom claims over them.
Result<ClaimsMap> ValidatedClaimsToMapClaims(const platform::jose::ValidatedClaims& claims);

}  // namespace brinmor::auth::jwt
