#pragma once

// The principal sources of tokens, GitHub sign-ins and open access.

#include <memory>

#include "auth/mapper.h"
#include "auth/principal.h"

namespace brinmor::auth {

// "jwt": the authenticated principal a bearer-token or cookie middleware left in the context,
// with the token's claims and the roles found in them (and granted by the role mapper).
class JWTPrincipalSource final : public PrincipalSource {
 public:
  explicit JWTPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper = nullptr)
      : RoleMapper(std::move(role_mapper)) {}
  std::string Name() const override { return "jwt"; }
  Result<SourcePrincipal> Extract(Context ctx) const override;

  // The claims described above, or null when there are none.
  std::shared_ptr<const ClaimsMap> Claims(Context ctx) const;
  std::optional<std::vector<std::string>> Roles(Context ctx) const;

  const std::shared_ptr<const auth::Mapper> RoleMapper;  // adds its roles to the claims' own; null: none
};

// "github": the login of a caller who signed in with a GitHub token.
class GitHubPrincipalSource final : public PrincipalSource {
 public:
  std::string Name() const override { return "github"; }
  Result<SourcePrincipal> Extract(Context ctx) const override;
};

// "allow-all": every caller is the service "unauthenticated".
class AllowAllPrincipalSource final : public PrincipalSource {
 public:
  std::string Name() const override { return "allow-all"; }
  Result<SourcePrincipal> Extract(Context ctx) const override;
};

// Roles under "realm_access"."roles" and then "roles": lists whose text elements count, without
// empty or repeated names; none when there are none.
std::optional<std::vector<std::string>> ExtractRolesFromClaimsMap(const ClaimsMap* claims);

}  // namespace brinmor::auth
