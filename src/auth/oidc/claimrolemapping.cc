/*
 * Turns the configured claim rules into one role mapper per principal source and builds the
 * principal extractor from them. BuildPrincipalExtractor is the way in: BuildExtractorConfig sorts
 * the rules by source, BuildMapper makes each source's mapper, and
 * NewDefaultPrincipalExtractorWithConfig hands them to the sources. A source with no rules gets a
 * null mapper. If a rule of a source asks for debugging, that source gets a mapper that logs its
 * evaluation; otherwise it gets the plain one from auth::New. Both kinds rely on
 * auth::MatchesValue, so debugging does not change which roles are granted.
 */
#include "auth/oidc/claimrolemapping.h"

#include <nlohmann/json.hpp>

#include "auth/oidc/machine/aws_claims.h"
#include "auth/oidc/machine/flyio_claims.h"
#include "auth/oidc/machine/githubactions_claims.h"
#include "auth/oidc/principal_source.h"
#include "auth/sources.h"
#include "platform/base/format.h"

namespace brinmor::auth::oidc {

namespace record = platform::record;
namespace log = platform::log;
using json = nlohmann::ordered_json;

// The table is built on the first call and shared afterwards; initialization of a function's
// static is thread-safe in C++.
const record::Record<ClaimRoleMappingConfig>& ClaimRoleMappingConfig::Fields() {
  static const auto fields =
      record::Record<ClaimRoleMappingConfig>()
          .Field(BRINMOR_FIELD(Source), "source").Doc("flyio, githubactions, aws, oidc or jwt; empty: all five")
          .Field(BRINMOR_FIELD(Claims), "claims").Doc("claim name to wanted text (* for any); all must match")
          .Field(BRINMOR_FIELD(Role), "role").Doc("the role granted when the rule matches")
          .Field(BRINMOR_FIELD(Debug), "debug").Doc("log this rule's evaluation, claim values included");
  return fields;
}

const record::Record<ExtractorConfig>& ExtractorConfig::Fields() {
  static const auto fields =
      record::Record<ExtractorConfig>()
          .Field(BRINMOR_FIELD(AllowUnauthenticated), "allow-unauthenticated")
          .Doc("every caller becomes the principal \"unauthenticated\"; no rule is used")
          .Field(BRINMOR_FIELD(ClaimRoleMappings), "claim-role-mappings").Doc("rules granting roles by claims");
  return fields;
}

namespace {

json ToJson(const std::map<std::string, std::string>& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// What a claim's value looked like when it did not match.
std::string DescribeMismatch(const json& claims, const std::string& name, const std::string& want) {
  // A claims value that is not an object is treated as having no claims, so it reads as
  // "<missing>".
  auto it = claims.is_object() ? claims.find(name) : claims.end();
  if (it == claims.end()) return "<missing>";
  if (it->is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < it->size(); ++i) {
      if (i) out += ' ';
      const auto& e = (*it)[i];
      out += e.is_string() ? e.get<std::string>() : e.dump();
    }
    return out + "]";
  }
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // A text fails "*" only when it is empty, so there is nothing to print but a marker.
    if (want == "*") return "<empty>";
    return text;
  }
  return Sprintf("<type:%s>", std::string(it->type_name()));
}

// Grants what the plain mapper would, and logs the evaluation at debug level.
class DebugAwareMapper final : public auth::Mapper {
 public:
  // Takes its rules, source and logger by value, so the mapper does not depend on the caller's
  // objects living on.
  DebugAwareMapper(std::vector<ClaimRoleMappingConfig> mappings, std::string source, log::Logger logger)
      : mappings_(std::move(mappings)), source_(std::move(source)), logger_(std::move(logger)) {}

  std::vector<std::string> MapRoles(const json& claims) const override {
    logger_.Debug()
        .Str("source", source_)
        .Int("rule_count", static_cast<int64_t>(mappings_.size()))
        .Msg("claim-role-mapping: evaluating claims");
    std::vector<std::string> roles;
    for (const auto& m : mappings_) {
      // Points at the key of the first claim that fails, in the map's sorted order, and stays null
      // if all pass. A rule without claims never enters the loop and so grants its role. The
      // pointer stays good because the rules do not change during the call.
      const std::string* failed = nullptr;
      for (const auto& [name, want] : m.Claims) {
        auto it = claims.is_object() ? claims.find(name) : claims.end();
        if (it == claims.end() || !auth::MatchesValue(*it, want)) {
          failed = &name;
          break;
        }
      }
      if (!failed) {
        roles.push_back(m.Role);
        // The start and end lines are logged for the whole source, but a rule's own line, with the
        // caller's claim values, appears only if that rule has Debug set.
        if (m.Debug)
          logger_.Debug()
              .Str("source", source_)
              .Str("role", m.Role)
              .Any("required_claims", ToJson(m.Claims))
              .Any("claims", claims)
              .Msg("claim-role-mapping: rule matched, role granted");
      } else if (m.Debug) {
        const std::string& want = m.Claims.at(*failed);
        logger_.Debug()
            .Str("source", source_)
            .Str("role", m.Role)
            .Any("required_claims", ToJson(m.Claims))
            .Any("claims", claims)
            .Str("failed_claim", *failed)
            .Str("want", want)
            .Str("got", DescribeMismatch(claims, *failed, want))
            .Msg("claim-role-mapping: rule did not match");
      }
    }
    logger_.Debug().Str("source", source_).Strs("roles_granted", roles).Msg("claim-role-mapping: evaluation complete");
    return roles;
  }

