/*
 * Turns a claims object, from a token or an introspection answer, into one typed record, and
 * writes that record back as JSON. Static field tables tie members to JSON keys, and the record
 * library reads and writes through them. On reading, "aud" bypasses its table entry: DecodeValue
 * takes it out, reduces it to one text and stores that itself. Decode parses text and hands over
 * to DecodeValue, while IntrospectionFromClaimsMap starts from a parsed map and falls back to
 * reading it without "aud".
 */
#include "auth/oidc/introspection.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::auth::oidc {

namespace record = platform::record;
using json = nlohmann::ordered_json;

const record::Record<RoleList>& RoleList::Fields() {
  static const auto fields = record::Record<RoleList>().Field(BRINMOR_FIELD(Roles), "roles").Json("roles");
  return fields;
}

const record::Record<ResourceAccessClaims>& ResourceAccessClaims::Fields() {
  static const auto fields =
      record::Record<ResourceAccessClaims>().Field(BRINMOR_FIELD(Account), "account").Json("account");
  return fields;
}

const record::Record<IntrospectionResponse>& IntrospectionResponse::Fields() {
  // Built on the first call, under the language's thread-safe initialisation of local statics;
  // later callers share it through the returned reference.
  static const auto fields =
      record::Record<IntrospectionResponse>()
          .Field(BRINMOR_FIELD(FlyIO), "flyio").Squash()
          .Field(BRINMOR_FIELD(GitHubActions), "githubactions").Squash()
          .Field(BRINMOR_FIELD(AWS), "aws").Squash()
          .Field(BRINMOR_FIELD(ExpiresAt), "exp").Json("exp")
          .Field(BRINMOR_FIELD(IssuedAt), "iat").Json("iat")
          .Field(BRINMOR_FIELD(AuthTime), "auth_time").Json("auth_time")
          .Field(BRINMOR_FIELD(ID), "jti").Json("jti")
          .Field(BRINMOR_FIELD(Issuer), "iss").Json("iss")
          .Field(BRINMOR_FIELD(Audience), "aud").Json("aud")
          .Field(BRINMOR_FIELD(Subject), "sub").Json("sub")
          .Field(BRINMOR_FIELD(Type), "typ").Json("typ")
          .Field(BRINMOR_FIELD(AuthorizedParty), "azp").Json("azp")
          .Field(BRINMOR_FIELD(SessionID), "sid").Json("sid")
          .Field(BRINMOR_FIELD(AuthenticationContextClassReference), "acr").Json("acr")
          .Field(BRINMOR_FIELD(AllowedOrigins), "allowed-origins").Json("allowed-origins")
          .Field(BRINMOR_FIELD(RealmAccess), "realm_access").Json("realm_access")
          .Field(BRINMOR_FIELD(ResourceAccess), "resource_access").Json("resource_access")
          .Field(BRINMOR_FIELD(Scope), "scope").Json("scope")
          .Field(BRINMOR_FIELD(UserPrincipalName), "upn").Json("upn")
          .Field(BRINMOR_FIELD(EmailVerified), "email_verified").Json("email_verified")
          .Field(BRINMOR_FIELD(Name), "name").Json("name")
          .Field(BRINMOR_FIELD(Groups), "groups").Json("groups")
          .Field(BRINMOR_FIELD(PreferredUsername), "preferred_username").Json("preferred_username")
          .Field(BRINMOR_FIELD(GivenName), "given_name").Json("given_name")
          .Field(BRINMOR_FIELD(FamilyName), "family_name").Json("family_name")
          .Field(BRINMOR_FIELD(Email), "email").Json("email")
          .Field(BRINMOR_FIELD(ClientID), "client_id").Json("client_id")
          .Field(BRINMOR_FIELD(Username), "username").Json("username")
          .Field(BRINMOR_FIELD(TokenType), "token_type").Json("token_type")
          .Field(BRINMOR_FIELD(Active), "active").Json("active")
          .Field(BRINMOR_FIELD(Website), "website").Json("website")
          .Field(BRINMOR_FIELD(Organisations), "org").Json("org");
  return fields;
}

Result<std::string> IntrospectionResponse::JSON() const { return record::ToJsonText(*this); }

Status IntrospectionResponse::Decode(std::string_view json_text) {
  BRINMOR_TRY_ASSIGN(json object, record::ParseJson(json_text));
  return DecodeValue(object);
}

Status IntrospectionResponse::DecodeValue(const json& object) {
  if (!object.is_object()) return Error("introspection response is not a JSON object");
  // Works on a copy, since "aud" is cut out below and the caller's object is const.
  json rest = object;
  json aud = nullptr;
  if (auto it = rest.find("aud"); it != rest.end()) {
    aud = std::move(*it);
    rest.erase(it);
  }
  std::string audience;
  if (aud.is_string()) {
    audience = aud.get<std::string>();
  } else if (aud.is_array()) {
    // Every element is checked, not just the one that is kept, so ["a", 5] fails although "a"
    // could be used.
    for (const auto& e : aud)
      if (!e.is_string())
        return Errorf("aud is neither a string nor a list of strings: %w",
                      Error(Sprintf("cannot read %s into a string", std::string(e.type_name()))));
    // ["a", "b"] gives "a"; the guard keeps element 0 of an empty list from being read.
    if (!aud.empty()) audience = aud[0].get<std::string>();
  } else if (!aud.is_null()) {
    return Errorf("aud is neither a string nor a list of strings: %w",
                  Error(Sprintf("cannot read %s into a list of strings", std::string(aud.type_name()))));
  }
  // The table maps "aud" to Audience, a plain text; with that key gone from the copy, a list
  // cannot clash with the member's type.
  BRINMOR_TRY(record::FromJson(rest, *this));
  // Assigned even when "aud" was absent, so a record decoded into twice does not keep its earlier
  // audience.
  Audience = std::move(audience);
  return Ok();
}

Result<IntrospectionResponse> IntrospectionFromClaimsMap(const json& claims) {
  IntrospectionResponse out;
  // Any failure leads to the second attempt, not only a bad "aud"; an error in another claim comes
  // up again there and is returned.
  if (out.DecodeValue(claims)) return out;
  if (!claims.is_object()) return Error("claims are not a JSON object");
  json without = claims;
  without.erase("aud");
  // Starts from a fresh record, so nothing the failed attempt may have written shows up in the
  // result.
  out = IntrospectionResponse();
  BRINMOR_TRY(out.DecodeValue(without));
  return out;
}

}  // namespace brinmor::auth::oidc
