/*
 * Pins the rules that turn a tunnel request into a tunnel record or a refusal, together with the
 * label and domain checks beside them. In the table of reverse requests each case edits a fresh
 * body, which is then judged for the principal alice with privileges from Priv and the fixed
 * record from Base. Randomness, the lookup of route holders and the log go in through the options,
 * so a case can script the drawn words, say who holds a domain and count log lines. Refusals are
 * compared by full text and status, so the wording, and which check answers first, are part of
 * what is tested.
 */
#include "server/http/request_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/diceware/testing/draws.h"
#include "platform/log/testing/capture_writer.h"
#include "server/http/tunnel_request_error.h"

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
using server::http::ReverseRequestBody;
using server::authz::PrivilegeConfig;

// A privilege set from a comma-separated list of privilege names.
PrivilegeConfig Priv(std::string_view names) {
  PrivilegeConfig p;
  // This is a plain substring search, so the commas only help the reader. It works because no
  // privilege name here occurs inside another: "custom_subdomain" does not contain
  // "custom_domain". A new name that contains an old one would switch on both.
  auto has = [&](std::string_view n) { return names.find(n) != std::string_view::npos; };
  p.HasCustomDomain = has("custom_domain");
  p.HasCustomSubdomain = has("custom_subdomain");
  p.EnableDynamicSubdomain = has("dynamic_subdomain");
  p.HasNetworkACL = has("network_acl");
  p.EnableForwardTunnels = has("forward_tunnels");
  return p;
}

// The fields known before the rules run. Apart from the principal they are fixed, because later
// checks compare the finished record with these same values, such as "req-1", "conn-1" and "tls".
server::tunnels::BaseTunnelInfo Base(std::string principal) {
  server::tunnels::BaseTunnelInfo base;
  base.RequestID = "req-1";
  base.Type = "tcp";
  base.Principal = std::move(principal);
  base.ConnectionID = "conn-1";
  base.ServiceType = tunnel::model::ServiceKind("tls");
  base.Tags = {"a"};
  return base;
}

constexpr const char* kAlice = "2bd806c97f0e00af";  // SHA-256 of "alice", first 16 digits

