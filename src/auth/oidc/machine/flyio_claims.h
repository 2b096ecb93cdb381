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
  std::string AppID;           // "app_id"
  std::string AppName;         // "app_name"
  std::string Image;           // "image": the image reference the machine runs
  std::string ImageDigest;     // "image_digest"
  std::string MachineID;       // "machine_id"
  std::string MachineName;     // "machine_name"
  std::string MachineVersion;  // "machine_version": the machine's configuration version
  std::string OrgID;           // "org_id"
  std::string OrgName;         // "org_name"
  std::string Region;          // "region": the machine's region code, e.g. "ams"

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
