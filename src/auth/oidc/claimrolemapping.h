#pragma once

// Roles granted by configured rules over the claims of callers that a given source recognises,
// and the principal extractor built from them.
//
//   claim-role-mappings:
//     - source: githubactions
//       claims: {repository: acme/deploy, ref: refs/heads/main}
//       role: deployer

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/mapper.h"
#include "auth/principal.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"

namespace brinmor::auth::oidc {

struct ClaimRoleMappingConfig {
  // flyio, githubactions, aws, oidc or jwt; empty: all five.
  std::string Source;
  // Claim name to wanted text ("*": any non-empty value); every entry must match.
  std::map<std::string, std::string> Claims;
  std::string Role;
  // Logs this rule's evaluation, claim values included.
  bool Debug = false;

  static const platform::record::Record<ClaimRoleMappingConfig>& Fields();
};

struct ExtractorConfig {
  // When true every caller is the principal "unauthenticated" and no rule is built.
  std::optional<bool> AllowUnauthenticated;
  // Absent: a service takes the defaults' rules; present, even empty: its own.
  std::optional<std::vector<ClaimRoleMappingConfig>> ClaimRoleMappings;

  static const platform::record::Record<ExtractorConfig>& Fields();
};

// The sources that take rules, in the order the default extractor asks them.
inline constexpr std::array<std::string_view, 5> kRoleMappedSources = {"flyio", "githubactions", "aws", "oidc",
                                                                       "jwt"};

using MapperPtr = std::shared_ptr<const auth::Mapper>;

// One role mapper (or none) per role-mapped source.
struct ExtractorSettings {
  // For the sources "flyio", "githubactions", "aws", "oidc" and "jwt"; null: no rule applies, and
  // that source's principals carry no roles.
  MapperPtr FlyIO;
  MapperPtr GitHubActions;
  MapperPtr AWS;
  MapperPtr OIDC;
  MapperPtr JWT;
};

// The rules of each role-mapped source (those naming it or no source), logged as they are built.
ExtractorSettings BuildExtractorConfig(const std::vector<ClaimRoleMappingConfig>& rules,
                                       const platform::log::Logger& logger);

// An extractor asking flyio, githubactions, aws, oidc, jwt (each with its mapper) and github.
std::unique_ptr<PrincipalExtractor> NewDefaultPrincipalExtractorWithConfig(const ExtractorSettings& settings);

// Allow-all when AllowUnauthenticated is true; else the default extractor over the rules.
std::unique_ptr<PrincipalExtractor> BuildPrincipalExtractor(const ExtractorConfig& config,
                                                            const platform::log::Logger& logger);

}  // namespace brinmor::auth::oidc