TEST(RequestRulesTest, AuthorizeTags) {
  // One prefix with two independent ways in: holding the role "ops" or being the principal "bob".
  // The cases below satisfy one, the other or neither.
  const std::vector<server::authz::ReservedTagPrefix> prefixes = {
      {.Prefix = "team:", .Roles = {"ops"}, .Principals = {"bob"}},
  };
  struct Case {
    std::string Name;
    std::vector<server::authz::ReservedTagPrefix> Prefixes;
    std::string Principal;
    std::vector<std::string> Roles;
    std::vector<std::string> Tags;
    std::string Want;  // empty: allowed
  };
  // Prefixes match without regard to letter case, yet the refusal repeats the tag as it was sent:
  // "TEAM:b" falls under "team:" and is reported as "TEAM:b". "free" is left out of the message
  // because no prefix covers it. "teams" passes since the colon is part of the prefix.
  std::vector<Case> cases = {
      {"no reserved prefixes", {}, "alice", {}, {"team:a"}, ""},
      {"two denied tags in request order", prefixes, "alice", {"dev"}, {"team:a", "free", "TEAM:b"},
       "HTTP 403: principal alice is not authorized to use reserved tags: team:a, TEAM:b"},
      {"one denied tag", prefixes, "alice", {}, {"team:x"},
       "HTTP 403: principal alice is not authorized to use reserved tags: team:x"},
      {"granted by role", prefixes, "alice", {"ops"}, {"team:a"}, ""},
      {"granted by principal", prefixes, "bob", {}, {"team:a"}, ""},
      {"unreserved tags", prefixes, "alice", {}, {"teams", "x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Status s = AuthorizeTags(c.Prefixes, c.Principal, c.Roles, c.Tags);
    if (c.Want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on
      // an allowed result.
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      continue;
    }
    // ASSERT rather than EXPECT: the lines after it read error(), which needs a failed result. It
    // leaves the whole test, so the remaining cases do not run after such a failure.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.Want);
    EXPECT_EQ(TunnelRequestErrorStatus(s.error()), 403);
  }
}

TEST(RequestRulesTest, ReverseRequests) {
  // The base domain of alice, 2bd806c97f0e00af.tunnel.example. Some cases capture it by reference,
  // so it has to live as long as the table.
  const std::string kBase = std::string(kAlice) + ".tunnel.example";
  struct Case {
    std::string Name;
    PrivilegeConfig Privileges;
    std::function<void(ReverseRequestBody&)> change;
    std::string WantError;  // the full text; empty: granted
    // A message that starts with "HTTP 403:" or "HTTP 400:" goes with that status. The generator's
    // failure has no such prefix and is expected to map to 500.
    int Status = 0;          // of the refusal; 500 for a failure without one
    std::string Subdomain = {};
    // The full list in order: first one name for each requested endpoint, then the custom domains
    // in their normalised form.
    std::vector<std::string> EndpointDomains = {};
    std::vector<std::string> CustomDomains = {};
    std::string DefaultDomain = "tunnel.example";
    // Maps a domain to the principals whose tunnels hold it. One foreign name is enough for a
    // refusal: {"alice", "bob"} is refused to alice, while {"alice"} alone is granted. An empty
    // map means that no lookup is installed at all.
    std::map<std::string, std::vector<std::string>> Holders = {};
    // The word indexes the generator will draw. 0 gives "abacus" and 7775 gives "zoom", hence
    // "abacus-zoom". An empty list makes the first draw fail with "entropy exhausted".
    std::vector<uint32_t> Draws = {0, 7775};
  };
  std::vector<Case> cases = {
      {"no privileges: the hashed principal",
       Priv(""),
       [](ReverseRequestBody& b) { b.Endpoints = {"@", "app"}; },
       "", 0, kAlice, {kBase, "app." + kBase}},
      {"subdomain without custom_subdomain, even with dynamic_subdomain",
       Priv("dynamic_subdomain"),
       [](ReverseRequestBody& b) {
         // Both ways of choosing a name are requested, but only the generated one is permitted.
         // The request is refused instead of quietly falling back to a generated name.
         b.Subdomain = "blue";
         b.UseDynamicSubdomain = true;
       },
       "HTTP 403: principal alice is not authorized to use custom subdomains", 403},
      {"an own subdomain wins over a generated one",
       Priv("custom_subdomain,dynamic_subdomain"),
       [](ReverseRequestBody& b) {
         // The privileges and the default draws would also allow "abacus-zoom", so getting "blue"
         // shows that the explicit name takes precedence.
         b.Subdomain = "blue";
         b.UseDynamicSubdomain = true;
         b.Endpoints = {"@"};
       },
       "", 0, "blue", {"blue.tunnel.example"}},
      {"a generated subdomain",
       Priv("dynamic_subdomain"),
       [](ReverseRequestBody& b) {
         b.UseDynamicSubdomain = true;
         b.Endpoints = {"@"};
       },
       "", 0, "abacus-zoom", {"abacus-zoom.tunnel.example"}},
      {"asking for a generated one without the privilege",
       Priv("custom_subdomain"),
       [](ReverseRequestBody& b) { b.UseDynamicSubdomain = true; },
       "", 0, kAlice},
      {"the generator fails: the server's fault",
       Priv("dynamic_subdomain"),
       [](ReverseRequestBody& b) { b.UseDynamicSubdomain = true; },
       "failed to generate a dynamic subdomain: failed to draw a word: entropy exhausted", 500, "", {}, {},
       "tunnel.example", {}, {}},
      {"a subdomain IDNA refuses",
       Priv("custom_subdomain"),
       [](ReverseRequestBody& b) { b.Subdomain = "ab--cd"; },
       "HTTP 400: invalid subdomain for principal alice: invalid subdomain: ab--cd", 400},
      // Every principal's own subdomain is the hash of its name: asking for another's would serve
      // names below that principal's base domain, whether or not its tunnels are up.
      {"another principal's own subdomain",
       Priv("custom_subdomain"),
       [](ReverseRequestBody& b) {
         // Sixteen hex digits, the form of a hashed principal, and not alice's own hash. That is
         // enough for a refusal: no lookup is installed in this case, so the answer cannot depend
         // on live tunnels.
         b.Subdomain = "81b637d8fcd2c6da";
         b.Endpoints = {"evil"};
       },
       "HTTP 403: principal alice is not authorized to use subdomain \"81b637d8fcd2c6da\": it is another principal's",
       403},
      {"its own, asked for by name",
       Priv("custom_subdomain"),
       [](ReverseRequestBody& b) {
         // It has the same sixteen-digit form but equals alice's own hash, so the check has to
         // compare the value and not just refuse the form.
         b.Subdomain = kAlice;
         b.Endpoints = {"@"};
       },
       "", 0, kAlice, {kBase}},
      {"as long, but not of that form",
       Priv("custom_subdomain"),
       [](ReverseRequestBody& b) {
         // Sixteen characters, but "s", "h", "o" and "p" are not hex digits, so it cannot be
         // mistaken for a hashed principal.
         b.Subdomain = "shop0123456789ab";
         b.Endpoints = {"@"};
       },
       "", 0, "shop0123456789ab", {"shop0123456789ab.tunnel.example"}},
      {"custom domains without the privilege, before any conflict test",
       Priv(""),
       [](ReverseRequestBody& b) { b.CustomDomains = {"tunnel.example"}; },
       "HTTP 403: principal alice is not authorized to use custom domains", 403},
      {"custom domain equal to the default domain",
       Priv("custom_domain"),
       [](ReverseRequestBody& b) { b.CustomDomains = {"ok.example.org", "tunnel.example"}; },
       "HTTP 400: custom domain \"tunnel.example\" must not equal or be an ancestor of \"tunnel.example\"", 400},
      {"equal but for letter case",
       Priv("custom_domain"),
       [](ReverseRequestBody& b) { b.CustomDomains = {"Tunnel.EXAMPLE"}; },
       "HTTP 400: custom domain \"Tunnel.EXAMPLE\" must not equal or be an ancestor of \"tunnel.example\"", 400},
      {"equal but for a trailing dot",
       Priv("custom_domain"),
       [](ReverseRequestBody& b) { b.CustomDomains = {"tunnel.example."}; },
       "HTTP 400: custom domain \"tunnel.example.\" must not equal or be an ancestor of \"tunnel.example\"", 400},
      {"a parent of the default domain",
       Priv("custom_domain"),
       [](ReverseRequestBody& b) { b.CustomDomains = {"example"}; },
       "HTTP 400: custom domain \"example\" must not equal or be an ancestor of \"tunnel.example\"", 400},
      {"below the default domain but outside the principal's own",
       Priv("custom_domain"),
       [](ReverseRequestBody& b) { b.CustomDomains = {"81b637d8fcd2c6da.tunnel.example"}; },
       "HTTP 403: principal alice may use custom domain \"81b637d8fcd2c6da.tunnel.example\" under "
       "\"tunnel.example\" only under its own domain \"" + kBase + "\"",
       403},
      {"below the principal's own base domain",
       Priv("custom_domain"),
       [&](ReverseRequestBody& b) { b.CustomDomains = {"Shop." + kBase}; },
       "", 0, kAlice, {"shop." + kBase}, {"shop." + kBase}},
      {"custom domains lower-cased, after the endpoints",
       Priv("custom_domain"),
       [](ReverseRequestBody& b) {
         // "@" stands for the base domain itself, and other endpoints are put in front of it, dots
         // included: "a.b" becomes "a.b." plus the base. The repeated "@" yields the base domain
         // twice, so duplicates are kept.
         b.Endpoints = {"@", "a.b", "@"};
         b.CustomDomains = {"Shop.Example.ORG", "x.example.org"};
       },
       "", 0, kAlice, {kBase, "a.b." + kBase, kBase, "shop.example.org", "x.example.org"},
       {"shop.example.org", "x.example.org"}},
      {"a trailing dot is dropped: a server name never carries one",
       Priv("custom_domain"),
       [&](ReverseRequestBody& b) {
         // The last name is below alice's own base domain and ends in a dot. It has to be
         // lower-cased and lose the dot to come out as "own." plus the base, and it must still
         // count as being under the default domain's permitted part.
         b.Endpoints = {"@"};
         b.CustomDomains = {"Shop.Example.ORG.", "x.example.org", "Own." + kBase + "."};
       },
       "", 0, kAlice, {kBase, "shop.example.org", "x.example.org", "own." + kBase},
       {"shop.example.org", "x.example.org", "own." + kBase}},
      {"allow_by_default alone needs no privilege",
       Priv(""),
       [](ReverseRequestBody& b) { b.NetworkACL.AllowByDefault = true; },
       "", 0, kAlice},
      {"a deny entry needs network_acl",
       Priv("custom_subdomain,custom_domain,dynamic_subdomain"),
       [](ReverseRequestBody& b) { b.NetworkACL.DeniedNets = {"10.0.0.0/8"}; },
       "HTTP 403: principal alice is not authorized to use network ACLs", 403},
      {"an allow entry needs network_acl",
       Priv(""),
       [](ReverseRequestBody& b) { b.NetworkACL.AllowedNets = {"10.0.0.0/8"}; },
       "HTTP 403: principal alice is not authorized to use network ACLs", 403},
      {"network lists with the privilege",
       Priv("network_acl"),
       [](ReverseRequestBody& b) { b.NetworkACL.DeniedNets = {"10.0.0.0/8"}; },
       "", 0, kAlice},
      {"the first refusal wins",
       Priv(""),
       [](ReverseRequestBody& b) {
         // Three things that need a privilege are requested and none is granted. The subdomain is
         // expected to be the one reported, which fixes its place ahead of the custom domains and
         // the network lists.
         b.Subdomain = "blue";
         b.CustomDomains = {"x.org"};
         b.NetworkACL.DeniedNets = {"10.0.0.0/8"};
       },
       "HTTP 403: principal alice is not authorized to use custom subdomains", 403},
      {"no default domain: nothing conflicts",
       Priv("custom_domain"),
       [](ReverseRequestBody& b) {
         // With an empty default domain the base domain is the hash followed by a bare dot, as the
         // expected endpoint shows. "example", refused earlier as a parent of "tunnel.example", is
         // granted here because there is nothing left to be a parent of.
         b.Endpoints = {"@"};
         b.CustomDomains = {"example"};
       },
       "", 0, kAlice, {std::string(kAlice) + ".", "example"}, {"example"}, ""},
      {"a name another principal's live tunnel holds",
       Priv(""),
       [](ReverseRequestBody& b) { b.Endpoints = {"@", "app"}; },
       "HTTP 403: endpoint domain \"app." + kBase + "\" is in use by another principal", 403, "", {}, {},
       "tunnel.example", {{"app." + kBase, {"alice", "bob"}}}},
      {"a name the same principal holds (a reconnect)",
       Priv(""),
       [](ReverseRequestBody& b) { b.Endpoints = {"app"}; },
       "", 0, kAlice, {"app." + kBase}, {}, "tunnel.example", {{"app." + kBase, {"alice"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new body for each case, so one case's edits cannot leak into the next.
    ReverseRequestBody body;
    body.Base.Type = "tcp";
    c.change(body);
    auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
    // RouteHolders stays null unless the case names holders, so the other cases also check that
    // the rules work without a lookup.
    ReverseRuleOptions options{.RouteHolders = nullptr, .Random = platform::diceware::testing::Draws(c.Draws), .Logger = log::Logger(logs)};
    std::vector<std::string> asked;
    if (!c.Holders.empty()) {
      // The lambda refers to asked and to the current case, both of which outlive the single call
      // below. It notes each domain before answering, and a domain missing from the map has no
      // holders.
      options.RouteHolders = [&](std::string_view domain) {
        asked.emplace_back(domain);
        // The map's default comparator takes only std::string keys, so the view is copied into one
        // for the search.
        auto it = c.Holders.find(std::string(domain));
        return it == c.Holders.end() ? std::vector<std::string>{} : it->second;
      };
    }
    auto got = TunnelInfoFromReverseRequestBody(Base("alice"), c.Privileges, c.DefaultDomain, 8443, body, options);
    if (!c.WantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.WantError);
      EXPECT_EQ(TunnelRequestErrorStatus(got.error()), c.Status);
      // Only the server's own failure is logged here; refusals are the endpoint's to log.
      EXPECT_EQ(logs->Lines().size(), c.Status == 500 ? 1u : 0u);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Subdomain, c.Subdomain);
    // Derived from the two parts rather than listed per case: "blue" and "tunnel.example" give
    // "blue.tunnel.example".
    EXPECT_EQ(got->BaseDomain, c.Subdomain + "." + c.DefaultDomain);
    EXPECT_EQ(got->EndpointDomains, c.EndpointDomains);
    EXPECT_EQ(got->CustomDomains, c.CustomDomains);
    // The record keeps the endpoints as they were requested, "@" included. The expanded names
    // appear only in EndpointDomains.
    EXPECT_EQ(got->Endpoints, body.Endpoints);
    EXPECT_EQ(got->DirectionType, "reverse");
    EXPECT_EQ(got->Principal, "alice");
    EXPECT_EQ(got->RequestID, "req-1");
    EXPECT_EQ(got->TrafficPort, 8443);
    // The table sends type "tcp" in the body, for which this list stays empty. The next test
    // covers a type that fills it.
    EXPECT_TRUE(got->PrincipalOnlyDomains.empty());
    if (!c.Holders.empty()) {
      // One lookup for each endpoint domain, in order and without extras. Only granted cases get
      // here; a refused one has already moved on to the next case.
      EXPECT_EQ(asked, c.EndpointDomains);
    }
  }
}

TEST(RequestRulesTest, ReverseRecordCopiesTheRequest) {
  ReverseRequestBody body;
  // The record from Base still says "tcp", so the body and the base disagree here on purpose. With
  // "coredns" in the body, the principal's base domain is expected in PrincipalOnlyDomains.
  body.Base.Type = "coredns";
  body.Endpoints = {"ns"};
  body.NetworkACL.AllowedNets = {"192.0.2.0/24"};
  body.NetworkACL.AllowByDefault = true;
  body.PublicIPAddresses = {"203.0.113.9"};
  // The options are left empty: no holder lookup, no scripted draws and no logger. A plain request
  // must be granted without them.
  auto got = TunnelInfoFromReverseRequestBody(Base("alice"), Priv("network_acl"), "tunnel.example", 53, body, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string base = std::string(kAlice) + ".tunnel.example";
  EXPECT_EQ(got->PrincipalOnlyDomains, (std::vector<std::string>{base}));
  EXPECT_EQ(got->NetworkACL.AllowedNets, body.NetworkACL.AllowedNets);
  EXPECT_TRUE(got->NetworkACL.AllowByDefault);
  EXPECT_EQ(got->PublicIPAddresses, body.PublicIPAddresses);
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"a"}));
  EXPECT_EQ(got->ConnectionID, "conn-1");
  EXPECT_EQ(got->ServiceType, "tls");
  EXPECT_EQ(got->TrafficPort, 53);
}

TEST(RequestRulesTest, DynamicSubdomainsUseTheCryptoSource) {
  ReverseRequestBody body;
  body.UseDynamicSubdomain = true;
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    // No Random is given, so the names come from the built-in source instead of scripted draws.
    auto got = TunnelInfoFromReverseRequestBody(Base("alice"), Priv("dynamic_subdomain"), "t.example", 443, body, {});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The hyphen between the words tells a generated name from the fallback, since a hashed
    // principal consists of hex digits only.
    EXPECT_NE(got->Subdomain.find('-'), std::string::npos) << got->Subdomain;
    seen.insert(got->Subdomain);
  }
  // Repeats are possible in principle but very unlikely. Two words drawn evenly from 7776 give
  // about 60 million names, and 20 names form 190 pairs, so a clash comes up roughly three times
  // in a million runs.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RequestRulesTest, ForwardRequests) {
  common::acl::NetworkACLConfig acl{.AllowedNets = {"10.0.0.0/8"}, .DeniedNets = {"10.9.0.0/16"}, .AllowByDefault = true};
  // Other privileges do not stand in for forward_tunnels: this set holds two of them and is still
  // refused.
  auto refused = TunnelInfoFromForwardRequestBody(Base("alice"), Priv("custom_domain,network_acl"), acl);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "HTTP 403: principal alice is not authorized to create forward tunnels: forward tunnels not enabled");
  EXPECT_EQ(TunnelRequestErrorStatus(refused.error()), 403);

  // Here the network lists are accepted without network_acl, unlike in a reverse request, where a
  // single allow or deny entry needs that privilege.
  auto granted = TunnelInfoFromForwardRequestBody(Base("alice"), Priv("forward_tunnels"), acl);
  ASSERT_TRUE(granted.has_value()) << granted.error().Message();
  EXPECT_EQ(granted->DirectionType, "forward");
  EXPECT_EQ(granted->Principal, "alice");
  EXPECT_EQ(granted->NetworkACL.AllowedNets, acl.AllowedNets);
  EXPECT_EQ(granted->NetworkACL.DeniedNets, acl.DeniedNets);
  EXPECT_TRUE(granted->NetworkACL.AllowByDefault);
  EXPECT_TRUE(granted->Targets.empty());
}

TEST(RequestRulesTest, DomainLabels) {
  struct Case {
    std::string Label;
    bool Valid;
  };
  // A label has 1 to 63 characters, so 63 passes and 64 fails. Capitals are refused, not folded,
  // and so a caller has to lower-case a name first. Hyphens in the third and fourth places are
  // accepted only behind "xn", and then the rest must decode to permitted characters.
  std::vector<Case> cases = {
      {"a", true},
      {"0", true},
      {"blue-2", true},
      {"abacus-zoom", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"Blue", false},
      {"a_b", false},
      {"a.b", false},
      {"ab--cd", false},        // hyphens in the third and fourth places
      {"xn--bcher-kva", true},  // a well-formed A-label
      {"xn--abc", false},       // decodes to a character the label rules refuse
      {"xn--zz--", false},      // not Punycode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(IsValidDomainLabel(c.Label), c.Valid);
  }
}

TEST(RequestRulesTest, ReservedDomainConflicts) {
  struct Case {
    std::string Domain;
    std::string Reserved;
    bool Conflicts;
  };
  // The test has a direction: a name conflicts when it equals the reserved domain or is a parent
  // of it, not when it lies below. Letter case and a trailing dot on either side make no
  // difference. An empty reserved domain conflicts with nothing.
  std::vector<Case> cases = {
      {"tunnel.example", "tunnel.example", true},
      {"TUNNEL.example", "tunnel.Example", true},
      {"tunnel.example.", "tunnel.example", true},
      {"tunnel.example", "tunnel.example.", true},
      {"example", "tunnel.example", true},
      {"Example.", "tunnel.example", true},
      {"a.tunnel.example", "tunnel.example", false},
      {"nnel.example", "tunnel.example", false},  // a suffix, but not at a label boundary
      {"other.example", "tunnel.example", false},
      {"example", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Domain + " / " + c.Reserved);
    EXPECT_EQ(ConflictsWithReservedDomain(c.Domain, c.Reserved), c.Conflicts);
  }
  // The same value that the reverse cases expect as subdomain when none is chosen, which ties the
  // constant to the function.
  EXPECT_EQ(NormalisePrincipalToSubdomain("alice"), kAlice);
  EXPECT_EQ(NormalisePrincipalToSubdomain(""), "e3b0c44298fc1c14");
}

}  // namespace
}  // namespace brinmor::server::http
