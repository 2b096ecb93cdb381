#pragma once

// The claims of an AWS web identity token (issued by STS to AWS compute), and the "aws" principal
// source.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/mapper.h"
#include "auth/principal.h"
#include "platform/base/result.h"
#include "platform/jose/jwt.h"
#include "platform/record/record.h"

namespace brinmor::auth::oidc::machine::aws {

// The member under which STS puts its claims.
inline constexpr std::string_view kSTSClaimNamespace = "https://sts.amazonaws.com/";

struct STSClaims {
  std::string Ec2InstanceSourceVpc;  // "ec2_instance_source_vpc": the VPC of the instance the role serves
  std::string Ec2RoleDelivery;       // "ec2_role_delivery": the instance metadata service version, e.g. "2.0"
  std::string OrgID;                 // "org_id": the AWS Organizations identifier; empty outside one
  std::string AwsAccount;            // "aws_account": the account identifier
  std::vector<std::string> OuPath;   // "ou_path": the organisational-unit path of the account
  std::string OriginalSessionExp;  // a time stamp, as STS writes it
  std::string SourceRegion;          // "source_region": the region the token was asked in
  std::string Ec2SourceInstanceArn;  // "ec2_source_instance_arn": the instance the role serves
  std::string PrincipalID;           // "principal_id": the ARN of the role that asked for the token
  std::string Ec2InstanceSourcePrivateIpv4;  // "ec2_instance_source_private_ipv4"

  static const platform::record::Record<STSClaims>& Fields();
};

struct CustomClaims {
  STSClaims STS;  // the object under kSTSClaimNamespace

  static const platform::record::Record<CustomClaims>& Fields();
};

// What a validator configured with the type "aws" makes of a token it accepts.
struct Claims final : platform::jose::CustomClaims, auth::oidc::machine::aws::CustomClaims {
  Result<std::string> JSON() const override;
  Status Decode(std::string_view json_text);
  // The eight flat claims (aws_principal_id, aws_org_id, aws_source_region, aws_account,
  // aws_ec2_source_instance_arn, aws_ec2_instance_source_vpc, aws_ec2_instance_source_private_ipv4,
  // aws_ec2_role_delivery), empty ones included; no "username".
  platform::jose::ClaimsMap ClaimsMap(std::string_view subject) const;
};

// Whether a plain claims map has the shape of an STS token: a non-empty STS object with a
// non-empty "principal_id" or "aws_account". The principal source does not go by shape.
bool HasValidClaims(const platform::jose::ClaimsMap& claims);

// A copy with the flat claims added from the STS object where they are not set already and the
// nested value is a non-empty text; an empty object for an absent or empty map.
platform::jose::ClaimsMap NormalizeClaims(const platform::jose::ClaimsMap& claims);

// "aws": the subject of a token that a validator of type "aws" accepted.
std::shared_ptr<auth::PrincipalSource> NewPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper = nullptr);

}  // namespace brinmor::auth::oidc::machine::aws
