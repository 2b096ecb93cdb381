/*
 * Checks how tunnel entries take values from defaults, mostly by decoding short YAML sections,
 * resolving them and looking at the same entries afterwards. FullDefaults supplies a recognisable
 * value for each setting, so an expected value tells which layer it came from. Further tests cover
 * isolation between entries that inherit the same defaults, merging of the DNS block, result
 * order, repeated resolution, and the layering of one set of defaults over another. Tests read
 * results through the section they decoded, which works because resolution changes the entries in
 * place.
 */
#include "agent/types/tunnel_config_defaults.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/types/traffic_config.h"
#include "platform/log/logger.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/yaml.h"

namespace brinmor::agent::types {
namespace BRINMOR_UNITY_ID {

namespace record = platform::record;
using common::acl::NetworkACLConfig;
using common::tlsconfig::ClientConfig;
using common::tlsconfig::ServerConfig;
using agent::types::ForwardConfig;
using agent::types::ReverseConfig;
using Strings = std::vector<std::string>;

// Defaults that set every value; each sub-record is recognisable by one field.
TunnelConfigDefaults FullDefaults() {
  // Each call builds new sub-records, so a test that writes into its defaults cannot disturb
  // another test or a second call.
  TunnelConfigDefaults d;
  d.Endpoint = "https://default.example.test";
  d.Subdomain = "dflt";
  d.TLSClient = std::make_shared<ClientConfig>();
  d.TLSClient->RootCAFile = "/default/ca.pem";
  d.TLSServer = std::make_shared<ServerConfig>();
  d.TLSServer->ServerName = "default.local";
  d.NetworkACL = std::make_shared<NetworkACLConfig>();
  d.NetworkACL->AllowedNets = {"10.0.0.0/8"};
  return d;
}

// Decodes a traffic section strictly, so a mistyped key in a test's YAML fails that test instead
// of being dropped.
TrafficConfig DecodeTraffic(std::string_view yaml) {
  Result<nlohmann::ordered_json> doc = record::ParseYaml(yaml);
  EXPECT_TRUE(doc.has_value());
  TrafficConfig t;
  // If parsing failed, a JSON null is decoded instead, so the helper still returns a section. It
  // uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  Status s = record::DecodeStrict(doc.value_or(nullptr), t);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return t;
}

// Whether the ACL that the entry's setting builds admits a loopback client.
bool AdmitsLoopback(const agent::types::BaseTunnelConfig& tunnel) {
  // Builds the ACL from the entry's resolved setting and asks it about a real address, so the
  // tests see the effect of the setting and not just its fields.
  Result<common::acl::NetworkACL> acl = common::acl::NewNetworkACL(tunnel.NetworkACL());
  EXPECT_TRUE(acl.has_value());
  if (!acl) return false;
  return acl->AuthoriseFromString("127.0.0.1:4000").has_value();
}

TEST(ResolveReverseTunnelsTest, AnEntryTakesWhatItLacksAndKeepsWhatItGives) {
  struct Expected {
    std::string Endpoint, Subdomain, RootCa, ServerName;  // the resolved settings
    Strings Allowed;
  };
  struct Case {
    const char* Name;
    const char* Yaml;
    Expected Want;
  };
  // The cases range from an entry that gives nothing to one that gives empty sub-records. In the
  // last, the root CA, server name and allowed nets must stay empty, which shows that presence
  // alone blocks the default.
  const Case cases[] = {
      {"gives nothing: everything from the defaults", "tunnels: [{name: web, type: tcp}]",
       {"https://default.example.test", "dflt", "/default/ca.pem", "default.local", {"10.0.0.0/8"}}},
      {"gives endpoint and subdomain",
       "tunnels: [{name: web, type: tcp, endpoint: 'https://own.example.test', subdomain: own}]",
       {"https://own.example.test", "own", "/default/ca.pem", "default.local", {"10.0.0.0/8"}}},
      {"gives every sub-record",
       "tunnels: [{name: web, type: tcp, tls-client: {root-ca-file: /own/ca.pem},"
       " tls-server: {server-name: own.local}, network-acl: {allow: [192.0.2.0/24]}}]",
       {"https://default.example.test", "dflt", "/own/ca.pem", "own.local", {"192.0.2.0/24"}}},
      {"gives empty sub-records: they are settings",
       "tunnels: [{name: web, type: tcp, tls-client: {}, tls-server: {}, network-acl: {}}]",
       {"https://default.example.test", "dflt", "", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TrafficConfig traffic = DecodeTraffic(c.Yaml);
    ASSERT_EQ(traffic.Tunnels.size(), 1u);
    // The defaults are a temporary that is gone after this statement; the entries keep their own
    // copies of its sub-records.
    std::vector<TunnelConfigPtr> out = ResolveReverseTunnels(FullDefaults(), traffic.Tunnels);
    ASSERT_EQ(out.size(), 1u);
    const ReverseConfig& t = *traffic.Tunnels[0];
    EXPECT_EQ(&out[0]->Base(), &t) << "the result is the entry itself";
    EXPECT_EQ(t.TunnelEndpoint, c.Want.Endpoint);
    EXPECT_EQ(t.Subdomain, c.Want.Subdomain);
    // The pointers are dereferenced below, so a missing sub-record has to end the test here.
    ASSERT_TRUE(t.TunnelTLSClient && t.TunnelTLSServer && t.TunnelNetworkACL);
    EXPECT_EQ(t.TunnelTLSClient->RootCAFile, c.Want.RootCa);
    EXPECT_EQ(t.TunnelTLSServer->ServerName, c.Want.ServerName);
    EXPECT_EQ(t.TunnelNetworkACL->AllowedNets, c.Want.Allowed);
  }
}

TEST(ResolveReverseTunnelsTest, AbsentDefaultsLeaveTheEntryAsItWas) {
  TrafficConfig traffic = DecodeTraffic("tunnels: [{name: web, type: tcp}]");
  // The result is dropped because the entries in the section are the ones filled. With no
  // defaults, empty text is assigned over empty text and null sub-records are not copied.
  ResolveReverseTunnels(TunnelConfigDefaults{}, traffic.Tunnels);
  const ReverseConfig& t = *traffic.Tunnels[0];
  EXPECT_EQ(t.TunnelEndpoint, "");
  EXPECT_EQ(t.Subdomain, "");
  EXPECT_FALSE(t.TunnelTLSClient);
  EXPECT_FALSE(t.TunnelTLSServer);
  EXPECT_FALSE(t.TunnelNetworkACL);
}

TEST(ResolveReverseTunnelsTest, AnExplicitEmptyACLStillDeniesUnderAnAllowAllDefault) {
  TunnelConfigDefaults defaults;
  defaults.NetworkACL = std::make_shared<NetworkACLConfig>();
  // With no nets listed, this flag alone admits the loopback client, so a refusal can only come
  // from an entry that kept its own ACL.
  defaults.NetworkACL->AllowByDefault = true;
  TrafficConfig traffic = DecodeTraffic(
      "tunnels: [{name: closed, type: tcp, network-acl: {}}, {name: open, type: tcp},"
      " {name: unset, type: tcp, network-acl: ~}]");
  // The first entry has a non-null, empty ACL and keeps it. The second has no key and the third a
  // YAML null; both decode to a null pointer and take a copy of the allow-all default.
  ResolveReverseTunnels(defaults, traffic.Tunnels);
  EXPECT_FALSE(AdmitsLoopback(*traffic.Tunnels[0])) << "present and empty denies every client";
  EXPECT_TRUE(AdmitsLoopback(*traffic.Tunnels[1])) << "absent takes the default";
  EXPECT_TRUE(AdmitsLoopback(*traffic.Tunnels[2])) << "null is absent";
}

TEST(ResolveForwardTunnelsTest, AForwardEntryTakesOnlyEndpointAndClientTLS) {
  TrafficConfig traffic = DecodeTraffic("forward-tunnels: [{name: out, listen-address: '127.0.0.1:0'}]");
  // The defaults do set a server TLS record and an ACL, so the null checks below show that a
  // forward entry passes them over, not that there was nothing to take.
  std::vector<TunnelConfigPtr> out = ResolveForwardTunnels(FullDefaults(), traffic.ForwardTunnels);
  ASSERT_EQ(out.size(), 1u);
  const ForwardConfig& f = *traffic.ForwardTunnels[0];
  EXPECT_EQ(&out[0]->Base(), &f);
  EXPECT_EQ(f.TunnelEndpoint, "https://default.example.test");
  ASSERT_TRUE(f.TunnelTLSClient);
  EXPECT_EQ(f.TunnelTLSClient->RootCAFile, "/default/ca.pem");
  EXPECT_FALSE(f.TunnelTLSServer);
  EXPECT_FALSE(f.TunnelNetworkACL);
  EXPECT_EQ(f.DNSConfig(), "");
}

TEST(ResolveTunnelTest, TouchesOnlyEndpointAndClientTLS) {
  ReverseConfig r;
  // Called directly on a reverse entry, the shared step leaves subdomain, server TLS and ACL
  // unset; ResolveReverse is what adds those.
  ResolveTunnel(FullDefaults(), r);
  EXPECT_EQ(r.TunnelEndpoint, "https://default.example.test");
  EXPECT_TRUE(r.TunnelTLSClient);
  EXPECT_EQ(r.Subdomain, "");
  EXPECT_FALSE(r.TunnelTLSServer);
  EXPECT_FALSE(r.TunnelNetworkACL);
}

// A running tunnel completes the ACME settings of its server TLS from its grant; with a shared
// default that grant would reach the defaults and every other tunnel that inherited them.
TEST(ResolveReverseTunnelsTest, ATunnelsGrantReachesNeitherTheDefaultsNorAnotherTunnel) {
  TunnelConfigDefaults defaults = FullDefaults();
  // Set on the default before resolving, so both entries inherit it in their copies and the grant
  // below has ACME settings to complete.
  defaults.TLSServer->ACME.Type = "tls-alpn-01";
  TrafficConfig traffic = DecodeTraffic("tunnels: [{name: a, type: tcp}, {name: b, type: tcp}]");
  ResolveReverseTunnels(defaults, traffic.Tunnels);
  tunnel::model::TunnelMetadata grant;
  grant.EndpointDomains = {"a.example.test"};
  grant.PrincipalEmail = "a@example.test";
  // Only the first entry gets the grant. The two writes after it change its client TLS and ACL
  // directly, so all three inherited sub-records are tested for sharing.
  traffic.Tunnels[0]->Update(grant, platform::log::Logger());
  traffic.Tunnels[0]->TunnelTLSClient->RootCAFile = "/changed";
  traffic.Tunnels[0]->TunnelNetworkACL->AllowedNets.push_back("0.0.0.0/0");

  // The grant's domain must show up on the first entry, or the empty lists expected next would
  // prove nothing.
  EXPECT_EQ(traffic.Tunnels[0]->TLSServerConfig().ACME.Domains, Strings{"a.example.test"});
  EXPECT_TRUE(traffic.Tunnels[1]->TLSServerConfig().ACME.Domains.empty());
  EXPECT_TRUE(defaults.TLSServer->ACME.Domains.empty());
  EXPECT_EQ(defaults.TLSServer->ACME.Email, "");
  EXPECT_EQ(traffic.Tunnels[1]->TunnelTLSClient->RootCAFile, "/default/ca.pem");
  // The net appended to the first entry's copy must not show here; a shared ACL would now list two
  // nets.
  EXPECT_EQ(defaults.NetworkACL->AllowedNets, Strings{"10.0.0.0/8"});
}

TEST(ResolveReverseTunnelsTest, TheDNSBlockIsMergedAsCompactJSONAndNothingElse) {
  struct Case {
    const char* Name;
    const char* Yaml;
    std::string Want;  // dns_config afterwards
  };
  // Only the first case holds a record and yields text. An empty block, empty lists and no block
  // at all must each leave dns_config empty.
  const Case cases[] = {
      {"one TXT record", "tunnels: [{name: m, type: tcp, dns: {txt: [{value: 'v=spf1 -all'}]}}]",
       R"({"txt":[{"value":"v=spf1 -all"}]})"},
      {"an empty block", "tunnels: [{name: m, type: tcp, dns: {}}]", ""},
      {"empty lists", "tunnels: [{name: m, type: tcp, dns: {mx: [], srv: []}}]", ""},
      {"no block", "tunnels: [{name: m, type: tcp}]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TrafficConfig traffic = DecodeTraffic(c.Yaml);
    ReverseConfig& t = *traffic.Tunnels[0];
    tunnel::model::TunnelMetadata before;
    // Metadata is put in place before resolving, so that a merge which replaced the whole record
    // would lose the principal and the domain.
    before.Principal = "alice";
    before.EndpointDomains = {"m.example.test"};
    t.MergeMetadata(before);
    ResolveReverseTunnels(TunnelConfigDefaults{}, traffic.Tunnels);
    const std::string text = t.DNSConfig();
    EXPECT_EQ(text, c.Want);
    tunnel::model::TunnelMetadata want = before;
    // The expected metadata is the earlier one with just the DNS text changed, so the comparison
    // catches a change to any other compared field.
    want.DNSConfig = text;
    EXPECT_EQ(t.Metadata(), want) << "the rest of the metadata stays as it was";
  }
}

TEST(LoadTunnelConfigsTest, ReverseEntriesFirstThenForwardEachInOrder) {
  // The forward list is written first in the YAML on purpose: the result order must come from the
  // loader, not from the document.
  TrafficConfig traffic = DecodeTraffic(
      "forward-tunnels: [{name: f1}, {name: f2}]\n"
      "tunnels: [{name: r1, type: tcp}, {name: r2, type: tcp}, {name: r3, type: tcp}]\n");
  std::vector<TunnelConfigPtr> out = LoadTunnelConfigs(FullDefaults(), traffic);
  Strings names;
  for (const TunnelConfigPtr& c : out) names.push_back(c->Base().Name());
  EXPECT_EQ(names, (Strings{"r1", "r2", "r3", "f1", "f2"}));
  // The holder of the section sees the filled values.
  EXPECT_EQ(traffic.Tunnels[2]->Subdomain, "dflt");
  // Checks the last entry of the list, so filling only the first would not pass.
  EXPECT_EQ(traffic.ForwardTunnels[1]->TunnelEndpoint, "https://default.example.test");

  EXPECT_TRUE(LoadTunnelConfigs(FullDefaults(), TrafficConfig{}).empty());
  // Each list has a null entry. The forward list holds nothing else and so adds nothing, leaving r
  // as the single result.
  TrafficConfig with_null = DecodeTraffic("tunnels: [~, {name: r, type: tcp}]\nforward-tunnels: [~]\n");
  std::vector<TunnelConfigPtr> skipped = LoadTunnelConfigs(FullDefaults(), with_null);
  ASSERT_EQ(skipped.size(), 1u) << "an entry written as null is no tunnel";
  EXPECT_EQ(skipped[0]->Base().Name(), "r");
}

TEST(LoadTunnelConfigsTest, ResolvingAgainChangesNothing) {
  TrafficConfig traffic = DecodeTraffic(
      "tunnels: [{name: r, type: tcp, dns: {txt: [{value: x}]}}]\nforward-tunnels: [{name: f}]\n");
  // This first pass fills the empty values; the later passes must find nothing left to fill.
  LoadTunnelConfigs(FullDefaults(), traffic);
  const std::string first = record::ToJsonText(traffic);
  // Kept beside the JSON text because the DNS merge writes to the entry's metadata rather than to
  // a default-filled setting, and it runs on each pass.
  const std::string dns = traffic.Tunnels[0]->DNSConfig();
  LoadTunnelConfigs(FullDefaults(), traffic);
  EXPECT_EQ(record::ToJsonText(traffic), first);
  // Other defaults now: every value is already present, so none is replaced.
  TunnelConfigDefaults other;
  other.Endpoint = "https://other.example.test";
  other.Subdomain = "other";
  // The three sub-records are empty but non-null, so replacing the entries' values with them would
  // show as lost settings.
  other.TLSClient = std::make_shared<ClientConfig>();
  other.TLSServer = std::make_shared<ServerConfig>();
  other.NetworkACL = std::make_shared<NetworkACLConfig>();
  LoadTunnelConfigs(other, traffic);
  // The entry still has the values of the first defaults, such as subdomain "dflt" and not
  // "other": once filled, an inherited value counts as the entry's own. Changed defaults therefore
  // do not reach entries that were already resolved.
  EXPECT_EQ(record::ToJsonText(traffic), first);
  EXPECT_EQ(traffic.Tunnels[0]->DNSConfig(), dns);
}

TEST(WithOverridesTest, SetValuesOfTheOverrideWinAndReferencesAreShared) {
  const TunnelConfigDefaults base = FullDefaults();
  auto acl = std::make_shared<NetworkACLConfig>();  // empty: deny all
  auto client = std::make_shared<ClientConfig>();
  auto server = std::make_shared<ServerConfig>();
  // The raw pointers are identities to compare with. They stay valid because base and the three
  // records above live until the test ends.
  struct Case {
    const char* Name;
    TunnelConfigDefaults Override;
    std::string endpoint, subdomain;
    const void *client, *server, *acl;
  };
  const Case cases[] = {
      {"empty override", {}, base.Endpoint, base.Subdomain, base.TLSClient.get(), base.TLSServer.get(),
       base.NetworkACL.get()},
      {"empty endpoint, set ACL", {.NetworkACL = acl}, base.Endpoint, base.Subdomain, base.TLSClient.get(),
       base.TLSServer.get(), acl.get()},
      {"texts only", {.Endpoint = "https://o.example.test", .Subdomain = "o"}, "https://o.example.test", "o",
       base.TLSClient.get(), base.TLSServer.get(), base.NetworkACL.get()},
      {"TLS only", {.TLSClient = client, .TLSServer = server}, base.Endpoint, base.Subdomain, client.get(),
       server.get(), base.NetworkACL.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Taken as text because the result shares its sub-records with base: a write through a shared
    // pointer would leave the pointers equal but alter this text.
    const std::string before = record::ToJsonText(base);
    TunnelConfigDefaults got = base.WithOverrides(c.Override);
    EXPECT_EQ(got.Endpoint, c.endpoint);
    EXPECT_EQ(got.Subdomain, c.subdomain);
    // Compares addresses, not contents, since a copied sub-record would hold equal values and
    // still break the sharing that is promised.
    EXPECT_EQ(got.TLSClient.get(), c.client);
    EXPECT_EQ(got.TLSServer.get(), c.server);
    EXPECT_EQ(got.NetworkACL.get(), c.acl);
    EXPECT_EQ(record::ToJsonText(base), before) << "the receiver is unchanged";
  }
  // Over absent receiver values an override's references are taken as well.
  TunnelConfigDefaults none;
  // The roles are turned round: the receiver sets nothing, so each value checked must be the one
  // base holds.
  TunnelConfigDefaults got = none.WithOverrides(base);
  EXPECT_EQ(got.NetworkACL, base.NetworkACL);
  EXPECT_EQ(got.Endpoint, base.Endpoint);
}

TEST(TunnelConfigDefaultsTest, DecodesItsKeysStrictlyAndTellsPresentFromAbsent) {
  Result<nlohmann::ordered_json> doc = record::ParseYaml(
      "endpoint: https://e.example.test\nsubdomain: s\nnetwork-acl: {}\ntls-client: {insecure-skip-verify: true}\n");
  ASSERT_TRUE(doc.has_value());
  TunnelConfigDefaults d;
  ASSERT_TRUE(record::DecodeStrict(*doc, d).has_value());
  EXPECT_EQ(d.Endpoint, "https://e.example.test");
  EXPECT_EQ(d.Subdomain, "s");
  // The key with an empty map gives a non-null record with allow-by-default off, while tls-server,
  // which the document leaves out, stays null. Inheritance depends on that difference.
  ASSERT_TRUE(d.NetworkACL);
  EXPECT_FALSE(d.NetworkACL->AllowByDefault);
  ASSERT_TRUE(d.TLSClient);
  EXPECT_TRUE(d.TLSClient->InsecureSkipVerify);
  EXPECT_FALSE(d.TLSServer);

  // The key is a shortened form of network-acl. Strict decoding must reject it by name, as a
  // silently ignored ACL key would leave the setting absent.
  Result<nlohmann::ordered_json> bad = record::ParseYaml("endpoint: x\nnetwork: {}\n");
  ASSERT_TRUE(bad.has_value());
  TunnelConfigDefaults b;
  Status s = record::DecodeStrict(*bad, b);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("network"), std::string::npos) << s.error().Message();
}

}  // namespace
}  // namespace brinmor::agent::types
