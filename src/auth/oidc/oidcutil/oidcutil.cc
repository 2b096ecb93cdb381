/*
 * Reads string claims, tidies role lists and builds a service principal from the claims a request
 * context holds. Extract ties the helpers together: claims_ finds the claims, RegisteredSubject
 * supplies the ID, and GenericRoles runs the mapper and passes its roles through DedupeRoles.
 */
#include "auth/oidc/oidcutil/oidcutil.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/jwt/claims.h"

namespace brinmor::auth::oidc::oidcutil {

bool HasNonEmptyString(const ClaimsMap& claims, std::string_view name) {
  if (!claims.is_object()) return false;
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool HasAnyNonEmptyString(const ClaimsMap& claims, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return HasNonEmptyString(claims, n); });
}

// Gives nullopt, not an empty list, when nothing is left: {"", ""} gives nullopt and {"a", "",
// "a"} gives {"a"}.
std::optional<std::vector<std::string>> DedupeRoles(const std::vector<std::string>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles)
    if (!r.empty() && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> GenericRoles(const ClaimsMap& claims, const mapper::Mapper* mapper) {
  if (!mapper) return std::nullopt;
  return DedupeRoles(mapper->MapRoles(claims));
}

std::string RegisteredSubject(Context ctx) {
  auto registered = jwt::RegisteredClaimsFromContext(ctx);
  return registered ? registered->Subject : std::string();
}

Result<SourcePrincipal> PlatformPrincipalSource::Extract(Context ctx) const {
  SourcePrincipal out;
  auto claims = claims_(ctx);
  if (!claims) return out;
  out.ID = RegisteredSubject(ctx);
  // Without a subject the principal goes back with no ID, roles or claims, and still without an
  // error.
  if (out.ID.empty()) return out;
  out.Roles = GenericRoles(*claims, RoleMapper.get());
  out.Claims = std::move(claims);
  out.IsService = true;
  return out;
}

}  // namespace brinmor::auth::oidc::oidcutil
