/*
 * Checks TXT and TLSA records, the quoting beneath them and the refreshed content. The table tests
 * fill in a record, call Render with the tunnel's data, then let ParseRecordLine build a zone line
 * from its name and value and parse it back, so escaping and splitting are judged by what a DNS
 * parser reads. The last test drives a running refresh loop step by step through events and
 * promises, so its checks between fetches do not depend on timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "common/dns/quote.h"
#include "common/dns/testing/zone_line.h"
#include "common/dns/tlsa_record.h"
#include "common/dns/txt_record.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::common::dns {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;
using common::dns::testing::ParseRecordLine;

std::string Testdata(const char* name) { return std::string(BRINMOR_SOURCE_DIR) + "/src/common/dns/testdata/" + name; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pins the exact bytes of the quoted form. In the case cut before escaping, 254 c's and two quotes
// make 256 bytes: the first quote is byte 255 and ends the first piece, the second opens the next,
// although the first piece grows to 258 characters once escaped.
TEST(Quote, Pieces) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;
  } cases[] = {
      {"empty", "", R"(\"\")"},
      {"short", "v=spf1 -all", R"(\"v=spf1 -all\")"},
      {"255 bytes: one piece", std::string(255, 'a'), "\\\"" + std::string(255, 'a') + "\\\""},
      {"256 bytes: the second piece has one", std::string(256, 'a'),
       "\\\"" + std::string(255, 'a') + "\\\" \\\"a\\\""},
      {"300 bytes", std::string(300, 'b'), "\\\"" + std::string(255, 'b') + "\\\" \\\"" + std::string(45, 'b') + "\\\""},
      {"quote, backslash and controls as \\DDD", "a\"b\\c\td\ne\x7f", R"(\"a\034b\092c\009d\010e\127\")"},
      {"cut by bytes before escaping", std::string(254, 'c') + "\"\"",
       "\\\"" + std::string(254, 'c') + "\\034\\\" \\\"\\034\\\""},
      {"UTF-8 kept", "caf\xc3\xa9", "\\\"caf\xc3\xa9\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Quote(c.Text), c.Want);
  }
}

// The fields the templates below may name. Missing and Nope are not among them, which the failure
// cases rely on.
nlohmann::ordered_json Data(const std::string& dir = "") {
  return {{"Domain", "example.org"}, {"BaseDomain", "tunnels.example.net"}, {"Dir", dir}};
}

// Each record rendered with the tunnel's data, and the line a consumer builds from it read back by
// ldns: the owner, the character-strings or the data fields.
TEST(Records, RenderedLinesParse) {
  TempDir dir;
  dir.Write("dkim.txt", "v=DKIM1; k=rsa; p=abc\n");
  dir.Write("two.txt", "two\n\n");
  dir.Write("long.txt", std::string(300, 'x'));
  const std::string cert_hex = ReadText(Testdata("cert.der.hex"));
  // Two characters for each of the certificate's 401 bytes. A missing file or an added line feed
  // stops the test here and not as a long mismatch in the TLSA 3 0 0 row.
  ASSERT_EQ(cert_hex.size(), 802u);

  auto txt = [](std::string name, std::string value) {
    auto r = std::make_shared<TXTRecord>();
    r->Name = std::move(name);
    r->Value = std::move(value);
    return r;
  };
  auto file = [](std::string name, std::string path_template) {
    auto r = std::make_shared<TemplatedFileTXTRecord>();
    r->Name = std::move(name);
    r->PathTemplate = std::move(path_template);
    return r;
  };
  // Only selector and matching type vary. Selector 0 takes the whole certificate and 1 its public
  // key; matching type 0 keeps the bytes, 1 is SHA-256 and 2 is SHA-512, so the six rows cover
  // each valid pair.
  auto tlsa = [](uint8_t selector, uint8_t matching_type) {
    auto r = std::make_shared<TLSARecord>();
    r->CertPathTemplate = Testdata("cert.pem");
    r->Name = "mail";
    r->Proto = "tcp";
    r->Port = 25;
    r->Usage = 3;
    r->Selector = selector;
    r->MatchingType = matching_type;
    return r;
  };
  struct Row {
    const char* Name;
    std::shared_ptr<TemplatedRecord> Record;
    std::string Owner;
    std::vector<std::string> Strings;  // TXT
    std::string Rdata;                 // others
  };
  const Row rows[] = {
      {"TXT at the apex", txt("", "hello"), "example.org.", {"hello"}, ""},
      {"TXT with a templated value", txt("_verify", "site={{.Domain}} base={{.BaseDomain}}"),
       "_verify.example.org.", {"site=example.org base=tunnels.example.net"}, ""},
      {"TXT of 300 bytes in two strings", txt("", std::string(300, 'v')), "example.org.",
       {std::string(255, 'v'), std::string(45, 'v')}, ""},
      {"TXT whose value tries to end its string", txt("x", "a\" \"injected\\"), "x.example.org.",
       {"a\" \"injected\\"}, ""},
      {"TXT with a line feed and a semicolon", txt("", "one;\ntwo"), "example.org.", {"one;\ntwo"}, ""},
      {"file TXT loses one trailing line feed", file("default._domainkey", "{{.Dir}}/dkim.txt"),
       "default._domainkey.example.org.", {"v=DKIM1; k=rsa; p=abc"}, ""},
      {"file TXT loses only one", file("", "{{.Dir}}/two.txt"), "example.org.", {"two\n"}, ""},
      {"file TXT of 300 bytes", file("", "{{.Dir}}/long.txt"), "example.org.",
       {std::string(255, 'x'), std::string(45, 'x')}, ""},
      {"TLSA 3 0 0", tlsa(0, 0), "_25._tcp.mail.example.org.", {}, "3 0 0 " + cert_hex},
      {"TLSA 3 0 1", tlsa(0, 1), "_25._tcp.mail.example.org.", {},
       "3 0 1 c446886e1ca0ce66d896597d2cf566ccc442c28ee4eb0c5765e9f612bfa5e007"},
      {"TLSA 3 0 2", tlsa(0, 2), "_25._tcp.mail.example.org.", {},
       "3 0 2 5ee84c41b1de476485031f744443abdf4d59cad61c9533f1e8d59445a18d466f37a181c972efb60bbca45b75f6a3adad6a1cde7"
       "20741f2e6bd8120f22939cd33"},
      {"TLSA 3 1 0", tlsa(1, 0), "_25._tcp.mail.example.org.", {},
       "3 1 0 3059301306072a8648ce3d020106082a8648ce3d03010703420004cf3bd47f378a3a4f18137efe5ab58fa92a9c96f24ff78ff585"
       "e33336babb75ba073b74aab037737c996fc0ee03d65f7a3e0a2513017a7ba6fae6f5a02d44bfbf"},
      {"TLSA 3 1 1", tlsa(1, 1), "_25._tcp.mail.example.org.", {},
       "3 1 1 f583f33c503fa23effe312847d958c4bbd78b946fcc1a417bc6c030881b9ee4a"},
      {"TLSA 3 1 2", tlsa(1, 2), "_25._tcp.mail.example.org.", {},
       "3 1 2 a1f910b5946b63109959ecf93a79260b9658e9cf50b3ea9a9a4527b4d22e00e17ace9cd78a2a1ccc0a65399d33b5f88375da8c0"
       "aa8fb255c3587c2097a61323a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    auto st = row.Record->Render(Data(dir.Path()));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_FALSE(row.Record->Empty());
    // A cast across to the other base of the same object. The reference form throws when a record
    // type does not implement DNSRecord, so a wrong row cannot pass unnoticed.
    const auto& dns = dynamic_cast<const DNSRecord&>(*row.Record);
    auto parsed = ParseRecordLine(dns, "example.org");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->Owner, row.Owner);
    EXPECT_EQ(parsed->Type, dns.RecordType());
    // TXT is compared after the parser has taken off quotes and escapes, so the wanted strings are
    // plain text: 300 bytes come back as pieces of 255 and 45.
    if (dns.RecordType() == "TXT") {
      EXPECT_EQ(parsed->Strings, row.Strings) << parsed->Line;
      continue;
    }
    // The record's own text must match exactly, in lower-case hex. The parsed data is lowered
    // first, so the case in which ldns prints hex does not matter.
    EXPECT_EQ(dns.RecordValue(), row.Rdata);
    std::string rdata = parsed->Rdata;
    std::transform(rdata.begin(), rdata.end(), rdata.begin(), ::tolower);
    EXPECT_EQ(rdata, row.Rdata) << parsed->Line;
  }
}

// A value of more than 255 bytes in one string is what ldns refuses: the splitting matters.
TEST(Records, LongStringRefusedWhole) {
  // Puts 300 bytes between one pair of escaped quotes without going through Quote, which would
  // have cut them.
  class Unsplit final : public DNSRecord {
   public:
    std::string RecordPrefix() const override { return ""; }
    std::string RecordType() const override { return "TXT"; }
    std::string RecordValue() const override { return "\\\"" + std::string(300, 'a') + "\\\""; }
  };
  EXPECT_FALSE(ParseRecordLine(Unsplit(), "example.org").has_value());
}

// Prefix and TTL come straight from the fields, so no render is needed. An empty name adds no
// label and no stray dot, and a TTL of 0 reports DefaultTTL.
TEST(Records, TXTFields) {
  TXTRecord r;
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.RecordPrefix(), "");
  EXPECT_EQ(r.RecordTTL(), 60u);
  r.Name = "a";
  r.TTL = 300;
  EXPECT_EQ(r.RecordPrefix(), "a.");
  EXPECT_EQ(r.RecordTTL(), 300u);

  TLSARecord t;
  t.Port = 587;
  t.Proto = "tcp";
  EXPECT_EQ(t.RecordPrefix(), "_587._tcp.");
  t.Name = "smtp";
  EXPECT_EQ(t.RecordPrefix(), "_587._tcp.smtp.");
}

// Each render must fail with an error that starts as given. An empty Text accepts any message and
// is used where the file itself is missing.
TEST(Records, RenderFailures) {
  TempDir dir;
  struct Case {
    const char* Name;
    std::shared_ptr<TemplatedRecord> Record;
    std::string Text;  // the error text's start
  };
  auto txt = std::make_shared<TXTRecord>();
  txt->Value = "{{.Missing}}";
  auto unparsable = std::make_shared<TXTRecord>();
  unparsable->Value = "{{";
  auto missing_file = std::make_shared<TemplatedFileTXTRecord>();
  missing_file->PathTemplate = "{{.Dir}}/none.txt";
  auto bad_path = std::make_shared<TemplatedFileTXTRecord>();
  bad_path->PathTemplate = "{{.Nope}}";
  auto tlsa = [](uint8_t selector, uint8_t matching_type) {
    auto r = std::make_shared<TLSARecord>();
    r->CertPathTemplate = Testdata("cert.pem");
    r->Selector = selector;
    r->MatchingType = matching_type;
    return r;
  };
  auto no_cert = std::make_shared<TLSARecord>();
  no_cert->CertPathTemplate = "{{.Dir}}/none.pem";
  // Names a file that exists, so the refusal can come only from the period left at its default.
  auto zero_period = std::make_shared<TemplatedFileTXTRecord>();
  zero_period->PathTemplate = Testdata("cert.pem");
  zero_period->AutoRefresh = true;
  const Case cases[] = {
      {"a field the data lacks", txt, "rendering TXT value: template \"{{.Missing}}\" names a field"},
      {"a template that does not parse", unparsable, "rendering TXT value: "},
      {"a file that is not there", missing_file, ""},
      {"a path template naming no field", bad_path, "template \"{{.Nope}}\" names a field"},
      {"TLSA selector 2", tlsa(2, 1), "dns: bad MatchingType or Selector"},
      {"TLSA matching type 3", tlsa(1, 3), "dns: bad MatchingType or Selector"},
      {"TLSA without its certificate", no_cert, ""},
      {"auto-refresh without a period", zero_period, "dns: auto-refresh needs a positive period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto st = c.Record->Render(Data(dir.Path()));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.Text)) << st.error().Message();
  }
  // A record whose file could not be read has nothing yet, but still something to publish.
  EXPECT_FALSE(missing_file->Empty());
  EXPECT_EQ(missing_file->String(), "");
  EXPECT_FALSE(no_cert->Empty());
}

// The first successful render fetches; later ones keep that content, whatever their data.
TEST(Records, RenderedOnce) {
  // Both directories hold a file of the same name with different text, so the result tells which
  // one was read.
  TempDir a, b;
  a.Write("v.txt", "first");
  b.Write("v.txt", "second");
  TemplatedFileTXTRecord r;
  r.PathTemplate = "{{.Dir}}/v.txt";
  ASSERT_TRUE(r.Render(Data(a.Path())).has_value());
  ASSERT_TRUE(r.Render(Data(b.Path())).has_value());
  EXPECT_EQ(r.String(), "first");
  // A copy shares the content.
  TemplatedFileTXTRecord copy = r;
  EXPECT_EQ(copy.String(), "first");

  TemplatedFileTXTRecord late;
  late.PathTemplate = "{{.Dir}}/v.txt";
  // A failed first render leaves the content empty, so the next one still fetches, this time from
  // b.
  EXPECT_FALSE(late.Render(Data("/nonexistent")).has_value());
  ASSERT_TRUE(late.Render(Data(b.Path())).has_value());
  EXPECT_EQ(late.String(), "second");
}

// The refresh loop fetches every period: a success replaces the content, even by an empty
// one, a failure keeps the old.
BRINMOR_CO_TEST(Records, Refreshes) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // The third and fourth fetches say they began, then wait for the test's go.
  struct Steps {
    std::atomic<int> Calls{0};
    Event began3, began4;
    // Gates the test opens once each. They stand before the futures taken from them, because
    // members are initialised in declaration order.
    std::promise<void> go3, go4;
    std::shared_future<void> Gate3 = go3.get_future().share(), gate4 = go4.get_future().share();
  };
  // Shared with the fetch, which the content keeps and runs on a pool thread, so the steps live as
  // long as either needs them.
  auto steps = std::make_shared<Steps>();
  auto fetch = [steps]() -> Result<std::string> {
    // Each call takes its own number: 1 fills the content, 2 fails, 3 and 4 wait at their gates,
    // and later calls return at once.
    const int n = ++steps->Calls;
    if (n == 1) return std::string("one");
    if (n == 2) return Error("gone for now");
    if (n == 3) {
      steps->began3.Set();
      // Blocks a pool thread and not the test's executor, which can run the checks meanwhile.
      steps->Gate3.wait();
      return std::string();
    }
    if (n == 4) {
      steps->began4.Set();
      steps->gate4.wait();
    }
    return std::string("later");
  };
  RefreshableContent content;
  BRINMOR_CO_ASSERT_OK(content.Render(fetch, true, 10 * Millisecond));
  EXPECT_EQ(content.Value(), "one");
  // The spawned loop has to take the Refreshing flag before the next call tries, since only the
  // call that sets it first loops.
  tasks.Spawn(content.RefreshLoop(tasks.Ctx()));
  // A second loop does nothing but return.
  co_await content.RefreshLoop(Background());
  // Fetches run one after another, so once the third has begun, the second has ended and its
  // failure has been handled.
  BRINMOR_CO_ASSERT_OK(co_await steps->began3.Wait(Background()));
  EXPECT_EQ(content.Value(), "one");  // the failed second fetch kept it
  steps->go3.set_value();
  BRINMOR_CO_ASSERT_OK(co_await steps->began4.Wait(Background()));
  EXPECT_EQ(content.Value(), "");  // replaced by the third's empty content
  // Opened before the stop, so no pool thread stays waiting at the gate while the tasks end.
  steps->go4.set_value();
  co_await tasks.Stop(5 * Second);

  // Without auto-refresh there is no loop.
  RefreshableContent fixed;
  // The zero period passes because it is checked only with auto-refresh. At least four calls have
  // been made by now, so the fetch does not wait.
  BRINMOR_CO_ASSERT_OK(fixed.Render(fetch, false, Duration()));
  const int before = steps->Calls;
  // No fetch was kept for a loop, so this returns before any sleep, and the counter stays as it
  // was.
  co_await fixed.RefreshLoop(Background());
  EXPECT_EQ(steps->Calls, before);
}

}  // namespace
}  // namespace brinmor::common::dns
