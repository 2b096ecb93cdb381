/*
 * Covers the MX, SPF, DKIM, DMARC, MTA-STS and TLS-RPT records and the MTA-STS policy. Most
 * records are decoded from YAML, rendered with one shared set of data and turned into zone lines
 * that ldns reads back. Other tests pin the text of records that were not rendered and the errors
 * of failing renders. The last two take a policy from configuration to text, and from a shared
 * object to HTTP answers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/dns/dkim_record.h"
#include "common/dns/dmarc_record.h"
#include "common/dns/mtasts_policy.h"
#include "common/dns/mtasts_record.h"
#include "common/dns/mx_record.h"
#include "common/dns/spf_record.h"
#include "common/dns/testing/zone_line.h"
#include "common/dns/tlsrpt_record.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/yaml.h"

namespace brinmor::common::dns {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
using common::dns::testing::ParseRecordLine;

// OutboundIPList mixes both address families and spaces its commas unevenly, so SPF has to split,
// trim and sort it. There is no Nope field, which the failure cases count on.
nlohmann::ordered_json Data() {
  return {{"Domain", "example.org"},
          {"BaseDomain", "tunnels.example.net"},
          {"Email", "postmaster@example.org"},
          {"OutboundIPList", "192.0.2.1, 2001:db8::1,192.0.2.2"}};
}

// A record from its configuration text, as the DNS server type reads it.
template <class T>
std::shared_ptr<T> From(const std::string& yaml) {
  auto tree = platform::record::ParseYaml(yaml);
  EXPECT_TRUE(tree.has_value()) << yaml;
  auto r = std::make_shared<T>();
  // EXPECT does not leave the function, so this guard keeps a failed parse from being
  // dereferenced; the caller gets a record at its defaults.
  if (!tree) return r;
  auto st = platform::record::DecodeStrict(*tree, *r);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return r;
}

struct Row {
  const char* Name;
  std::shared_ptr<common::dns::DNSRecord> Record;
  std::string Owner;
  std::string Type;
  // TXT: the record's text as one string (before splitting); the strings ldns reads.
  std::string Text;
  std::vector<std::string> Strings;
  std::string Rdata;  // MX: the data fields
};

// Repeats A to Z up to n characters, so characters lost or moved at a cut show up, which one
// repeated letter could hide.
std::string Key(size_t n) {
  std::string key;
  for (size_t i = 0; i < n; ++i) key += static_cast<char>('A' + i % 26);
  return key;
}

// Each record rendered with a tunnel's data, its text, and its zone line read back by ldns.
TEST(MailRecords, RenderedLinesParse) {
  // With the 18 characters in front, 392 make a text of 410 bytes, too long for one string: it
  // comes back as 255 and 155.
  const std::string key = Key(392);
  const std::string dkim_text = "v=DKIM1; k=rsa; p=" + key;
  // The SPF ip mechanism becomes ip4 terms and then ip6 terms, with the fixed values before those
  // of the list in each family. DMARC adds mailto: where an entry lacks it and writes pct=0, so
  // zero differs from unset. TLS-RPT writes ! and , inside an entry as %21 and %2C, as a bare
  // comma separates entries.
  const std::vector<Row> rows = {
      {"MX of the domain itself", From<common::dns::mx::Record>("priority: 10\n"), "example.org.", "MX", "", {},
       "10 example.org."},
      {"MX with a prefix and a templated host", From<common::dns::mx::Record>("prefix: mail\nhost: mx.{{.BaseDomain}}.\npriority: 5\n"),
       "mail.example.org.", "MX", "", {}, "5 mx.tunnels.example.net."},
      {"SPF all alone", From<common::dns::spf::Record>("all: true\n"), "example.org.", "TXT", "v=spf1 all", {"v=spf1 all"}, ""},
      {"SPF addresses by family from the tunnel's list",
       From<common::dns::spf::Record>("mechanisms:\n- {name: ip, qualifier: '-', value-list: '{{.OutboundIPList}}', "
                         "values: ['2001:db8::/32', '198.51.100.0/24']}\n"
                         "- {name: include, qualifier: '~', values: [a.example.net, 'b.{{.BaseDomain}}']}\n"
                         "all: true\nall-qualifier: '-'\n"),
       "example.org.", "TXT",
       "v=spf1 ip4:198.51.100.0/24 ip4:192.0.2.1 ip4:192.0.2.2 ip6:2001:db8::/32 ip6:2001:db8::1 "
       "~include:a.example.net ~include:b.tunnels.example.net -all",
       {}, ""},
      {"SPF with an empty value list writes no empty term",
       From<common::dns::spf::Record>("mechanisms:\n- {name: ip, value-list: '{{if false}}x{{end}}'}\n"
                         "- {name: ip, value-list: ' 192.0.2.7,, '}\n- {name: mx, values: ['{{.Domain}}']}\n"),
       "example.org.", "TXT", "v=spf1 ip4:192.0.2.7 mx:example.org", {}, ""},
      {"DKIM with only a key, split past 255 bytes", From<common::dns::dkim::Record>("public-key: " + key + "\n"),
       "default._domainkey.example.org.", "TXT", dkim_text, {dkim_text.substr(0, 255), dkim_text.substr(255)}, ""},
      {"DMARC with only a policy", From<common::dns::dmarc::Record>("policy: reject\n"), "_dmarc.example.org.", "TXT",
       "v=DMARC1; p=reject", {}, ""},
      {"DMARC with every tag",
       From<common::dns::dmarc::Record>("policy: quarantine\npercent: 0\nsubdomain-policy: reject\n"
                           "report-uri-aggregate: ['dmarc@{{.Domain}}', 'mailto:agg@example.net']\n"
                           "report-uri-failure: ['{{.Email}}']\nalignment-policy-dkim: s\nalignment-policy-spf: r\n"),
       "_dmarc.example.org.", "TXT",
       "v=DMARC1; p=quarantine; pct=0; sp=reject; rua=mailto:dmarc@example.org,mailto:agg@example.net; "
       "ruf=mailto:postmaster@example.org; adkim=s; aspf=r",
       {}, ""},
      {"MTA-STS", From<common::dns::mtasts::Record>("id: '20260101'\n"), "_mta-sts.example.org.", "TXT", "v=STSv1; id=20260101",
       {}, ""},
      {"TLS-RPT", From<common::dns::tlsrpt::Record>("report-uri-aggregate: ['tls!rpt@example.org', 'https://r.example.net/a,b']\n"),
       "_smtp._tls.example.org.", "TXT", "v=TLSRPTv1;rua=mailto:tls%21rpt@example.org,https://r.example.net/a%2Cb",
       {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // The pointer cast gives null for a record without templates, which is then read as decoded;
    // one that has Render must run it before the parse.
    if (auto* templated = dynamic_cast<common::dns::TemplatedRecord*>(row.Record.get())) {
      EXPECT_FALSE(templated->Empty());
      auto st = templated->Render(Data());
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    auto parsed = ParseRecordLine(*row.Record, "example.org");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->Owner, row.Owner);
    EXPECT_EQ(parsed->Type, row.Type);
    if (row.Type != "TXT") {
      EXPECT_EQ(parsed->Rdata, row.Rdata) << parsed->Line;
      continue;
    }
    // A row without Strings expects its text in one character-string, so Text becomes a list of
    // one.
    const std::vector<std::string> strings = row.Strings.empty() ? std::vector<std::string>{row.Text} : row.Strings;
    EXPECT_EQ(parsed->Strings, strings) << parsed->Line;
  }
}

TEST(MailRecords, Texts) {
  common::dns::spf::Record spf;
  EXPECT_TRUE(spf.Empty());
  EXPECT_EQ(spf.String(), "v=spf1");
  spf.All = true;
  EXPECT_EQ(spf.String(), "v=spf1 all");
  spf.All = false;
  // A qualifier on its own writes nothing: only All brings in the final term.
  spf.AllQualifier = "-";
  EXPECT_EQ(spf.String(), "v=spf1");
  // The qualifier is repeated for both values, as each becomes a term of its own.
  spf.Add(common::dns::spf::Mechanism{.Qualifier = "~", .Name = "include", .Values = {"a", "b"}, .ValueList = "", .ValuesFunc = {}});
  EXPECT_EQ(spf.String(), "v=spf1 ~include:a ~include:b");

  // Sorts addresses into one mechanism per family and keeps their order within it. An address with
  // a zone such as %eth0 counts as IPv6, and so does an IPv4-mapped one, although it ends in
  // dotted form.
  auto [ip4, ip6] = common::dns::spf::IPMechanisms({"192.0.2.1", "2001:db8::1", "192.0.2.2", "fe80::1%eth0", "::ffff:192.0.2.9"});
  ASSERT_TRUE(ip4.has_value());
  ASSERT_TRUE(ip6.has_value());
  EXPECT_EQ(common::dns::spf::FormatMechanism(*ip4), "ip4:192.0.2.1 ip4:192.0.2.2");
  EXPECT_EQ(common::dns::spf::FormatMechanism(*ip6), "ip6:2001:db8::1 ip6:fe80::1%eth0 ip6:::ffff:192.0.2.9");
  // A family without addresses gives no mechanism, not one with an empty list.
  EXPECT_FALSE(common::dns::spf::IPMechanisms({"192.0.2.1"}).second.has_value());

  common::dns::dkim::Record dkim;
  // Unset version and key type print as DKIM1 and rsa, and the p tag is written even without a
  // key.
  EXPECT_EQ(dkim.String(), "v=DKIM1; k=rsa; p=");
  dkim.KeyType = "ed25519";
  dkim.Version = "DKIM2";
  EXPECT_EQ(dkim.String(), "v=DKIM2; k=ed25519; p=");

  common::dns::dmarc::Record dmarc;
  EXPECT_TRUE(dmarc.Empty());
  EXPECT_EQ(dmarc.String(), "v=DMARC1; p=");
  EXPECT_TRUE(dmarc.SetPercent(100).has_value());
  // A percentage alone makes the record count as filled; UnsetPercent below takes it back to
  // empty.
  EXPECT_FALSE(dmarc.Empty());
  EXPECT_EQ(dmarc.String(), "v=DMARC1; p=; pct=100");
  auto refused = dmarc.SetPercent(101);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "pct must be between 0 and 100");
  dmarc.UnsetPercent();
  EXPECT_TRUE(dmarc.Empty());
  // The scheme is recognised in upper case too, so no second mailto: is put in front.
  dmarc.ReportURIAggregate = {"MAILTO:a@example.org"};
  EXPECT_EQ(dmarc.String(), "v=DMARC1; p=; rua=MAILTO:a@example.org");

  EXPECT_EQ(common::dns::mtasts::Record().String(), "v=STSv1; id=");
  EXPECT_EQ(common::dns::tlsrpt::Record().String(), "v=TLSRPTv1;");

  common::dns::mx::Record mx;
  EXPECT_TRUE(mx.Empty());
  EXPECT_EQ(mx.RecordTTL(), 60u);
  mx.TTL = 300;
  EXPECT_EQ(mx.RecordTTL(), 300u);
  // Empty host and prefix are left out because their fields have OmitEmpty; priority has none and
  // is written even at 0.
  EXPECT_EQ(platform::record::ToJsonText(mx), R"({"ttl":300,"priority":0})");
}

// Each render must fail with an error that starts as given. The cases with a blank, a semicolon or
// a comma hold the rule that a value cannot add terms or tags of its own: "x -all" would otherwise
// put a second term into the SPF text.
TEST(MailRecords, RenderFailures) {
  struct Case {
    const char* Name;
    std::shared_ptr<common::dns::TemplatedRecord> Record;
    std::string Text;  // the start of the error
  };
  const Case cases[] = {
      {"MX host naming a missing field", From<common::dns::mx::Record>("host: '{{.Nope}}'\n"), "rendering MX host: template"},
      {"MX host with white space", From<common::dns::mx::Record>("host: 'a.example. 10 b.example.'\n"),
       "rendering MX host: MX host \"a.example. 10 b.example.\" must not contain white space"},
      {"SPF value that fails to render", From<common::dns::spf::Record>("mechanisms: [{name: ip, values: ['{{.Nope}}']}]\n"),
       "rendering SPF ip value: template"},
      {"SPF value list that fails to parse", From<common::dns::spf::Record>("mechanisms: [{name: ip, value-list: '{{'}]\n"),
       "rendering SPF ip value list: "},
      {"SPF value holding a blank", From<common::dns::spf::Record>("mechanisms: [{name: a, values: ['x -all']}]\n"),
       "SPF a value \"x -all\" must not contain white space"},
      {"DMARC entry that fails to render", From<common::dns::dmarc::Record>("report-uri-aggregate: ['{{.Nope}}']\n"),
       "rendering DMARC rua: template"},
      {"DMARC entry with a semicolon", From<common::dns::dmarc::Record>("report-uri-aggregate: ['a@example.org; p=none']\n"),
       "rendering DMARC rua: DMARC rua entry \"a@example.org; p=none\" must not contain"},
      {"DMARC entry with a comma", From<common::dns::dmarc::Record>("report-uri-failure: ['{{.Domain}},x@example.net']\n"),
       "rendering DMARC ruf: DMARC ruf entry \"example.org,x@example.net\" must not contain"},
      {"MTA-STS without an id", From<common::dns::mtasts::Record>("version: STSv1\n"), "mtasts: record has no id"},
      {"TLS-RPT without rua", From<common::dns::tlsrpt::Record>("version: TLSRPTv1\n"), "tlsrpt: record has no rua entry"},
      {"TLS-RPT entry with a semicolon", From<common::dns::tlsrpt::Record>("report-uri-aggregate: ['a@example.org; x=y']\n"),
       "tlsrpt: rua entry \"a@example.org; x=y\" must not contain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto st = c.Record->Render(Data());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.Text)) << st.error().Message();
  }
  // A failed DMARC list is left empty, so the record cannot publish a half-rendered list; the
  // failure list after it is not rendered.
  auto dmarc = From<common::dns::dmarc::Record>("policy: none\nreport-uri-aggregate: ['{{.Nope}}']\nreport-uri-failure: ['{{.Domain}}']\n");
  // Render takes the aggregate list first and stops there. The text below shows it: no rua tag,
  // and a ruf entry still holding its template, to which String and not Render has added mailto:.
  EXPECT_FALSE(dmarc->Render(Data()).has_value());
  EXPECT_EQ(dmarc->String(), "v=DMARC1; p=none; ruf=mailto:{{.Domain}}");
}

// Takes a policy from configuration to text. The mx lines keep their configured order, and the key
// max-age of the configuration becomes max_age in the text.
TEST(MailRecords, Policy) {
  auto config = From<common::dns::mtasts::Config>("mode: enforce\nmx: [mx1.example.org, '*.example.net']\nmax-age: 86400\n");
  const common::dns::mtasts::Policy policy = common::dns::mtasts::PolicyFromConfig(*config);
  auto text = common::dns::mtasts::FormatPolicy(policy);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "version: STSv1\nmode: enforce\nmx: mx1.example.org\nmx: *.example.net\nmax_age: 86400\n");

  // Of the three modes only none passes without an mx entry. The entry with a line feed would add
  // a second mode line to the policy; the error prints that line feed escaped, so the message
  // stays on one line.
  struct Case {
    const char* Name;
    common::dns::mtasts::Policy Policy;
    std::string Want;  // the text, or the error
    bool Ok;
  } cases[] = {
      {"none without mx", {"STSv1", "none", {}, 60}, "version: STSv1\nmode: none\nmax_age: 60\n", true},
      {"enforce without mx", {"STSv1", "enforce", {}, 60}, "mtasts: mode \"enforce\" requires at least one mx entry",
       false},
      {"testing without mx", {"STSv1", "testing", {}, 60}, "mtasts: mode \"testing\" requires at least one mx entry",
       false},
      {"an mx entry adding a line", {"STSv1", "testing", {"a.example.org\nmode: none"}, 60},
       "mtasts: mx \"a.example.org\\nmode: none\" contains a line break", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = common::dns::mtasts::FormatPolicy(c.Policy);
    // ASSERT, since the next check reads either the value or the error, and only one of them is
    // there.
    ASSERT_EQ(got.has_value(), c.Ok);
    EXPECT_EQ(c.Ok ? *got : got.error().Message(), c.Want);
  }
}

// Follows one handler through two good requests and a failing one, then tries a policy that is
// refused when the handler is made.
BRINMOR_CO_TEST(MailRecords, ServePolicy) {
  // Held here as a mutable policy, though the handler sees it as const, so the test can change it
  // between requests.
  auto policy = std::make_shared<common::dns::mtasts::Policy>(common::dns::mtasts::Policy{"STSv1", "enforce", {"mx.example.org"}, 600});
  auto handler = common::dns::mtasts::HTTPHandler(policy);
  BRINMOR_CO_ASSERT_OK(handler);
  for (int i = 0; i < 2; ++i) {
    auto request = platform::http::NewServerRequest(Background(), "GET", "/.well-known/mta-sts.txt");
    BRINMOR_CO_ASSERT_OK(request);
    platform::http::ResponseRecorder w;
    co_await (*handler)->ServeHTTP(w, *request);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain");
    // The HTTP cache time is 3600 although this policy has a max_age of 600: the header does not
    // follow the policy.
    EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), "max-age=3600");
    EXPECT_EQ(w.Body(), "version: STSv1\nmode: enforce\nmx: mx.example.org\nmax_age: 600\n");
  }
  // The policy as it stands at the request: now it cannot be formatted.
  policy->MX.clear();
  // The logger travels in the request's context, so the capture sees what the handler logs while
  // serving it.
  auto capture = std::make_shared<platform::log::testing::CaptureWriter>();
  auto ctx = platform::log::WithLogger(Background(), platform::log::Logger(capture));
  auto request = platform::http::NewServerRequest(ctx, "GET", "/.well-known/mta-sts.txt");
  BRINMOR_CO_ASSERT_OK(request);
  platform::http::ResponseRecorder w;
  co_await (*handler)->ServeHTTP(w, *request);
  // A failed format becomes a 500 with a fixed body; the log gets one message about the policy,
  // and the client is not told the cause. The content type now carries a charset, unlike that of a
  // served policy.
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "internal server error\n");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(capture->WithMessage("failed to format mta-sts policy").size(), 1u);

  // HTTPHandler already formats the policy while it is being made, so one that is invalid from the
  // start is refused here and not at the first request.
  auto none = common::dns::mtasts::HTTPHandler(std::make_shared<common::dns::mtasts::Policy>(common::dns::mtasts::Policy{"STSv1", "testing", {}, 1}));
  BRINMOR_CO_ASSERT(!none.has_value());
  EXPECT_EQ(none.error().Message(), "failed to format policy: mtasts: mode \"testing\" requires at least one mx entry");
}

}  // namespace
}  // namespace brinmor::common::dns
