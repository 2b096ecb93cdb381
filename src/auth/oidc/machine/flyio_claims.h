#pragma once

// The claims of a Fly.io machine's identity token, and the "flyio" principal source.

#include <memory>
#include <string>
#include <string_view>

#include "auth/mapper.h"
#include "auth/principal.h"
#include "platform/base/result.h"
#include "platform/jose/jwt.h"
#include "platform/record/record.h"

namespace brinmor::auth::oidc::machine::flyio {

struct CustomClaims {
  std::string AppID;
  std::string AppName;
  std::string Image;
  std::string ImageDigest;
  std::string MachineID;
  std::string MachineName;
  std::string MachineVersion;
  std::string OrgID;
  std::string OrgName;
  std::string Region;

  static const platform::record::Record<CustomClaims>& Fields();
};

// What a validator configured with the type "flyio" makes of a token it accepts.
struct Claims final : platform::jose::CustomClaims, auth::oidc::machine::flyio::CustomClaims {
  Result<std::string> JSON() const override;
  // From a payload (a JSON object text).
  Status Decode(std::string_view json_text);
  // "username" (the subject, when not empty), then every claim under its JSON name.
  platform::jose::ClaimsMap ClaimsMap(std::string_view subject) const;
};

// Whether a plain claims map has the shape of a Fly.io token: "app_id" and one of the machine or
// image claims as non-empty texts. The principal source does not go by shape.
bool HasValidClaims(const platform::jose::ClaimsMap& claims);

// "flyio": the subject of a token that a validator of type "flyio" accepted.
std::shared_ptr<auth::PrincipalSource> NewPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper = nullptr);

}  // namespace brinmor::auth::oidc::machine::flyio