 private:
  std::vector<ClaimRoleMappingConfig> mappings_;
  std::string source_;
  log::Logger logger_;
};

// Expects rules already narrowed to one source. One rule with Debug set is enough to choose the
// logging mapper for all of them.
MapperPtr BuildMapper(std::vector<ClaimRoleMappingConfig> rules, std::string_view source, const log::Logger& logger) {
  if (rules.empty()) return nullptr;
  bool debug = false;
  for (const auto& r : rules) {
    // A rule that applies to several sources is warned about once for each, since this runs per
    // source.
    if (r.Claims.empty())
      logger.Warn()
          .Str("source", source)
          .Str("role", r.Role)
          .Msg("claim-role-mapping: rule has no claim predicates — it will match every principal; review your "
               "configuration");
    debug = debug || r.Debug;
  }
  if (debug) return std::make_shared<DebugAwareMapper>(std::move(rules), std::string(source), logger);
  std::vector<auth::ClaimRoleMapping> plain;
  // Moving out of the rules is fine here, as this function owns the vector and does not read it
  // again.
  for (auto& r : rules) plain.push_back({std::move(r.Claims), std::move(r.Role)});
  return auth::New(std::move(plain));
}

}  // namespace

ExtractorSettings BuildExtractorConfig(const std::vector<ClaimRoleMappingConfig>& rules, const log::Logger& logger) {
  std::array<MapperPtr, kRoleMappedSources.size()> mappers;
  for (size_t i = 0; i < kRoleMappedSources.size(); ++i) {
    const std::string_view source = kRoleMappedSources[i];
    std::vector<ClaimRoleMappingConfig> kept;  // copies: later changes to the configuration stay out
    bool debug = false;
    // An empty source applies everywhere: with one such rule and one for "aws", the aws mapper
    // gets both and the other sources get one each.
    for (const auto& r : rules)
      if (r.Source.empty() || r.Source == source) {
        kept.push_back(r);
        debug = debug || r.Debug;
      }
    if (!kept.empty()) {
      // Logged before kept is moved into BuildMapper below, after which its size would no longer
      // be meaningful.
      logger.Info()
          .Str("source", source)
          .Int("rule_count", static_cast<int64_t>(kept.size()))
          .Bool("debug_logging", debug)
          .Msg("claim-role-mapping: configured");
      if (debug)
        logger.Warn()
            .Str("source", source)
            .Msg("claim-role-mapping: debug logging enabled — claim values will be logged; do not enable in "
                 "production");
    }
    mappers[i] = BuildMapper(std::move(kept), source, logger);
  }
  // The mappers are placed by position, so the order of kRoleMappedSources must agree with the
  // order of the fields of ExtractorSettings. Changing one alone would give a source another
  // source's rules.
  return ExtractorSettings{mappers[0], mappers[1], mappers[2], mappers[3], mappers[4]};
}

std::unique_ptr<PrincipalExtractor> NewDefaultPrincipalExtractorWithConfig(const ExtractorSettings& settings) {
  // GitHubPrincipalSource takes no mapper, so the claim rules do not reach it.
  return NewPrincipalExtractor({
      auth::oidc::machine::flyio::NewPrincipalSource(settings.FlyIO),
      auth::oidc::machine::githubactions::NewPrincipalSource(settings.GitHubActions),
      auth::oidc::machine::aws::NewPrincipalSource(settings.AWS),
      std::make_shared<oidc::OIDCPrincipalSource>(settings.OIDC),
      std::make_shared<JWTPrincipalSource>(settings.JWT),
      std::make_shared<GitHubPrincipalSource>(),
  });
}

std::unique_ptr<PrincipalExtractor> BuildPrincipalExtractor(const ExtractorConfig& config, const log::Logger& logger) {
  // Returns before the rules are looked at, so with this setting on they are neither checked nor
  // logged. An unset value counts as false.
  if (config.AllowUnauthenticated.value_or(false)) return NewAllowAllPrincipalExtractor();
  // A named empty list gives both branches of the conditional the same const vector type, so the
  // configured rules are passed by reference without a copy.
  const std::vector<ClaimRoleMappingConfig> none;
  return NewDefaultPrincipalExtractorWithConfig(
      BuildExtractorConfig(config.ClaimRoleMappings ? *config.ClaimRoleMappings : none, logger));
}

}  // namespace brinmor::auth::oidc
