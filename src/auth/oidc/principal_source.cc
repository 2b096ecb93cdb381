/*
 * Builds a principal from the introspection record in the request context. The claims map is
 * assembled first because the role mapper reads it; the token's own roles come before the mapped
 * ones, and DedupeRoles then drops repeats.
 */
#include "auth/oidc/principal_source.h"

#include <nlohmann/json.hpp>

#include "auth/jwt/claims.h"
#include "auth/oidc/introspection.h"
#include "auth/oidc/machine/oidcutil.h"
#include "platform/base/strings.h"

namespace brinmor::auth::oidc {

using json = nlohmann::ordered_json;

Result<SourcePrincipal> OIDCPrincipalSource::Extract(Context ctx) const {
  SourcePrincipal out;
  auto record = jwt::CustomClaimsFromContext<IntrospectionResponse>(ctx);
  // No record or no subject yields an empty principal, not an error.
  if (!record || record->Subject.empty()) return out;
  out.ID = record->Subject;
  json claims = {
      {"user_principal_name", record->UserPrincipalName},
      {"upn", record->UserPrincipalName},
      {"preferred_username", record->PreferredUsername},
      {"primary_email", record->Email},
      {"email", record->Email},
      {"primary_email_verified", record->EmailVerified},
      {"email_verified", record->EmailVerified},
      {"username", record->Username},
      {"active", record->Active},
      {"organisations", record->Organisations},
      {"org", record->Organisations},
  };
  std::vector<std::string> roles = record->RealmAccess.Roles;
  roles.insert(roles.end(), record->Groups.begin(), record->Groups.end());
  if (RoleMapper)
    for (auto& r : RoleMapper->MapRoles(claims)) roles.push_back(std::move(r));
  // First occurrences win, so a role that the realm and a group both name keeps its place among
  // the realm roles.
  out.Roles = auth::oidc::machine::DedupeRoles(roles);
  // Moves the map away, so this must follow the MapRoles call.
  out.Claims = std::make_shared<const ClaimsMap>(std::move(claims));
  // Token types are compared without regard to case.
  out.IsService = !EqualFold(record->TokenType, "Bearer");
  return out;
}

}  // namespace brinmor::auth::oidc
