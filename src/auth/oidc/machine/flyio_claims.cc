/*
 * Maps the Fly.io claims between JSON text, a C++ struct and a flat claims map. The field table in
 * Fields names each claim once, and encoding and decoding go through the record library with that
 * struct. HasValidClaims works on a plain map instead and needs no decoded Claims.
 */
#include "auth/oidc/machine/flyio_claims.h"

#include <nlohmann/json.hpp>

#include "auth/oidc/machine/oidcutil.h"
#include "platform/record/json.h"

namespace brinmor::auth::oidc::machine::flyio {

namespace record = platform::record;
using json = nlohmann::ordered_json;

const record::Record<CustomClaims>& CustomClaims::Fields() {
  // Built on the first call and then shared, so the returned reference stays valid.
  static const auto fields = record::Record<CustomClaims>()
                                 .Field(BRINMOR_FIELD(AppID), "app_id").Json("app_id")
                                 .Field(BRINMOR_FIELD(AppName), "app_name").Json("app_name")
                                 .Field(BRINMOR_FIELD(Image), "image").Json("image")
                                 .Field(BRINMOR_FIELD(ImageDigest), "image_digest").Json("image_digest")
                                 .Field(BRINMOR_FIELD(MachineID), "machine_id").Json("machine_id")
                                 .Field(BRINMOR_FIELD(MachineName), "machine_name").Json("machine_name")
                                 .Field(BRINMOR_FIELD(MachineVersion), "machine_version").Json("machine_version")
                                 .Field(BRINMOR_FIELD(OrgID), "org_id").Json("org_id")
                                 .Field(BRINMOR_FIELD(OrgName), "org_name").Json("org_name")
                                 .Field(BRINMOR_FIELD(Region), "region").Json("region");
  return fields;
}

Result<std::string> Claims::JSON() const {
  // Both bases of Claims are named CustomClaims, so the bare name would be ambiguous here; the
  // qualified one picks the base that holds the fields.
  return record::ToJsonText(static_cast<const auth::oidc::machine::flyio::CustomClaims&>(*this));
}

Status Claims::Decode(std::string_view json_text) {
  return record::FromJsonText(json_text, static_cast<auth::oidc::machine::flyio::CustomClaims&>(*this));
}

json Claims::ClaimsMap(std::string_view subject) const {
  json out = json::object();
  // Set first because ordered_json keeps insertion order.
  if (!subject.empty()) out["username"] = subject;
  const json fields = record::ToJson(static_cast<const auth::oidc::machine::flyio::CustomClaims&>(*this));
  for (auto& [k, v] : fields.items()) out[k] = v;
  return out;
}

// {"app_id":"a1","region":"ams"} does not pass; adding "machine_id":"m1" makes it pass. The app
// name and organization claims do not count.
bool HasValidClaims(const json& claims) {
  return auth::oidc::machine::HasNonEmptyString(claims, "app_id") &&
         auth::oidc::machine::HasAnyNonEmptyString(claims,
                                        {"machine_id", "machine_name", "machine_version", "image", "image_digest"});
}

std::shared_ptr<auth::PrincipalSource> NewPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper) {
  return std::make_shared<auth::oidc::machine::PlatformPrincipalSource>("flyio", &auth::oidc::machine::PlatformClaimsOf<Claims>, std::move(role_mapper));
}

}  // namespace brinmor::auth::oidc::machine::flyio
