/*
 * Checks how a service entry is merged over the defaults and how external-port texts resolve.
 * Defaults supplies one fully populated set of shared settings, and the merge tests lay entries
 * over it that leave keys out, set them to false or empty, or set a single authoriser. One test
 * starts from YAML through FromYaml, so that the difference between an absent list and an empty
 * one is checked from the text onwards. The port cases need a host whose service database knows
 * https and smtp.
 */
#include "server/http/tunnel_endpoint_service_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/record/decode.h"
#include "platform/record/yaml.h"

namespace brinmor::server::http::tunnel_endpoint {
namespace BRINMOR_UNITY_ID {

server::authz::ReservedTagPrefix Prefix(std::string p) {
  server::authz::ReservedTagPrefix r;
  r.Prefix = std::move(p);
  return r;
}

// Reduces a policy to its prefix strings in their stored order, so a comparison checks the order
// of the merge as well as its content.
std::vector<std::string> Prefixes(const server::authz::TagPolicyConfig& policy) {
  std::vector<std::string> out;
  for (const auto& p : policy.ReservedPrefixes) out.push_back(p.Prefix);
  return out;
}

// Gives each shared setting a value that differs from its unset state, so a key the merge forgets
// shows up as a failure. The limits also differ from the built-in ones: 600 s against 1 h, 30 s
// against 60 s, 50 against 1000.
BaseServiceConfig Defaults() {
  BaseServiceConfig d;
  d.DefaultDomain = "tunnels.example.com";
  d.JWTValidators = std::vector<auth::oidc::ValidatorConfig>(1);
  d.JWTValidators->front().URL = "https://issuer.example.com";
  d.EnableProxyProtocol = true;
  d.AllowUnauthenticated = true;
  d.ClaimRoleMappings = std::vector<auth::oidc::ClaimRoleMappingConfig>(1);
  d.ClaimRoleMappings->front().Role = "deployer";
  d.AuthoriserConfig.Inline.emplace();
  d.AuthoriserConfig.Inline->PrivilegeMap["alice"].HasCustomDomain = true;
  d.TagPolicy.ReservedPrefixes = {Prefix("team:")};
  d.ConnectionIdleTimeout = 600 * Second;
  d.ConnectionHalfCloseTimeout = 30 * Second;
  d.MaxConnectionsPerTunnel = 50;
  return d;
}

// The entry sets nothing but its type, so the shared values checked below can only have come from
// Defaults. The last check makes sure the merge keeps the entry's own key.
TEST(MergeServiceConfigTest, UnsetKeysTakeTheDefaults) {
  ServiceConfig s;
  s.ServiceType = "https";
  ServiceConfig m = MergeServiceConfig(s, Defaults());
  // Comparing an optional with a plain value also proves that it is set, since an empty optional
  // equals no value.
  EXPECT_EQ(m.DefaultDomain, "tunnels.example.com");
  // ASSERT stops the test here, because reading the list through an empty optional or calling
  // front on an empty vector would be undefined.
  ASSERT_TRUE(m.JWTValidators.has_value());
  ASSERT_EQ(m.JWTValidators->size(), 1u);
  EXPECT_EQ(m.JWTValidators->front().URL, "https://issuer.example.com");
  EXPECT_EQ(m.EnableProxyProtocol, true);
  EXPECT_EQ(m.AllowUnauthenticated, true);
  ASSERT_TRUE(m.ClaimRoleMappings.has_value());
  ASSERT_EQ(m.ClaimRoleMappings->size(), 1u);
  EXPECT_EQ(m.ClaimRoleMappings->front().Role, "deployer");
  ASSERT_TRUE(m.AuthoriserConfig.Inline.has_value());
  EXPECT_TRUE(m.AuthoriserConfig.Inline->PrivilegeMap.at("alice").HasCustomDomain);
  EXPECT_EQ(Prefixes(m.TagPolicy), std::vector<std::string>{"team:"});
  EXPECT_EQ(m.ConnectionIdleTimeout, 600 * Second);
  EXPECT_EQ(m.ConnectionHalfCloseTimeout, 30 * Second);
  EXPECT_EQ(m.MaxConnectionsPerTunnel, 50);
  EXPECT_EQ(m.ServiceType, "https");
}

// Each optional here holds a value that is easily mistaken for unset: an empty string, an empty
// list, false or zero. A merge that tested the value instead of its presence would bring back the
// defaults, for example 50 connections in place of 0.
TEST(MergeServiceConfigTest, KeysTheServiceSetsWinEvenWhenFalseOrEmpty) {
  ServiceConfig s;
  s.DefaultDomain = "";
  s.JWTValidators = std::vector<auth::oidc::ValidatorConfig>{};
  s.EnableProxyProtocol = false;
  s.AllowUnauthenticated = false;
  // No rules of its own: the defaults' rules would grant roles this service withholds.
  s.ClaimRoleMappings = std::vector<auth::oidc::ClaimRoleMappingConfig>{};
  // Only the allow-all switch: the authorisation record replaces the defaults' as a whole.
  s.AuthoriserConfig.DefaultAllowAll = true;
  // Two prefixes, given out of alphabetical order, show that the merge keeps the entry's own order
  // after the defaults' "team:" and does not sort.
  s.TagPolicy.ReservedPrefixes = {Prefix("ops:"), Prefix("env:")};
  s.ConnectionIdleTimeout = Duration();
  // A negative duration means no limit and has to survive the merge unchanged, not be replaced by
  // the defaults' 30 s.
  s.ConnectionHalfCloseTimeout = -Second;
  s.MaxConnectionsPerTunnel = 0;
  ServiceConfig m = MergeServiceConfig(s, Defaults());
  EXPECT_EQ(m.DefaultDomain, "");
  ASSERT_TRUE(m.JWTValidators.has_value());
  EXPECT_TRUE(m.JWTValidators->empty());
  EXPECT_EQ(m.EnableProxyProtocol, false);
  EXPECT_EQ(m.AllowUnauthenticated, false);
  ASSERT_TRUE(m.ClaimRoleMappings.has_value());
  EXPECT_TRUE(m.ClaimRoleMappings->empty());
  EXPECT_FALSE(m.AuthoriserConfig.Inline.has_value());
  EXPECT_TRUE(m.AuthoriserConfig.DefaultAllowAll);
  EXPECT_EQ(m.ConnectionIdleTimeout, Duration());
  EXPECT_EQ(m.ConnectionHalfCloseTimeout, -Second);
  EXPECT_EQ(m.MaxConnectionsPerTunnel, 0);
  // Reservations are combined, the defaults' first.
  EXPECT_EQ(Prefixes(m.TagPolicy), (std::vector<std::string>{"team:", "ops:", "env:"}));
}

// Parses and decodes in one step. A failure is recorded against the running test, but the function
// still returns a T, possibly default or partly filled, so callers go on to their own checks.
template <typename T>
T FromYaml(const std::string& yaml) {
  T out;
  auto parsed = platform::record::ParseYaml(yaml);
  EXPECT_TRUE(parsed.has_value()) << yaml;
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // this return keeps a failed parse from being dereferenced below.
  if (!parsed) return out;
  Status decoded = platform::record::DecodeStrict(*parsed, out);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return out;
}

// As the file says it: a list written empty is the service's own choice (no validators, no role
// rules), one left out takes the defaults'.
TEST(MergeServiceConfigTest, AListWrittenEmptyInTheFileIsNotTakenFromTheDefaults) {
  // The star is quoted because a bare one starts an alias in YAML. Each list holds one element, so
  // a merged size of 1 means inherited and 0 means the entry's empty list was kept.
  const auto defaults = FromYaml<BaseServiceConfig>(
      "claim-role-mappings: [{role: deployer, claims: {sub: '*'}}]\n"
      "jwt-validators: [{issuer: 'https://issuer.example.com'}]\n");
  struct Case {
    const char* Name;
    std::string Service;
    size_t Rules, Validators;
  };
  // The last case mixes the two: the rules stay empty while the validators are inherited, which
  // shows that each list is decided by itself.
  const Case cases[] = {
      {"both left out", "service-type: tls\n", 1, 1},
      {"both written empty", "service-type: tls\nclaim-role-mappings: []\njwt-validators: []\n", 0, 0},
      {"only the rules written empty", "service-type: tls\nclaim-role-mappings: []\n", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ServiceConfig m = MergeServiceConfig(FromYaml<ServiceConfig>(c.Service), defaults);
    ASSERT_TRUE(m.ClaimRoleMappings.has_value());
    ASSERT_TRUE(m.JWTValidators.has_value());
    EXPECT_EQ(m.ClaimRoleMappings->size(), c.Rules);
    EXPECT_EQ(m.JWTValidators->size(), c.Validators);
  }
}

// Defaults carries an Inline authoriser. When the entry sets only GroupInline or Dynamic, an
// Inline in the result would mean that the defaults had replaced or been mixed into the entry's
// record.
TEST(MergeServiceConfigTest, EachAuthoriserAloneCountsAsSet) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    ServiceConfig s;
    // The emplaced record is left empty on purpose: its presence alone must count as set, whatever
    // it contains.
    if (which == 0) s.AuthoriserConfig.Inline.emplace();
    if (which == 1) s.AuthoriserConfig.GroupInline.emplace();
    if (which == 2) s.AuthoriserConfig.Dynamic.emplace();
    ServiceConfig m = MergeServiceConfig(s, Defaults());
    EXPECT_EQ(m.AuthoriserConfig.Inline.has_value(), which == 0);
    EXPECT_EQ(m.AuthoriserConfig.GroupInline.has_value(), which == 1);
    EXPECT_EQ(m.AuthoriserConfig.Dynamic.has_value(), which == 2);
  }
}

TEST(ResolveExternalPortTest, Cases) {
  struct Case {
    const char* Text;
    int Want;        // when no error
    const char* Err; // else
  };
  // The rows cover both edges of the range, a sign of either kind, a number too large for 64 bits
  // and names. "65536" parses and fails the range check, while "44x" is not all digits and so
  // fails as an unknown service name, with a different message.
  const Case cases[] = {
      {"", 0, nullptr},
      {"0", 0, nullptr},
      {"443", 443, nullptr},
      {"+80", 80, nullptr},
      {"65535", 65535, nullptr},
      {"65536", 0, "65536 is not a valid port"},
      {"-1", 0, "-1 is not a valid port"},
      {"99999999999999999999", 0, "99999999999999999999 is not a valid port"},
      {"https", 443, nullptr},
      {"smtp", 25, nullptr},
      {"no-such-service", 0, "\"no-such-service\" is neither a port number nor a service name this host knows"},
      {"44x", 0, "\"44x\" is neither a port number nor a service name this host knows"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same assertions.
    SCOPED_TRACE(c.Text);
    Result<int> r = ResolveExternalPort(c.Text);
    // A null Err marks a row that must succeed. In the other rows Want is unused and the exact
    // message is compared, which also tells which of the two failure paths was taken.
    if (c.Err == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.Want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().Message(), c.Err);
    }
  }
}

}  // namespace
}  // namespace brinmor::server::http::tunnel_endpoint
