/*
 * Checks the helpers that turn configuration into settings, without starting a listener or making
 * a tunnel host. Small builders make service entries, and tables of cases run them through the
 * account settings, the host settings and the mount paths. The middleware builder is checked for
 * its empty, absent and failing inputs.
 */
#include "server/control_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::server {
namespace BRINMOR_UNITY_ID {

auth::oidc::ValidatorConfig Validator(std::string url) {
  auth::oidc::ValidatorConfig v;
  v.URL = std::move(url);
  return v;
}

// With no validators the optional list stays unset instead of being set to an empty one, and a
// blank URL likewise leaves the authoriser unset. Giving validators also turns off unauthenticated
// access.
ServiceConfig Service(std::string type, std::vector<std::string> validators, std::string dynamic_url = "") {
  ServiceConfig s;
  s.ServiceType = std::move(type);
  if (!validators.empty()) {
    s.JWTValidators.emplace();
    for (auto& v : validators) s.JWTValidators->push_back(Validator(v));
    s.AllowUnauthenticated = false;
  }
  if (!dynamic_url.empty()) {
    s.AuthoriserConfig.Dynamic.emplace();
    s.AuthoriserConfig.Dynamic->URL = dynamic_url;
  }
  return s;
}

// Reduces the validators to their URLs, in order, so that results can be compared as plain
// strings. An unset list and an empty one both give an empty result.
std::vector<std::string> URLs(const BaseServiceConfig& c) {
  std::vector<std::string> out;
  if (c.JWTValidators)
    for (const auto& v : *c.JWTValidators) out.push_back(v.URL);
  return out;
}

// Validators and authoriser are expected separately, because each is picked by its own rule.
TEST(AccountResourceConfigTest, DefaultsThenTheFirstServiceThatHasThem) {
  struct Case {
    std::string Name;
    BaseServiceConfig Defaults;
    std::vector<ServiceConfig> Services;
    std::vector<std::string> WantValidators;
    std::string WantDynamic;
  };
  BaseServiceConfig with_validators;
  with_validators.JWTValidators = std::vector<auth::oidc::ValidatorConfig>{Validator("https://defaults")};
  BaseServiceConfig with_dynamic;
  with_dynamic.AuthoriserConfig.Dynamic.emplace();
  with_dynamic.AuthoriserConfig.Dynamic->URL = "https://accounts.defaults";
  // In the third case both rules act at once: the validators come from the first service, which
  // has no authoriser, and the authoriser comes from the second, which has no validators. The
  // third service offers another authoriser and must lose to the earlier one.
  std::vector<Case> cases = {
      {"the first service with validators gives them",
       {},
       {Service("tls", {}), Service("https", {"https://one"}), Service("imap", {"https://two"})},
       {"https://one"},
       ""},
      {"the defaults win", with_validators, {Service("https", {"https://one"})}, {"https://defaults"}, ""},
      {"the first dynamic authoriser, independently of the validators",
       {},
       {Service("tls", {"https://one"}), Service("https", {}, "https://accounts.two"),
        Service("imap", {}, "https://accounts.three")},
       {"https://one"},
       "https://accounts.two"},
      {"a dynamic authoriser in the defaults wins", with_dynamic, {Service("tls", {}, "https://accounts.one")}, {},
       "https://accounts.defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    BaseServiceConfig got = AccountResourceConfig(c.Defaults, c.Services);
    EXPECT_EQ(URLs(got), c.WantValidators);
    // A missing authoriser is compared as a blank URL, so the cases that expect none need no
    // separate check.
    EXPECT_EQ(got.AuthoriserConfig.Dynamic ? got.AuthoriserConfig.Dynamic->URL : "", c.WantDynamic);
  }
}

// Runs a table of valid entries first, then one entry with a bad port.
TEST(TunnelHostConfigTest, EffectiveEntryAndHostSettings) {
  struct Case {
    std::string Name;
    std::string type, visibility, direction, name_given, port;
    std::optional<bool> Proxy;
    bool WantProxy;
    std::string want_name, want_direction, want_visibility;
    int64_t WantPort;
  };
  // The PROXY cases differ in visibility and type: true on private https ends as false, on public
  // https as true, and on private socks5 as true. The socks5 case leaves its visibility blank, so
  // it also shows that the filled value "private" is the one used. The ports cover a blank,
  // numbers and the name "https", which must give 443.
  std::vector<Case> cases = {
      {"defaults filled", "https", "", "", "", "", std::nullopt, false, "https", "reverse", "private", 0},
      {"PROXY on a private https service is not read", "https", "private", "", "web", "443", true, false, "web",
       "reverse", "private", 443},
      {"PROXY on a public service is read", "https", "public", "", "", "https", true, true, "https", "reverse",
       "public", 443},
      {"PROXY on a private socks5 service is read", "socks5", "", "forward", "", "1080", true, true, "socks5",
       "forward", "private", 1080},
      {"PROXY false stays off", "https", "public", "", "", "", false, false, "https", "reverse", "public", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServiceConfig entry;
    entry.ServiceType = c.type;
    entry.VisibilityType = c.visibility;
    entry.DirectionType = c.direction;
    entry.Name = c.name_given;
    entry.ExternalPort = c.port;
    entry.EnableProxyProtocol = c.Proxy;
    entry.ListenAddress = "127.0.0.1:0";
    ServiceConfig effective;
    server::tunnels::TunnelHostConfig host;
    // The Brinmor section is default-made, so blank fields of the entry are filled by the
    // function's own fallbacks and not by configured defaults.
    Status filled = TunnelHostConfig(entry, BrinmorConfig{}, effective, host);
    ASSERT_TRUE(filled.has_value()) << filled.error().Message();
    EXPECT_EQ(host.EnableProxyProtocol, c.WantProxy);
    EXPECT_EQ(effective.Name, c.want_name);
    EXPECT_EQ(effective.DirectionType, c.want_direction);
    // The direction is checked on the host as well as on the entry, since the function writes it
    // to both.
    EXPECT_EQ(host.DirectionType.String(), c.want_direction);
    EXPECT_EQ(host.VisibilityType.String(), c.want_visibility);
    EXPECT_EQ(host.ExternalPort, c.WantPort);
    EXPECT_EQ(host.ListenAddress, "127.0.0.1:0");
  }
  ServiceConfig bad;
  bad.ServiceType = "tls";
  bad.Name = "edge";
  bad.ExternalPort = "no-such-service-name";
  ServiceConfig effective;
  server::tunnels::TunnelHostConfig host;
  Status filled = TunnelHostConfig(bad, BrinmorConfig{}, effective, host);
  ASSERT_FALSE(filled.has_value());
  // Only the start of the message is compared; the text after the colon comes from the port
  // resolver.
  EXPECT_TRUE(filled.error().Message().starts_with("invalid external port \"no-such-service-name\" for service \"edge\": "))
      << filled.error().Message();
  // The entry must be usable even after the failure, because Register puts this name in its own
  // error.
  EXPECT_EQ(effective.Name, "edge");
}

TEST(ControlServerTest, MountPaths) {
  struct Case {
    std::string name, want;
  };
  // Dashes, dots and underscores must pass unchanged, while the slash becomes %2F so that the name
  // remains a single segment.
  std::vector<Case> cases = {
      {"https", "/brinmor/https"},
      {"edge-1.a_b", "/brinmor/edge-1.a_b"},
      {"a/b", "/brinmor/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BrinmorMountPath(c.name), c.want);
  }
}

// Having no validators is a success with an empty middleware, so each such case needs two checks:
// that the result holds a value, and that the value is false.
TEST(ControlServerTest, JWTMiddlewareOnlyWithValidators) {
  auto none = BuildJWTMiddleware(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  auto empty = BuildJWTMiddleware(std::vector<auth::oidc::ValidatorConfig>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(*empty);
  // A list with one unusable entry must give an error, not the empty middleware that stands for no
  // validation.
  auth::oidc::ValidatorConfig broken;  // no issuer, no URL
  auto failed = BuildJWTMiddleware(std::vector<auth::oidc::ValidatorConfig>{broken});
  EXPECT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace brinmor::server
