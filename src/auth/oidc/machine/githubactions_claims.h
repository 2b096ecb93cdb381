#pragma once

// The claims of a GitHub Actions job's identity token, and the "githubactions" principal source.

#include <memory>
#include <string>
#include <string_view>

#include "auth/mapper.h"
#include "auth/principal.h"
#include "platform/base/result.h"
#include "platform/jose/jwt.h"
#include "platform/record/record.h"

namespace brinmor::auth::oidc::machine::githubactions {

struct CustomClaims {
  std::string Actor;
  std::string ActorID;
  std::string BaseRef;
  std::string Environment;
  std::string EventName;
  std::string HeadRef;
  std::string JobWorkflowRef;
  std::string Ref;
  std::string RefType;
  std::string Repository;
  std::string RepositoryID;
  std::string RepositoryOwner;
  std::string RepositoryOwnerID;
  std::string RunAttempt;
  std::string RunID;
  std::string RunNumber;
  std::string RunnerEnvironment;
  std::string SHA;
  std::string Workflow;
  std::string WorkflowRef;
  std::string WorkflowSHA;

  static const platform::record::Record<CustomClaims>& Fields();
};

// What a validator configured with the type "githubactions" makes of a token it accepts.
struct Claims final : platform::jose::CustomClaims, auth::oidc::machine::githubactions::CustomClaims {
  Result<std::string> JSON() const override;
  Status Decode(std::string_view json_text);
  // "username" (the actor, when not empty; not the subject), then every claim under its JSON name.
  platform::jose::ClaimsMap ClaimsMap(std::string_view subject) const;
};

// Whether a plain claims map has the shape of a GitHub Actions token: "repository" and one of the
// workflow or run claims as non-empty texts. The principal source does not go by shape.
bool HasValidClaims(const platform::jose::ClaimsMap& claims);

// "githubactions": the subject of a token that a validator of type "githubactions" accepted.
std::shared_ptr<auth::PrincipalSource> NewPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper = nullptr);

}  // namespace brinmor::auth::oidc::machine::githubactions
