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
  std::string Actor;              // "actor": the login that started the run
  std::string ActorID;            // "actor_id", numeric, as text
  std::string BaseRef;            // "base_ref": a pull request's target branch; empty otherwise
  std::string Environment;        // "environment": the deployment environment of the job; empty: none
  std::string EventName;          // "event_name": what started the workflow, e.g. "push"
  std::string HeadRef;            // "head_ref": a pull request's source branch; empty otherwise
  std::string JobWorkflowRef;     // "job_workflow_ref": "owner/repo/path@ref" of the workflow the job runs
  std::string Ref;                // "ref": e.g. "refs/heads/main"
  std::string RefType;            // "ref_type": "branch" or "tag"
  std::string Repository;         // "repository": "owner/name"
  std::string RepositoryID;       // "repository_id", numeric, as text
  std::string RepositoryOwner;    // "repository_owner"
  std::string RepositoryOwnerID;  // "repository_owner_id", numeric, as text
  std::string RunAttempt;         // "run_attempt": 1 for the first, as text
  std::string RunID;              // "run_id", as text
  std::string RunNumber;          // "run_number": the run's ordinal in its workflow, as text
  std::string RunnerEnvironment;  // "runner_environment": "github-hosted" or "self-hosted"
  std::string SHA;                // "sha": the commit that started the run
  std::string Workflow;           // "workflow": the workflow's display name
  std::string WorkflowRef;        // "workflow_ref": "owner/repo/path@ref" of the calling workflow
  std::string WorkflowSHA;        // "workflow_sha": the commit of the workflow file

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
