/*
 * Carries the caller's identity through a request context in four independent slots. Each setter
 * puts its value under a key private to this file and returns the resulting context, which the
 * caller must pass on for the matching getter to find it.
 */
#include "auth/authctx.h"

#include <nlohmann/json.hpp>

namespace brinmor::auth {

namespace {
// Typed keys: a slot holds a value of its own type or nothing.
constexpr ContextKey<std::string> kPrincipalKey{"authenticated principal"};
constexpr ContextKey<platform::jose::RegisteredClaims> kRegisteredClaimsKey{"authenticated registered claims"};
constexpr ContextKey<ClaimsMap> kCustomClaimsKey{"authenticated custom claims"};
constexpr ContextKey<std::shared_ptr<const GitHubUserInfo>> kGitHubUserKey{"github user info"};
}  // namespace

Context ContextWithAuthenticatedPrincipal(Context ctx, std::string principal) {
  return WithValue(std::move(ctx), kPrincipalKey, std::move(principal));
}

std::pair<std::string, bool> AuthenticatedPrincipalFromContext(Context ctx) {
  // The flag, not the text, tells whether the slot was filled: a stored empty name gives an empty
  // text with true.
  if (const auto* v = ctx.Value(kPrincipalKey)) return {*v, true};
  return {"", false};
}

Context ContextWithAuthenticatedRegisteredClaims(Context ctx, platform::jose::RegisteredClaims claims) {
  return WithValue(std::move(ctx), kRegisteredClaimsKey, std::move(claims));
}

std::pair<platform::jose::RegisteredClaims, bool> AuthenticatedRegisteredClaimsFromContext(Context ctx) {
  if (const auto* v = ctx.Value(kRegisteredClaimsKey)) return {*v, true};
  return {{}, false};
}

Context ContextWithAuthenticatedCustomClaims(Context ctx, ClaimsMap claims) {
  return WithValue(std::move(ctx), kCustomClaimsKey, std::move(claims));
}

std::pair<ClaimsMap, bool> AuthenticatedCustomClaimsFromContext(Context ctx) {
  // A null map that was stored comes back with true, an absent one with false.
  if (const auto* v = ctx.Value(kCustomClaimsKey)) return {*v, true};
  return {ClaimsMap(), false};
}

Context NewContextWithGitHubUserInfo(Context ctx, std::shared_ptr<const GitHubUserInfo> info) {
  // Readers share this one object, which is const to them.
  return WithValue(std::move(ctx), kGitHubUserKey, std::move(info));
}

std::shared_ptr<const GitHubUserInfo> GitHubUserInfoFromContext(Context ctx) {
  // A stored null pointer looks the same as an empty slot.
  if (const auto* v = ctx.Value(kGitHubUserKey)) return *v;
  return nullptr;
}

}  // namespace brinmor::auth
