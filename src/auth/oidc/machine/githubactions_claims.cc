/*
 * Maps the GitHub Actions claims between JSON text, a C++ struct and a flat claims map. One field
 * table ties the struct's members to their claim names, and encoding and decoding both go through
 * it by way of the record library. The user name in the claims map is the actor, not the token's
 * subject. HasValidClaims looks at a plain map and needs no decoded Claims.
 */
#include "auth/oidc/machine/githubactions_claims.h"

#include <nlohmann/json.hpp>

#include "auth/oidc/machine/oidcutil.h"
#include "platform/record/json.h"

namespace brinmor::auth::oidc::machine::githubactions {

namespace record = platform::record;
using json = nlohmann::ordered_json;

const record::Record<CustomClaims>& CustomClaims::Fields() {
  // A function-local static: it is built once, on the first call, and callers share the reference.
  // A claim added to the struct needs a line here too, or it is left out of both encoding and
  // decoding.
  static const auto fields =
      record::Record<CustomClaims>()
          .Field(BRINMOR_FIELD(Actor), "actor").Json("actor")
          .Field(BRINMOR_FIELD(ActorID), "actor_id").Json("actor_id")
          .Field(BRINMOR_FIELD(BaseRef), "base_ref").Json("base_ref")
          .Field(BRINMOR_FIELD(Environment), "environment").Json("environment")
          .Field(BRINMOR_FIELD(EventName), "event_name").Json("event_name")
          .Field(BRINMOR_FIELD(HeadRef), "head_ref").Json("head_ref")
          .Field(BRINMOR_FIELD(JobWorkflowRef), "job_workflow_ref").Json("job_workflow_ref")
          .Field(BRINMOR_FIELD(Ref), "ref").Json("ref")
          .Field(BRINMOR_FIELD(RefType), "ref_type").Json("ref_type")
          .Field(BRINMOR_FIELD(Repository), "repository").Json("repository")
          .Field(BRINMOR_FIELD(RepositoryID), "repository_id").Json("repository_id")
          .Field(BRINMOR_FIELD(RepositoryOwner), "repository_owner").Json("repository_owner")
          .Field(BRINMOR_FIELD(RepositoryOwnerID), "repository_owner_id").Json("repository_owner_id")
          .Field(BRINMOR_FIELD(RunAttempt), "run_attempt").Json("run_attempt")
          .Field(BRINMOR_FIELD(RunID), "run_id").Json("run_id")
          .Field(BRINMOR_FIELD(RunNumber), "run_number").Json("run_number")
          .Field(BRINMOR_FIELD(RunnerEnvironment), "runner_environment").Json("runner_environment")
          .Field(BRINMOR_FIELD(SHA), "sha").Json("sha")
          .Field(BRINMOR_FIELD(Workflow), "workflow").Json("workflow")
          .Field(BRINMOR_FIELD(WorkflowRef), "workflow_ref").Json("workflow_ref")
          .Field(BRINMOR_FIELD(WorkflowSHA), "workflow_sha").Json("workflow_sha");
  return fields;
}

Result<std::string> Claims::JSON() const {
  // The qualified name is needed because Claims has two bases called CustomClaims; this one holds
  // the claim fields.
  return record::ToJsonText(static_cast<const auth::oidc::machine::githubactions::CustomClaims&>(*this));
}

Status Claims::Decode(std::string_view json_text) {
  return record::FromJsonText(json_text, static_cast<auth::oidc::machine::githubactions::CustomClaims&>(*this));
}

// The subject is accepted but unused. With the actor "dev1" the map starts with "username":"dev1"
// and also has "actor":"dev1"; with an empty actor there is no "username".
json Claims::ClaimsMap(std::string_view) const {
  json out = json::object();
  if (!Actor.empty()) out["username"] = Actor;
  // Kept in a named variable because items() only refers to the object, which must live through
  // the loop.
  const json fields = record::ToJson(static_cast<const auth::oidc::machine::githubactions::CustomClaims&>(*this));
  for (auto& [k, v] : fields.items()) out[k] = v;
  return out;
}

// {"repository":"o/r","run_id":"42"} passes, while {"repository":"o/r","ref":"refs/heads/main"}
// does not, since "ref" is not among the accepted claims.
bool HasValidClaims(const json& claims) {
  return auth::oidc::machine::HasNonEmptyString(claims, "repository") &&
         auth::oidc::machine::HasAnyNonEmptyString(claims, {"job_workflow_ref", "workflow_ref", "run_id", "run_number",
                                                 "runner_environment", "workflow_sha"});
}

std::shared_ptr<auth::PrincipalSource> NewPrincipalSource(std::shared_ptr<const auth::Mapper> role_mapper) {
  return std::make_shared<auth::oidc::machine::PlatformPrincipalSource>("githubactions", &auth::oidc::machine::PlatformClaimsOf<Claims>, std::move(role_mapper));
}

}  // namespace brinmor::auth::oidc::machine::githubactions
