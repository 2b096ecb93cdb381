#pragma once

// What the machine-identity packages share: the claims record a validator makes for an identity
// type, and the principal source that reads it. A caller is a platform principal only when a
// validator configured with that platform's type accepted its token, which leaves the platform's
// claims record in the context; a claims map that merely looks like the platform's never counts.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/jwt/claims.h"
#include "auth/mapper.h"
#include "auth/principal.h"
#include "auth/token.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/jose/jwt.h"

namespace brinmor::auth::oidc::machine {

using ClaimsMap = platform::jose::ClaimsMap;

// The most of an identity service's answer that a token source reads.
inline constexpr size_t kMaxAnswerBody = 1 << 20;

// The member exists, holds a string, and the string is not empty.
bool HasNonEmptyString(const ClaimsMap& claims, std::string_view name);
bool HasAnyNonEmptyString(const ClaimsMap& claims, std::initializer_list<std::string_view> names);

// First occurrences in order, without empty names; none when nothing is left.
std::optional<std::vector<std::string>> DedupeRoles(const std::vector<std::string>& roles);

// The roles mapper grants for claims; none without a mapper.
std::optional<std::vector<std::string>> GenericRoles(const ClaimsMap& claims, const auth::Mapper* mapper);

// The subject of the validated token in ctx; empty without one.
std::string RegisteredSubject(Context ctx);

// The bearer token of a machine-identity JWT: the whole text without surrounding white space,
// expiring at its "exp" (whole seconds). Neither the signature nor any other claim is examined:
// the server's validator does that.
Result<auth::Token> TokenFromJWT(std::string_view text);

// A claims-record factory for the JWT validator: decodes the payload into a new C (which derives
// from jose::CustomClaims and has Status Decode(std::string_view json_text)).
template <class C>
platform::jose::CustomClaimsFunc ClaimsFactory() {
  return [](std::string_view payload) -> Result<platform::jose::CustomClaimsPtr> {
    auto claims = std::make_shared<C>();
    BRINMOR_TRY(claims->Decode(payload));
    return platform::jose::CustomClaimsPtr(std::move(claims));
  };
}

// The platform's claims map (its record's ClaimsMap with the token's subject) when ctx holds the
// platform's claims record; null otherwise.
using PlatformClaimsFunc = std::shared_ptr<const ClaimsMap> (*)(Context ctx);
template <class C>
std::shared_ptr<const ClaimsMap> PlatformClaimsOf(Context ctx) {
  auto claims = jwt::CustomClaimsFromContext<C>(ctx);
  if (!claims) return nullptr;
  return std::make_shared<const ClaimsMap>(claims->ClaimsMap(RegisteredSubject(ctx)));
}

// The principal source of one platform: the subject of a token that a validator of the
// platform's type accepted, its claims, the roles its mapper grants, and always a service.
class PlatformPrincipalSource final : public auth::PrincipalSource {
 public:
  PlatformPrincipalSource(std::string name, PlatformClaimsFunc claims, std::shared_ptr<const auth::Mapper> role_mapper)
      : RoleMapper(std::move(role_mapper)), name_(std::move(name)), claims_(claims) {}
  std::string Name() const override { return name_; }
  Result<SourcePrincipal> Extract(Context ctx) const override;

  const std::shared_ptr<const auth::Mapper> RoleMapper;  // the platform's role rules; null: no roles

 private:
  std::string name_;
  PlatformClaimsFunc claims_;
};

}  // namespace brinmor::auth::oidc::machine
