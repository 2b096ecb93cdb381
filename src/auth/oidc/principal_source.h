#pragma once

// "oidc": callers whose token an OpenID Connect issuer made, named by the subject of the token's
// IntrospectionResponse.

#include <memory>

#include "auth/mapper.h"
#include "auth/principal.h"

namespace brinmor::auth::oidc {

class OIDCPrincipalSource final : public auth::PrincipalSource {
 public:
  explicit OIDCPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper = nullptr)
      : RoleMapper(std::move(role_mapper)) {}
  std::string Name() const override { return "oidc"; }
  // The record's subject; its user claims (upn, preferred_username, email, email_verified,
  // username, active, org, and their canonical names); the realm roles, the groups and what the
  // mapper grants; a service unless the token type is "Bearer" (in any case).
  Result<SourcePrincipal> Extract(Context ctx) const override;

  const std::shared_ptr<const auth::Mapper> RoleMapper;  // adds its roles to the token's; null: none
};

}  // namespace brinmor::auth::oidc
