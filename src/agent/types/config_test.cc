/*
 * Checks the tunnel configuration records in memory, without a server or a network. Metadata is
 * merged in directly, through Update or from parsed answer headers, and read back through the
 * getters to show what a merge keeps, which copies share it and which values are filled in for
 * ACME. Grant builds the metadata for the Update tests, and a capturing log writer lets them
 * compare the messages. The later tests cover provider attachment, endpoint names, decoding and
 * the identity view. Each test builds its own records, so their order does not matter.
 */
#include "agent/types/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http/header.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/yaml.h"

namespace brinmor::agent::types {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
namespace record = platform::record;
using nlohmann::ordered_json;
using tunnel::model::TunnelMetadata;
using Strings = std::vector<std::string>;

using Records = platform::log::testing::CaptureWriter;

TEST(TunnelConfigTest, WithoutMetadataEveryMetadataValueIsEmpty) {
  // Only configured fields are set below, so there is no metadata holder and the getters answer
  // from their early return.
  ReverseConfig c;
  c.TunnelName = "web";
  EXPECT_EQ(c.ID(), "");
  EXPECT_EQ(c.BaseDomain(), "");
  EXPECT_EQ(c.Principal(), "");
  EXPECT_TRUE(c.ServiceType().IsZero());
  EXPECT_TRUE(c.Endpoints().empty());
  EXPECT_TRUE(c.GrantedCustomDomains().empty());
  EXPECT_EQ(c.Metadata(), TunnelMetadata{});
  EXPECT_EQ(c.GetExtraMetadata("any"), "");
  // Absent sub-records read as their zero values.
  EXPECT_TRUE(c.NetworkACL().AllowedNets.empty());
  EXPECT_FALSE(c.NetworkACL().AllowByDefault);
  EXPECT_TRUE(c.TLSServerConfig().IsZero());
  EXPECT_TRUE(c.TLSClientConfig().IsZero());
  EXPECT_TRUE(c.Tags().empty());
}

TEST(TunnelConfigTest, MergeNeverClearsAField) {
  TunnelMetadata stored;
  stored.Principal = "alice";
  stored.EndpointDomains = {"a.example.test", "b.example.test"};
  stored.ServiceType = tunnel::model::kServiceTypeHTTPS;
  stored.Extra = {{"a", "1"}, {"b", "2"}};
  struct Case {
    const char* Name;
    TunnelMetadata Incoming;
    TunnelMetadata Want;
  };
  // Starts from a copy of the stored metadata, so each expected value spells out only what the
  // merge should change.
  auto with = [&](auto change) {
    TunnelMetadata m = stored;
    change(m);
    return m;
  };
  const Case cases[] = {
      {"a list with entries replaces the whole list",
       [] {
         // Two names are stored and one arrives; appending would leave three, replacing leaves
         // one.
         TunnelMetadata m;
         m.EndpointDomains = {"c.example.test"};
         return m;
       }(),
       with([](TunnelMetadata& m) { m.EndpointDomains = {"c.example.test"}; })},
      {"an empty list and an empty text keep what is stored", TunnelMetadata{}, stored},
      {"texts and kinds replace",
       [] {
         TunnelMetadata m;
         m.Principal = "bob";
         m.ServiceType = tunnel::model::kServiceTypeTLS;
         m.ID = "t-1";
         return m;
       }(),
       with([](TunnelMetadata& m) {
         m.Principal = "bob";
         m.ServiceType = tunnel::model::kServiceTypeTLS;
         m.ID = "t-1";
       })},
      {"extra entries are set one by one",
       [] {
         TunnelMetadata m;
         // Key b is on both sides, which tells a merge by key from a replacement of the whole map:
         // a would be lost in the latter.
         m.Extra = {{"b", "3"}, {"c", "4"}};
         return m;
       }(),
       with([](TunnelMetadata& m) { m.Extra = {{"a", "1"}, {"b", "3"}, {"c", "4"}}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ReverseConfig cfg;
    cfg.MergeMetadata(stored);
    // The first merge only fills the fresh record; this second one is the merge under test.
    cfg.MergeMetadata(c.Incoming);
    // Compares the whole metadata, so a field that was changed by mistake fails the case too.
    EXPECT_EQ(cfg.Metadata(), c.Want);
  }
}

TEST(TunnelConfigTest, CopiesShareTheMetadataOnceItExists) {
  ReverseConfig before;
  ReverseConfig early_copy = before;  // made before the first write: a holder of its own later
  before.MergeMetadata([] {
    TunnelMetadata m;
    m.ID = "t-1";
    return m;
  }());
  // Copied after the write, so both objects now point to one holder. The earlier copy took a null
  // pointer, which is why its ID stays empty below.
  ReverseConfig copy = before;
  copy.AddExtraMetadata("k", "v");
  EXPECT_EQ(before.GetExtraMetadata("k"), "v") << "a write through a copy is seen by the original";
  EXPECT_EQ(early_copy.ID(), "");

  TunnelMetadata plugin;
  plugin.Principal = "carol";
  // The source holds ID "t-1" and the extra entry k; the new record must show neither, only the
  // merged principal.
  ReverseConfig own = NewReverseConfigWithMetadata(before, plugin);
  EXPECT_EQ(own.Principal(), "carol");
  EXPECT_EQ(own.ID(), "") << "a new holder, not a copy of the old metadata";
  // Would read "carol" if the merge had run before the copy was given its own holder.
  EXPECT_EQ(before.Principal(), "");
  // The separation must also last for writes made after construction.
  own.AddExtraMetadata("x", "1");
  EXPECT_EQ(before.GetExtraMetadata("x"), "");
}

TEST(TunnelConfigTest, ReturnedListsAreCopies) {
  ReverseConfig c;
  TunnelMetadata m;
  m.EndpointDomains = {"a.example.test"};
  m.Extra = {{"k", "v"}};
  c.MergeMetadata(m);
  // The list, then the snapshot's list and map, are changed on purpose; a getter that handed out
  // references would let these edits reach the stored metadata.
  auto eps = c.Endpoints();
  eps.push_back("b.example.test");
  auto snapshot = c.Metadata();
  snapshot.EndpointDomains.clear();
  snapshot.Extra["k"] = "changed";
  EXPECT_EQ(c.Endpoints(), (Strings{"a.example.test"}));
  EXPECT_EQ(c.GetExtraMetadata("k"), "v");
}

// Principal and base domain are the same in every grant, so the Update cases can check the merge
// even when names and e-mail are empty.
TunnelMetadata Grant(Strings endpoints, Strings custom, std::string email) {
  tunnel::model::TunnelConnectMetadata g;
  g.Principal = "alice";
  g.BaseDomain = "example.test";
  g.EndpointDomains = std::move(endpoints);
  g.GrantedCustomDomains = std::move(custom);
  g.PrincipalEmail = std::move(email);
  return g.ToTunnelMetadata();
}

TEST(TunnelConfigTest, UpdateMergesTheGrantAndCompletesACME) {
  struct Case {
    const char* Name;
    std::shared_ptr<common::tlsconfig::ServerConfig> Tls;
    TunnelMetadata Grant;
    Strings WantDomains;
    std::string WantEmail;
    std::vector<std::string> WantLogs;
  };
  auto acme = [](std::string type, Strings domains, std::string email) {
    auto s = std::make_shared<common::tlsconfig::ServerConfig>();
    s->ACME.Type = std::move(type);
    s->ACME.Domains = std::move(domains);
    s->ACME.Email = std::move(email);
    return s;
  };
  // Has no type, domains or e-mail; the polling interval alone makes the ACME settings non-zero,
  // so Update goes on to fill them.
  auto only_dns01_options = std::make_shared<common::tlsconfig::ServerConfig>();
  only_dns01_options->ACME.DNS01.PollingInterval = 2 * Second;
  // A TLS record whose ACME part is zero, which makes Update return right after the merge.
  auto self_signed = std::make_shared<common::tlsconfig::ServerConfig>();
  self_signed->SelfSigned.Duration = "24h";
  const Case cases[] = {
      {"no TLS server settings: only merges", nullptr, Grant({"web.example.test"}, {}, "a@example.test"), {}, "", {}},
      {"TLS without ACME: only merges", self_signed, Grant({"web.example.test"}, {}, "a@example.test"), {}, "", {}},
      {"empty domains and e-mail are filled from the grant", acme("dns-01", {}, ""),
       Grant({"web.example.test", "www.example.test"}, {"alice.test"}, "a@example.test"),
       {"web.example.test", "www.example.test", "alice.test"}, "a@example.test",
       {"configuring autocert allowed hosts", "configuring autocert email"}},
      {"configured values are kept", acme("dns-01", {"mine.test"}, "ops@mine.test"),
       Grant({"web.example.test"}, {}, "a@example.test"), {"mine.test"}, "ops@mine.test", {}},
      {"a DNS-01 option alone counts as ACME settings", only_dns01_options,
       Grant({"web.example.test"}, {}, "a@example.test"), {"web.example.test"}, "a@example.test",
       {"configuring autocert allowed hosts", "configuring autocert email"}},
      {"a grant without names or e-mail leaves them empty", acme("tls-alpn-01", {}, ""), Grant({}, {}, ""), {}, "",
       {"configuring autocert allowed hosts", "configuring autocert email", "configuring dns-01 domains",
        "configuring dns-01 email"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto records = std::make_shared<Records>();
    ReverseConfig cfg;
    // Update writes into the record, so each case works on a copy and c.Tls keeps the original for
    // the comparison below.
    cfg.TunnelTLSServer = c.Tls ? std::make_shared<common::tlsconfig::ServerConfig>(*c.Tls) : nullptr;
    cfg.Update(c.Grant, log::Logger(records));
    EXPECT_EQ(cfg.Principal(), "alice");
    EXPECT_EQ(cfg.BaseDomain(), "example.test");
    EXPECT_EQ(cfg.Endpoints(), c.Grant.EndpointDomains);
    auto tls = cfg.TLSServerConfig();
    EXPECT_EQ(tls.ACME.Domains, c.WantDomains);
    EXPECT_EQ(tls.ACME.Email, c.WantEmail);
    // Without ACME settings the whole record, written as JSON, must be unchanged, not just its
    // domains and e-mail.
    if (!c.Tls || c.Tls->ACME.IsZero()) {
      EXPECT_EQ(record::ToJson(tls), record::ToJson(c.Tls ? *c.Tls : common::tlsconfig::ServerConfig{}));
    }
    // Order and count both matter. A grant with names and e-mail logs two messages, because the
    // second pass finds the fields set; an empty grant logs four, because they are still empty.
    std::vector<std::string> logs;
    for (auto& l : records->Records()) logs.push_back(l["message"]);
    EXPECT_EQ(logs, c.WantLogs);
  }
}

TEST(TunnelConfigTest, AGrantFromTheUpgradeAnswerReachesEveryCopy) {
  // The tunnel manager's copy got the identifier; the tunnel client's copy gets the server's
  // grant from the 101 answer's headers; a reconnection merges a new grant over the old one.
  ReverseConfig managed;
  managed.TunnelName = "web";
  managed.MergeMetadata([] {
    TunnelMetadata m;
    m.ID = "t-1";
    m.Aliases = {"web"};
    return m;
  }());
  // Copied after the first merge, so it shares the manager's holder. Copied before it, the client
  // would have had its own, and the grant would never reach managed.
  ReverseConfig client = managed;

  platform::http::Header answer;
  answer.Add("X-Tunnel-Principal", "alice");
  answer.Add("X-Tunnel-Base-Domain", "example.test");
  answer.Add("X-Tunnel-Endpoint-Domains", "web.example.test");
  answer.Add("X-Tunnel-Custom-Domains", "alice.test");
  answer.Add("X-Tunnel-Traffic-Port", "443");
  auto grant = tunnel::model::UnmarshalConnectHeaders(answer);
  ASSERT_TRUE(grant.has_value()) << grant.error().Message();
  client.Update(grant->ToTunnelMetadata(), log::Logger());

  EXPECT_EQ(managed.ID(), "t-1");
  EXPECT_EQ(managed.Principal(), "alice");
  EXPECT_EQ(managed.Endpoints(), (Strings{"web.example.test"}));
  EXPECT_EQ(managed.GrantedCustomDomains(), (Strings{"alice.test"}));
  EXPECT_EQ(managed.TrafficPort(), "443");
  // None of the headers above carries aliases, so the list from the first merge has to survive the
  // grant.
  EXPECT_EQ(managed.Metadata().Aliases, (Strings{"web"}));

  platform::http::Header again;
  // Carries a single header, so the one answer tests both rules: the endpoint list is replaced
  // whole, and the principal, now empty in the grant, is kept.
  again.Add("X-Tunnel-Endpoint-Domains", "web2.example.test");
  client.Update(tunnel::model::UnmarshalConnectHeaders(again)->ToTunnelMetadata(), log::Logger());
  EXPECT_EQ(managed.Endpoints(), (Strings{"web2.example.test"}));
  EXPECT_EQ(managed.Principal(), "alice") << "what the new grant leaves empty stays";
}

TEST(TunnelConfigTest, UpdateLogsTheFilledValues) {
  auto records = std::make_shared<Records>();
  ReverseConfig cfg;
  cfg.TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
  cfg.TunnelTLSServer->ACME.Type = "dns-01";
  cfg.Update(Grant({"web.example.test"}, {"alice.test"}, "a@example.test"), log::Logger(records));
  auto lines = records->Records();
  // Stops the test here on a different count, since both entries are indexed next. There are two
  // because the second pass finds domains and e-mail already filled.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "debug");
  // Endpoint domains come first and custom domains after them, the order in which Update joins the
  // lists.
  EXPECT_EQ(lines[0]["allowed+hosts"], ordered_json::parse(R"(["web.example.test","alice.test"])"));
  EXPECT_EQ(lines[1]["email"], "a@example.test");
}

TEST(TunnelConfigTest, OneTunnelsGrantNeverReachesAnotherThroughSharedDefaults) {
  BaseTunnelConfig defaults;
  defaults.TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
  defaults.TunnelTLSServer->ACME.Type = "tls-alpn-01";
  defaults.TunnelNetworkACL = std::make_shared<common::acl::NetworkACLConfig>();
  defaults.TunnelNetworkACL->AllowedNets = {"10.0.0.0/8"};

  ReverseConfig web, mail, own;
  web.InheritSubRecords(defaults);
  mail.InheritSubRecords(defaults);
  own.TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();  // present and empty: kept
  own.InheritSubRecords(defaults);

  web.Update(Grant({"web.example.test"}, {}, "a@example.test"), log::Logger());
  EXPECT_EQ(web.TLSServerConfig().ACME.Domains, (Strings{"web.example.test"}));
  // The order of the two updates is the point: with a shared record, web's names would already be
  // in place, count as configured and be kept for mail.
  mail.Update(Grant({"mail.example.test"}, {}, "a@example.test"), log::Logger());
  EXPECT_EQ(mail.TLSServerConfig().ACME.Domains, (Strings{"mail.example.test"}))
      << "the second tunnel gets its own names, not the first one's";
  EXPECT_TRUE(defaults.TLSServerConfig().ACME.Domains.empty());
  // Stays zero although the defaults have an ACME type, because a present record is not replaced
  // or merged with the default.
  EXPECT_TRUE(own.TLSServerConfig().IsZero());
  EXPECT_EQ(web.NetworkACL().AllowedNets, (Strings{"10.0.0.0/8"}));
  // No grant writes the network ACL, so the test edits web's list by hand to show that mail has a
  // copy of its own.
  web.TunnelNetworkACL->AllowedNets.push_back("192.0.2.0/24");
  EXPECT_EQ(mail.NetworkACL().AllowedNets, (Strings{"10.0.0.0/8"}));
}

// Serves only as an object to compare by pointer; the tests never run its coroutines, which would
// finish at once without an error.
class Provider final : public DNS01ChallengeProvider {
 public:
  boost::asio::awaitable<brinmor::Status> CleanUp(Context, std::string, std::string, std::string) override {
    co_return Ok();
  }
  boost::asio::awaitable<brinmor::Status> Present(Context, std::string, std::string, std::string) override {
    co_return Ok();
  }
};

TEST(TunnelConfigTest, SetDNS01ProviderOnlyForExactlyDNS01) {
  struct Case {
    const char* Name;
    bool Tls;
    std::string Type;
    bool Stored;
  };
  // The last two rows separate the two ways of having no ACME settings: a TLS record with an empty
  // type, and no TLS record.
  const Case cases[] = {
      {"dns-01", true, "dns-01", true},       {"capitals", true, "DNS-01", false},
      {"tls-alpn-01", true, "tls-alpn-01", false}, {"no ACME", true, "", false},
      {"no TLS", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ReverseConfig cfg;
    if (c.Tls) {
      cfg.TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
      cfg.TunnelTLSServer->ACME.Type = c.Type;
    }
    auto first = std::make_shared<Provider>();
    cfg.SetDNS01Provider(first);
    auto got = cfg.TunnelTLSServer ? cfg.TunnelTLSServer->ACME.DNS01.Provider : nullptr;
    // In the row without TLS, got is null and first is not, so the comparison is false, as the row
    // expects.
    EXPECT_EQ(got == first, c.Stored);
    if (c.Stored) {
      auto second = std::make_shared<Provider>();
      cfg.SetDNS01Provider(second);
      EXPECT_EQ(cfg.TunnelTLSServer->ACME.DNS01.Provider, second) << "replaces an earlier one";
    } else if (c.Tls) {
      // Being different from first is not enough: the field must have stayed empty.
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST(TunnelConfigTest, AliasesAndEndpointName) {
  ReverseConfig c;
  c.TunnelName = "web";
  c.ExtraNames = Strings{"a", "b"};
  EXPECT_EQ(c.Aliases(), (Strings{"web", "a", "b"}));
  EXPECT_EQ(c.EndpointName(), "web");
  // The host name takes the place of "web" rather than joining it, so the name disappears from the
  // aliases.
  c.Hostname = "mx";
  EXPECT_EQ(c.Aliases(), (Strings{"mx", "a", "b"}));
  EXPECT_EQ(c.EndpointName(), "mx");
  // An absent list adds nothing, which leaves the endpoint name as the only alias.
  c.ExtraNames.reset();
  EXPECT_EQ(c.Aliases(), (Strings{"mx"}));
}

TEST(TunnelConfigTest, ConfigMapIsStoredWhenAbsent) {
  ReverseConfig c;
  // Must be checked before Config() is called, because even the reading call on the next line
  // stores an empty map.
  EXPECT_FALSE(c.TunnelConfig.has_value());
  EXPECT_TRUE(c.Config().empty());
  // Written through the returned reference and read back by a second call, which shows that
  // Config() hands out the stored map and not a copy.
  c.Config()["root"] = "/srv";
  EXPECT_EQ(c.Config().at("root"), "/srv");
  ASSERT_TRUE(c.TunnelConfig.has_value());
}

TEST(TunnelConfigTest, DecodesKeysAtOneLevelAndWritesEveryKey) {
  auto yaml = record::ParseYaml(R"(
name: mail
type: tcp
endpoint: https://tunnels.example.test/brinmor/tls
tags: [mail, prod]
config: {target: 127.0.0.1:25}
network-acl: {allow: [10.0.0.0/8]}
hostname: mx
extra-names: []
custom-domains: [alice.test]
publish-public-ip: auto
dns:
  srv: [{name: _submission._tcp, port: 587, target: "{{.Domain}}."}]
)");
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
  ReverseConfig c;
  auto st = record::DecodeStrict(*yaml, c);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(c.Name(), "mail");
  EXPECT_EQ(c.Type(), "tcp");
  EXPECT_EQ(c.Tags(), (Strings{"mail", "prod"}));
  EXPECT_EQ(c.Config().at("target"), "127.0.0.1:25");
  EXPECT_EQ(c.NetworkACL().AllowedNets, (Strings{"10.0.0.0/8"}));
  ASSERT_TRUE(c.ExtraNames.has_value()) << "a present empty list stays present";
  EXPECT_TRUE(c.ExtraNames->empty());
  // The YAML has no tls-server key, so the pointer stays null instead of becoming an empty record;
  // that difference decides whether a default is inherited.
  EXPECT_FALSE(c.TunnelTLSServer);
  ASSERT_EQ(c.DNS.SRV.size(), 1u);
  EXPECT_EQ(c.DNS.SRV[0].Port, 587);

  // The YAML keys use dashes and the JSON keys underscores. The eight common keys must stand at
  // the same level as the six of the reverse record, with no nested base object.
  auto json = record::ToJson(c);
  for (const char* key : {"name", "type", "endpoint", "tags", "config", "tls_server", "tls_client", "network_acl",
                          "hostname", "extra_names", "subdomain", "custom_domains", "publish_public_ip", "dns"})
    EXPECT_TRUE(json.contains(key)) << key;
  // Absent and empty stay apart in JSON as well: a missing sub-record is null, a present empty
  // list is an array, and an unset text is an empty string.
  EXPECT_TRUE(json["tls_server"].is_null());
  EXPECT_TRUE(json["extra_names"].is_array());
  EXPECT_EQ(json["subdomain"], "");

  ReverseConfig back;
  ASSERT_TRUE(record::FromJson(json, back).has_value());
  // Comparing the second writing with the first shows that nulls and empty lists survive the round
  // trip, without needing to compare the records field by field.
  EXPECT_EQ(record::ToJson(back), json);
  ForwardConfig f;
  // The key "unknown" matches no field, and the text must still decode.
  ASSERT_TRUE(record::FromJsonText(R"({"name":"db","listen_address":"127.0.0.1:5432","unknown":1})", f).has_value());
  EXPECT_EQ(f.ListenAddress, "127.0.0.1:5432");
  EXPECT_EQ(f.Name(), "db");
  EXPECT_TRUE(record::ToJson(f)["tags"].is_null());
}

TEST(TunnelConfigTest, IdentityReadsConfigurationAndGrant) {
  ReverseConfig c;
  c.TunnelName = "web";
  c.TunnelType = "httpreverseproxy";
  c.TunnelTags = Strings{"prod"};
  TunnelMetadata m;
  m.ID = "t-9";
  m.EndpointDomains = {"web.example.test"};
  m.TrafficProtocol = "https";
  m.DirectionType = tunnel::model::kDirectionReverse;
  c.MergeMetadata(m);
  // Read through the provider interface, so the call goes by way of the virtual Identity.
  const tunnel::model::MetadataProvider& p = c;
  auto i = p.Identity();
  // ID, endpoints, traffic protocol and direction come from the merged metadata; name, type and
  // tags come from the configured fields. Checking both groups shows that one call joins the two
  // sources.
  EXPECT_EQ(i.ID, "t-9");
  EXPECT_EQ(i.Name, "web");
  EXPECT_EQ(i.Type, "httpreverseproxy");
  EXPECT_EQ(i.Tags, (Strings{"prod"}));
  EXPECT_EQ(i.Endpoints, (Strings{"web.example.test"}));
  EXPECT_EQ(i.TrafficProtocol, "https");
  EXPECT_EQ(i.DirectionType, tunnel::model::kDirectionReverse);
  // Here the name means the direction-independent view; inside ReverseConfig the same name stands
  // for the settings map.
  const TunnelConfig& view = c;
  EXPECT_EQ(view.Base().Name(), "web");
}

}  // namespace
}  // namespace brinmor::agent::types
