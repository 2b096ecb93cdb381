/*
 * Reads the caller's identity, claims and roles out of what authentication left in the request
 * context. For JWT callers the claims are merged from several context slots in a fixed order, and
 * roles are then drawn from the merged map and an optional mapper. The GitHub source uses the
 * stored user info, and the allow-all source ignores the context altogether. A caller who is not
 * recognised is reported by an empty ID, not by an error.
 */
#include "auth/sources.h"

#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/jwt/claims.h"

namespace brinmor::auth {

using json = nlohmann::ordered_json;

namespace {

// First occurrences in order, without empty names; none when nothing is left.
std::optional<std::vector<std::string>> Dedupe(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in)
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  // Turns an empty result into none, so {"", ""} reads the same as having no roles.
  if (out.empty()) return std::nullopt;
  return out;
}

// The text elements of a list; anything else gives nothing.
std::vector<std::string> ToStringSlice(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return Dedupe(out).value_or(std::vector<std::string>{});
}

// Empty values add no key, so a missing claim stays absent instead of appearing as an empty text.
void AddRegistered(json& map, const std::string& sub, const std::string& iss, const std::vector<std::string>& aud) {
  if (!sub.empty()) map["sub"] = sub;
  if (!iss.empty()) map["iss"] = iss;
  if (!aud.empty()) map["aud"] = aud;
}

// The claims of the validated token itself, or none.
std::optional<json> GenericClaimsFromValidatedContext(Context ctx) {
  auto validated = jwt::ValidatedClaimsFromContext(ctx);
  if (!validated) return std::nullopt;
  json map = json::object();
  const auto& rc = validated->RegisteredClaims;
  AddRegistered(map, rc.Subject, rc.Issuer, rc.Audience);
  // Written after the registered claims, so a custom claim of the same name replaces them. Both
  // checks are needed: the lookup may fail, or succeed with a null map.
  if (auto custom = jwt::CustomClaimsMapFromValidatedClaims(validated); custom && *custom)
    for (auto& [k, v] : (*custom)->items()) map[k] = v;
  return map;
}

}  // namespace

// Realm roles come before top-level ones, and repeats keep their first place: realm {"x"} with
// roles {"admin", "x"} gives x, admin.
std::optional<std::vector<std::string>> ExtractRolesFromClaimsMap(const ClaimsMap* claims) {
  if (!claims || !claims->is_object() || claims->empty()) return std::nullopt;
  std::vector<std::string> roles;
  if (auto realm = claims->find("realm_access"); realm != claims->end() && realm->is_object())
    if (auto r = realm->find("roles"); r != realm->end())
      for (auto& s : ToStringSlice(*r)) roles.push_back(s);
  if (auto r = claims->find("roles"); r != claims->end())
    for (auto& s : ToStringSlice(*r)) roles.push_back(s);
  return Dedupe(roles);
}

// Later slots overwrite earlier ones: principal, registered claims, custom claims, then the
// validated token's own. With aud "other" in the registered slot and "api" in the token, the
// result is "api".
std::shared_ptr<const ClaimsMap> JWTPrincipalSource::Claims(Context ctx) const {
  json map = json::object();
  auto [principal, has_principal] = auth::AuthenticatedPrincipalFromContext(ctx);
  if (has_principal) map["principal"] = principal;
  auto [registered, has_registered] = auth::AuthenticatedRegisteredClaimsFromContext(ctx);
  if (has_registered) AddRegistered(map, registered.Subject, registered.Issuer, registered.Audience);
  // "principal" comes from the principal slot only, never from the token's own claims.
  auto [custom, has_custom] = auth::AuthenticatedCustomClaimsFromContext(ctx);
  if (has_custom && custom.is_object())
    for (auto& [k, v] : custom.items())
      if (k != "principal") map[k] = v;
  if (auto generic = GenericClaimsFromValidatedContext(ctx))
    for (auto& [k, v] : generic->items())
      if (k != "principal") map[k] = v;
  // Null, not an empty map, tells callers that there were no claims.
  if (map.empty()) return nullptr;
  return std::make_shared<const ClaimsMap>(std::move(map));
}

std::optional<std::vector<std::string>> JWTPrincipalSource::Roles(Context ctx) const {
  auto claims = Claims(ctx);
  std::vector<std::string> roles = ExtractRolesFromClaimsMap(claims.get()).value_or(std::vector<std::string>{});
  if (RoleMapper) {
    // The mapper runs even without claims and then gets an empty object, so it never has to deal
    // with null.
    for (auto& r : RoleMapper->MapRoles(claims ? *claims : json::object())) roles.push_back(r);
  }
  // A second pass, because the mapper may return empty names or roles the claims already gave.
  return Dedupe(roles);
}

Result<SourcePrincipal> JWTPrincipalSource::Extract(Context ctx) const {
  SourcePrincipal out;
  out.ID = auth::AuthenticatedPrincipalFromContext(ctx).first;
  // Claims alone do not identify anyone: without a principal in its slot they are not even read.
  if (out.ID.empty()) return out;
  out.Claims = Claims(ctx);
  out.Roles = Roles(ctx);
  return out;
}

Result<SourcePrincipal> GitHubPrincipalSource::Extract(Context ctx) const {
  SourcePrincipal out;
  auto info = auth::GitHubUserInfoFromContext(ctx);
  if (!info) return out;
  // An empty Login leaves the caller unrecognised, even if an email is known.
  out.ID = info->Login;
  json map = json::object();
  if (!info->Login.empty()) map["login"] = info->Login;
  if (!info->PrimaryEmail.empty()) map["primary_email"] = info->PrimaryEmail;
  out.Claims = std::make_shared<const ClaimsMap>(std::move(map));
  return out;
}

// Answers the same for any context, so a source listed after this one is never asked.
Result<SourcePrincipal> AllowAllPrincipalSource::Extract(Context) const {
  SourcePrincipal out;
  out.ID = "unauthenticated";
  out.Claims = std::make_shared<const ClaimsMap>(json::object());
  out.IsService = true;
  return out;
}

}  // namespace brinmor::auth
