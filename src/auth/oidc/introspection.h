#pragma once

// The claims record of generic OpenID Connect tokens, which is also the answer of token
// introspection (RFC 7662).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc/machine/aws_claims.h"
#include "auth/oidc/machine/flyio_claims.h"
#include "auth/oidc/machine/githubactions_claims.h"
#include "platform/base/result.h"
#include "platform/jose/jwt.h"
#include "platform/record/record.h"

namespace brinmor::auth::oidc {

struct RoleList {
  std::vector<std::string> Roles;  // "roles"
  static const platform::record::Record<RoleList>& Fields();
};

struct ResourceAccessClaims {
  RoleList Account;  // "account": the roles of the provider's account client
  static const platform::record::Record<ResourceAccessClaims>& Fields();
};

struct IntrospectionResponse final : platform::jose::CustomClaims {
  // The machine-identity claims sit at the top level of the object.
  auth::oidc::machine::flyio::CustomClaims FlyIO;
  auth::oidc::machine::githubactions::CustomClaims GitHubActions;
  auth::oidc::machine::aws::CustomClaims AWS;

  int64_t ExpiresAt = 0;  // "exp", seconds since the epoch; 0: absent
  int64_t IssuedAt = 0;   // "iat", seconds since the epoch; 0: absent
  int64_t AuthTime = 0;   // "auth_time": when the user signed in, seconds since the epoch; 0: absent
  std::string ID;         // "jti"
  std::string Issuer;     // "iss"
  // The first audience: "aud" may be a text or a list of texts.
  std::string Audience;
  std::string Subject;
  std::string Type;
  std::string AuthorizedParty;
  std::string SessionID;
  std::string AuthenticationContextClassReference;
  std::vector<std::string> AllowedOrigins;
  RoleList RealmAccess;
  ResourceAccessClaims ResourceAccess;
  std::string Scope;
  std::string UserPrincipalName;
  bool EmailVerified = false;
  std::string Name;
  std::vector<std::string> Groups;
  std::string PreferredUsername;
  std::string GivenName;
  std::string FamilyName;
  std::string Email;
  std::string ClientID;
  std::string Username;
  std::string TokenType;
  bool Active = false;
  std::string Website;
  std::vector<std::string> Organisations;

  static const platform::record::Record<IntrospectionResponse>& Fields();

  Result<std::string> JSON() const override;
  // From a JSON object text. "aud" absent, empty or null gives no audience; a list gives its first
  // element; anything but a text or a list of texts fails.
  Status Decode(std::string_view json_text);
  Status DecodeValue(const nlohmann::ordered_json& object);
};

// The record of a claims map; a map whose "aud" cannot be read is read without it.
Result<IntrospectionResponse> IntrospectionFromClaimsMap(const platform::jose::ClaimsMap& claims);

}  // namespace brinmor::auth::oidc
