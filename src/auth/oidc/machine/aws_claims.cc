/*
 * Reads the claims of an AWS web identity token and offers them in two shapes: nested under the
 * STS key, as in the token, and flat with an aws_ prefix. Claims decodes and writes the nested
 * shape through the record tables, and its ClaimsMap flattens the decoded members. HasValidClaims
 * and NormalizeClaims work on undecoded JSON maps instead. One table of names drives both ways of
 * flattening, so the two agree on the flat names. NewPrincipalSource ties the Claims type to the
 * "aws" principal source.
 */
#include "auth/oidc/machine/aws_claims.h"

#include <nlohmann/json.hpp>

#include "auth/oidc/machine/oidcutil.h"
#include "platform/record/json.h"

namespace brinmor::auth::oidc::machine::aws {

namespace record = platform::record;
using json = nlohmann::ordered_json;

const record::Record<STSClaims>& STSClaims::Fields() {
  static const auto fields =
      record::Record<STSClaims>()
          .Field(BRINMOR_FIELD(Ec2InstanceSourceVpc), "ec2_instance_source_vpc").Json("ec2_instance_source_vpc")
          .Field(BRINMOR_FIELD(Ec2RoleDelivery), "ec2_role_delivery").Json("ec2_role_delivery")
          .Field(BRINMOR_FIELD(OrgID), "org_id").Json("org_id")
          .Field(BRINMOR_FIELD(AwsAccount), "aws_account").Json("aws_account")
          .Field(BRINMOR_FIELD(OuPath), "ou_path").Json("ou_path")
          .Field(BRINMOR_FIELD(OriginalSessionExp), "original_session_exp").Json("original_session_exp")
          .Field(BRINMOR_FIELD(SourceRegion), "source_region").Json("source_region")
          .Field(BRINMOR_FIELD(Ec2SourceInstanceArn), "ec2_source_instance_arn").Json("ec2_source_instance_arn")
          .Field(BRINMOR_FIELD(PrincipalID), "principal_id").Json("principal_id")
          .Field(BRINMOR_FIELD(Ec2InstanceSourcePrivateIpv4), "ec2_instance_source_private_ipv4")
          .Json("ec2_instance_source_private_ipv4");
  return fields;
}

const record::Record<CustomClaims>& CustomClaims::Fields() {
  static const auto fields =
      record::Record<CustomClaims>().Field(BRINMOR_FIELD(STS), "sts").Json(kSTSClaimNamespace);
  return fields;
}

Result<std::string> Claims::JSON() const {
  // Claims has two bases named CustomClaims, so the short name would be ambiguous here; the full
  // name picks the one that has the field table.
  return record::ToJsonText(static_cast<const auth::oidc::machine::aws::CustomClaims&>(*this));
}

Status Claims::Decode(std::string_view json_text) {
  return record::FromJsonText(json_text, static_cast<auth::oidc::machine::aws::CustomClaims&>(*this));
}

namespace {

// Flat claim name and the STS member it comes from.
struct FlatClaim {
  const char* Flat;
  const char* Nested;
  std::string STSClaims::*field;
};
// OuPath and OriginalSessionExp have no row and so stay in the nested object only. A new row
// changes the output of both ClaimsMap and NormalizeClaims.
const FlatClaim kFlatClaims[] = {
    {"aws_principal_id", "principal_id", &STSClaims::PrincipalID},
    {"aws_org_id", "org_id", &STSClaims::OrgID},
    {"aws_source_region", "source_region", &STSClaims::SourceRegion},
    {"aws_account", "aws_account", &STSClaims::AwsAccount},
    {"aws_ec2_source_instance_arn", "ec2_source_instance_arn", &STSClaims::Ec2SourceInstanceArn},
    {"aws_ec2_instance_source_vpc", "ec2_instance_source_vpc", &STSClaims::Ec2InstanceSourceVpc},
    {"aws_ec2_instance_source_private_ipv4", "ec2_instance_source_private_ipv4",
     &STSClaims::Ec2InstanceSourcePrivateIpv4},
    {"aws_ec2_role_delivery", "ec2_role_delivery", &STSClaims::Ec2RoleDelivery},
};

}  // namespace

json Claims::ClaimsMap(std::string_view) const {
  json out = json::object();
  for (const auto& c : kFlatClaims) out[c.Flat] = STS.*c.field;
  return out;
}

bool HasValidClaims(const json& claims) {
  if (!claims.is_object()) return false;
  auto sts = claims.find(kSTSClaimNamespace);
  if (sts == claims.end() || !sts->is_object() || sts->empty()) return false;
  // One of the two is enough: an object with only a non-empty "aws_account" passes.
  return auth::oidc::machine::HasAnyNonEmptyString(*sts, {"principal_id", "aws_account"});
}

json NormalizeClaims(const json& claims) {
  if (!claims.is_object() || claims.empty()) return json::object();
  // The iterator below points into claims and not into this copy, so adding keys to the copy
  // cannot invalidate it.
  json out = claims;
  auto sts = claims.find(kSTSClaimNamespace);
  if (sts == claims.end() || !sts->is_object()) return out;
  // The test goes by presence, not by value: an "aws_account" already there as "" stays empty even
  // when the nested one has a text. Unlike in ClaimsMap, a missing nested value adds no key.
  for (const auto& c : kFlatClaims)
    if (!out.contains(c.Flat) && auth::oidc::machine::HasNonEmptyString(*sts, c.Nested)) out[c.Flat] = (*sts)[c.Nested];
  return out;
}

std::shared_ptr<auth::PrincipalSource> NewPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper) {
  return std::make_shared<auth::oidc::machine::PlatformPrincipalSource>("aws", &auth::oidc::machine::PlatformClaimsOf<Claims>,
                                                             std::move(role_mapper));
}

}  // namespace brinmor::auth::oidc::machine::aws
