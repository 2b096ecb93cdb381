/*
 * Checks the DNS block from text to published values: decoding and writing back, the strings and
 * TTLs that records report, and the expansion of target templates. The parsing test goes through
 * ParseDNSConfig and JSONText, while the record tests fill the structs directly and need no JSON
 * for them. Failures are matched by the start or a part of the message, so that wording is part of
 * what is held fixed.
 */
#include "tunnel/model/dns_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/record/json.h"

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

using nlohmann::ordered_json;

TEST(TunnelDNSConfigTest, ParseAndEmpty) {
  auto none = ParseDNSConfig("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An empty object counts as a block that is present, unlike the empty text above, and it is
  // written back as "{}".
  auto empty = ParseDNSConfig("{}");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->Empty());
  EXPECT_EQ((*empty)->JSONText(), "{}");

  // This would pass as YAML but is not JSON, so it has to fail with the parser's prefix.
  auto bad = ParseDNSConfig("mx: []");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parsing tunnel dns config: ")) << bad.error().Message();

  // One record in each of the four lists, plus a key that no field claims. The text expected
  // further down is the same without that key. ordered_json also compares the order of members, so
  // the order in Fields() matters there.
  const char* text = R"({"mx":[{"host":"{{.Domain}}.","priority":10}],"txt":[{"name":"_x","value":"v=1"}],
    "cname":[{"name":"www","target":"{{.BaseDomain}}.","ttl":300}],
    "srv":[{"name":"_imaps._tcp","priority":10,"weight":5,"port":993,"target":"{{.Domain}}."}],"unknown":1})";
  auto full = ParseDNSConfig(text);
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  const TunnelDNSConfig& c = **full;
  EXPECT_FALSE(c.Empty());
  ASSERT_EQ(c.CNAME.size(), 1u);
  EXPECT_EQ(c.CNAME[0].Name, "www");
  EXPECT_EQ(c.CNAME[0].TTL, 300u);
  ASSERT_EQ(c.SRV.size(), 1u);
  EXPECT_EQ(c.SRV[0].Port, 993);
  // Written back as the metadata carries it: records keep their members, empty ones are left out.
  EXPECT_EQ(ordered_json::parse(c.JSONText()), ordered_json::parse(R"({
    "mx":[{"host":"{{.Domain}}.","priority":10}],"txt":[{"name":"_x","value":"v=1"}],
    "cname":[{"name":"www","target":"{{.BaseDomain}}.","ttl":300}],
    "srv":[{"name":"_imaps._tcp","priority":10,"weight":5,"port":993,"target":"{{.Domain}}."}]})"));

  // One list at a time, so that leaving any of the four out of Empty() would fail here. The
  // records themselves are blank, which must make no difference.
  for (const char* one : {R"({"mx":[{}]})", R"({"txt":[{}]})", R"({"cname":[{}]})", R"({"srv":[{}]})"}) {
    SCOPED_TRACE(one);
    auto p = ParseDNSConfig(one);
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_FALSE((*p)->Empty()) << "one list with a record is not empty";
  }
}

TEST(DNSRecordsTest, PrefixTypeValueTTLAndEmpty) {
  // The two records complement each other: apex has a target but neither name nor TTL, so it takes
  // the default of 60; mail has a name and a TTL but no target, and that alone makes it empty.
  CNAMERecord apex;
  apex.Target = "example.test.";
  CNAMERecord mail;
  mail.Name = "mail";
  mail.TTL = 300;
  EXPECT_EQ(apex.RecordPrefix(), "");
  EXPECT_EQ(mail.RecordPrefix(), "mail.");
  EXPECT_EQ(apex.RecordTTL(), 60u);
  EXPECT_EQ(mail.RecordTTL(), 300u);
  EXPECT_EQ(apex.RecordType(), "CNAME");
  EXPECT_EQ(apex.RecordValue(), "example.test.");
  EXPECT_FALSE(apex.Empty());
  EXPECT_TRUE(mail.Empty());

  SRVRecord srv;
  srv.Name = "_imaps._tcp";
  srv.Priority = 10;
  srv.Weight = 5;
  srv.Port = 443;
  srv.Target = "host.example.test.";
  EXPECT_EQ(srv.RecordType(), "SRV");
  EXPECT_EQ(srv.RecordPrefix(), "_imaps._tcp.");
  EXPECT_EQ(srv.RecordValue(), "10 5 443 host.example.test.");
  EXPECT_EQ(srv.RecordTTL(), 60u);
  // A service record is empty only while both port and target are unset; either one on its own is
  // enough to change that.
  SRVRecord none;
  EXPECT_TRUE(none.Empty());
  none.Target = "x.";
  EXPECT_FALSE(none.Empty());
  SRVRecord port_only;
  port_only.Port = 1;
  EXPECT_FALSE(port_only.Empty());
}

TEST(DNSRecordsTest, RenderExpandsTargetsInPlace) {
  TunnelDNSRenderData rd;
  rd.Domain = "web.example.test";
  rd.BaseDomain = "example.test";
  rd.Email = "alice@example.test";
  // OutboundIPList was never set, yet its key is present with an empty text, so a template naming
  // it finds a field.
  const auto data = rd.Data();
  EXPECT_EQ(data, ordered_json::parse(R"({"Domain":"web.example.test","BaseDomain":"example.test",
    "Email":"alice@example.test","OutboundIPList":""})"));

  // An empty Err means that rendering must succeed; otherwise it is a part of the expected
  // message.
  struct Case {
    const char* Name;
    std::string Target;
    std::string Want;  // the target afterwards
    std::string Err;
  };
  // "{{.BaseDomain}}." becomes "example.test" plus the literal dot. In the failing cases Want
  // repeats Target, which proves that a failed rendering leaves the template alone.
  const Case cases[] = {
      {"base domain", "{{.BaseDomain}}.", "example.test.", ""},
      {"no placeholders", "host.example.test.", "host.example.test.", ""},
      {"a field the data does not have", "{{.Zone}}.", "{{.Zone}}.", "template \"{{.Zone}}.\" names a field"},
      {"a field of a text", "{{.Domain.Name}}", "{{.Domain.Name}}", "can't evaluate field Name"},
      {"a parse error", "{{.Domain", "{{.Domain", "template: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CNAMERecord cname;
    cname.Target = c.Target;
    SRVRecord srv;
    srv.Target = c.Target;
    auto a = cname.Render(data);
    auto b = srv.Render(data);
    EXPECT_EQ(cname.Target, c.Want);
    EXPECT_EQ(srv.Target, c.Want);
    if (c.Err.empty()) {
      EXPECT_TRUE(a.has_value() && b.has_value());
      continue;
    }
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(a.error().Message().starts_with("rendering CNAME target: ")) << a.error().Message();
    EXPECT_TRUE(b.error().Message().starts_with("rendering SRV target: ")) << b.error().Message();
    // The detail is looked up in the CNAME error alone; for SRV the prefix is enough, since both
    // records share one rendering helper.
    EXPECT_NE(a.error().Message().find(c.Err), std::string::npos) << a.error().Message();
  }
}

}  // namespace
}  // namespace brinmor::tunnel::model
