/*
 * Follows mail DNS records from configuration to answered query. RenderSMTPRecords turns SMTP
 * domains into ordered records plus one joined error, SMTPRecordCache keeps the built form for a
 * limited time, and the SMTPRecords handler answers from that cache or passes the query on. The
 * cache tests share a fixture whose records, error and clock the test sets, so a change shows only
 * after the clock has moved past the lifetime. The remaining tests go through the server text, the
 * plug-in's setup and the source made for a tunnel.
 */
#include "servers/dns/smtp_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "agent/types/config.h"
#include "agent/types/search.h"
#include "servers/dns/embedded.h"
#include "servers/dns/instance.h"
#include "servers/dns/server_type.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

// A record of our own making, for rows the configured records cannot produce.
class SrFakeRecord final : public common::dns::DNSRecord {
 public:
  SrFakeRecord(std::string prefix, std::string type, std::string value)
      : prefix_(std::move(prefix)), type_(std::move(type)), value_(std::move(value)) {}
  std::string RecordPrefix() const override { return prefix_; }
  std::string RecordType() const override { return type_; }
  std::string RecordValue() const override { return value_; }

 private:
  std::string prefix_, type_, value_;
};

// With a DMARC policy and nothing else set, the domain renders to exactly one record and needs no
// files, so tests can count on its owner name. An empty name stands for the base domain itself.
SMTPDomain SrDMARCOnly(std::string name) {
  SMTPDomain d;
  d.Name = std::move(name);
  d.Records.DMARC.Policy = "reject";
  return d;
}

// Prefix and domain are joined without a separator because a prefix brings its own final dot:
// "_dmarc." and "mail.example.test" give "_dmarc.mail.example.test". The order of the records is
// kept, so a comparison with a list also checks the sorting.
std::vector<std::string> SrOwners(const RenderedSMTPRecords& r) {
  std::vector<std::string> out;
  for (const SMTPRecord& rec : r.Records) out.push_back(rec.Record->RecordPrefix() + rec.Domain);
  return out;
}

TEST(SMTPRecordsTest, CmpDomainsCountsPartsFirst) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The number of dot-separated parts decides before the text does: "a.b" beats "z" although a
  // sorts before z. A final dot opens one more, empty part, so "a." has two parts and beats "b".
  // With equal counts the text decides, as in "a.b" against "a.c".
  for (const Case& c : {Case{"", "", 0}, Case{"", "a", -1}, Case{"a.", "b", 1}, Case{"a.b", "z", 1},
                        Case{"a.b", "a.c", -1}, Case{"_dmarc.", "_dmarc.", 0}, Case{"_25._tcp.mx.", "default._domainkey.", 1},
                        Case{"_smtp._tls.", "_mta-sts.", 1}, Case{"", "_dmarc.", -1}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CmpDomains(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign; an ordering used for sorting has to be consistent
    // in this way.
    EXPECT_EQ(CmpDomains(c.b, c.a), -c.want);
  }
}

TEST(SMTPRecordsTest, DomainNamesAndRecordOrder) {
  testing::TempDir dir;
  // The state folder's DKIM record is read from this file, named after the domain and the selector
  // "default". Without it the record would be missing from the result and an error would be set.
  dir.Write("dkim_keys/example.test_default.dns", "v=DKIM1; p=abc");
  SMTPDomain apex;
  apex.Records.TLSRPT.ReportURIAggregate = {"mailto:tls@example.test"};
  apex.Records.DKIM.PublicKey = "key";
  apex.Records.MTASTS.ID = "1";
  apex.Records.SPF.All = true;
  apex.Records.DMARC.Policy = "none";
  apex.Records.MaddyDKIM.StateDir = dir.Path().string();
  // The apex domain is passed first but must come out last, so the order stems from the rendering
  // and not from the input.
  RenderedSMTPRecords got = RenderSMTPRecords("example.test", "me@example.test", "", {apex, SrDMARCOnly("mail")});
  EXPECT_FALSE(got.Err) << got.Err.Message();
  // Seven records: six from the apex and one from "mail". Within a domain the prefixes run
  // downwards by CmpDomains: three-part ones first, then "_mta-sts." before "_dmarc." because m
  // sorts after d, and the bare domain last. The two default._domainkey entries come from DKIM and
  // MaddyDKIM; equal owners are not merged.
  const std::vector<std::string> want = {
      "_dmarc.mail.example.test",            // the domain with more parts first
      "default._domainkey.example.test",     "default._domainkey.example.test", "_smtp._tls.example.test",
      "_mta-sts.example.test",               "_dmarc.example.test",             "example.test",
  };
  EXPECT_EQ(SrOwners(got), want);
}

TEST(SMTPRecordsTest, MissingFilesLeaveOnlyTheirRecordsOut) {
  testing::TempDir dir;
  SMTPDomain d = SrDMARCOnly("");
  // Both state folders point at the same empty folder, so the TLSA and the DKIM record fail
  // together while the DMARC record, which needs no file, must survive.
  d.Records.MaddyDANE.StateDir = dir.Path().string();
  d.Records.MaddyDKIM.StateDir = dir.Path().string();
  RenderedSMTPRecords got = RenderSMTPRecords("example.test", "", "", {d});
  EXPECT_EQ(SrOwners(got), std::vector<std::string>{"_dmarc.example.test"});
  // Records and error come back side by side: a set error does not mean that the record list is
  // empty.
  ASSERT_TRUE(got.Err);
  const std::string& text = got.Err.Message();
  // The error has one heading followed by a "type owner: reason" entry per failed record,
  // separated by line breaks. TLSA leads because its prefix has more parts than the DKIM one. The
  // reasons are left out of the check.
  EXPECT_EQ(text.rfind("error rendering DNS record: TLSA _25._tcp.mx.example.test: ", 0), 0u) << text;
  EXPECT_NE(text.find("\nTXT default._domainkey.example.test: "), std::string::npos) << text;
}

TEST(SMTPRecordsTest, NewRecordsSkipsEmptyEntries) {
  RecordsConfig config;
  EXPECT_TRUE(NewRecords(config).empty());
  config.MaddyDANE.Port = 26;  // a port alone is a record: it looks below the working folder
  config.DMARC.Policy = "none";
  std::vector<std::shared_ptr<common::dns::DNSRecord>> got = NewRecords(config);
  // A fatal check, since the next lines index the list. The order here is not the rendered one: by
  // CmpDomains "_26._tcp.mx." would stand before "_dmarc.".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->RecordPrefix(), "_dmarc.");
  EXPECT_EQ(got[1]->RecordPrefix(), "_26._tcp.mx.");
  // Changes the configuration after the records were made; the record already handed out must keep
  // the policy "none".
  config.DMARC.Policy = "reject";
  EXPECT_EQ(got[0]->RecordValue().find("reject"), std::string::npos) << "the records read a copy";
}

// The cache's fixture: a source whose records the test sets, a clock the test moves.
class SrCacheFixture : public ::testing::Test {
 protected:
  // The callbacks capture this and read the members at call time, so a test can change records_,
  // err_ or now_ between lookups. Render hands out copies, so a change to records_ reaches the
  // cache only with the next build. The log writer is shared between the logger and the test.
  SrCacheFixture() {
    SMTPRecordCacheOptions o;
    o.Render = [this] {
      ++calls_;
      return RenderedSMTPRecords{records_, err_};
    };
    o.CacheTTL = 10 * Second;
    o.Logger = platform::log::Logger(log_);
    o.Now = [this] { return now_; };
    cache_ = std::make_shared<SMTPRecordCache>(std::move(o));
  }
  void Add(std::string domain, std::string prefix, std::string type, std::string value) {
    records_.push_back(SMTPRecord{std::move(domain), std::make_shared<SrFakeRecord>(std::move(prefix), std::move(type),
                                                                                    std::move(value))});
  }
  // Counts over the whole life of the fixture, so expectations on it are running totals and not
  // counts per lookup.
  size_t Logged(std::string_view message) const { return log_->WithMessage(message).size(); }

  std::shared_ptr<platform::log::testing::CaptureWriter> log_ = std::make_shared<platform::log::testing::CaptureWriter>();
  std::vector<SMTPRecord> records_;
  Error err_;
  // Number of renders so far; it tells a cached answer from a rebuilt one where the records alone
  // would not.
  int calls_ = 0;
  // Starts at the clock's zero point. The first lookup must build even so, which means that the
  // cache cannot take a zero time as a sign of a fresh build.
  TimePoint now_{};
  // Declared last and therefore destroyed first, while the members its callbacks refer to still
  // exist.
  std::shared_ptr<SMTPRecordCache> cache_;
};

TEST_F(SrCacheFixture, NamesMatchInAnyCaseWithOrWithoutTheDot) {
  // The value carries a backslash before each quote, the escaped form of a record value. The
  // expected text further down has plain quotes, so building the record must remove the
  // backslashes.
  Add("Example.Test", "_dmarc.", "TXT", "\\\"v=DMARC1; p=none\\\"");
  for (const char* name : {"_dmarc.example.test.", "_dmarc.example.test", "_DMARC.Example.TEST"}) {
    SCOPED_TRACE(name);
    std::vector<RecordPtr> got = cache_->Lookup(name, kTypeTXT);
    ASSERT_EQ(got.size(), 1u);
    // The owner comes out in lower case with the final dot whatever the spelling in the query or
    // the configuration, and the TTL is 60.
    EXPECT_EQ(got[0]->Text(), "_dmarc.example.test.\t60\tIN\tTXT\t\"v=DMARC1; p=none\"");
  }
  // A known name with another type and the parent of a known name both give an empty list, not an
  // error.
  EXPECT_TRUE(cache_->Lookup("_dmarc.example.test", kTypeMX).empty());
  EXPECT_TRUE(cache_->Lookup("example.test", kTypeTXT).empty());
}

TEST_F(SrCacheFixture, RebuildsOncePerLifetime) {
  Add("example.test", "_dmarc.", "TXT", "\\\"v=DMARC1; p=none\\\"");
  EXPECT_EQ(cache_->Lookup("_dmarc.example.test", kTypeTXT).size(), 1u);
  EXPECT_EQ(calls_, 1);
  Add("example.test", "_dmarc.", "TXT", "\\\"v=DMARC1; p=reject\\\"");
  // One nanosecond short of the ten seconds: the record added above must not be visible yet and no
  // render may run.
  now_ += std::chrono::nanoseconds((10 * Second).Nanoseconds() - 1);
  EXPECT_EQ(cache_->Lookup("_dmarc.example.test", kTypeTXT).size(), 1u);
  EXPECT_EQ(calls_, 1);
  // At exactly ten seconds the build is stale, so the lifetime excludes its end point.
  now_ += std::chrono::nanoseconds(1);
  EXPECT_EQ(cache_->Lookup("_dmarc.example.test", kTypeTXT).size(), 2u);
  EXPECT_EQ(calls_, 2);
  // A build replaces the last one as a whole, also by nothing.
  records_.clear();
  now_ += std::chrono::seconds(10);
  EXPECT_TRUE(cache_->Lookup("_dmarc.example.test", kTypeTXT).empty());
  EXPECT_EQ(calls_, 3);
}

TEST_F(SrCacheFixture, PendingRecordsAreLoggedOncePerChange) {
  Add("example.test", "_dmarc.", "TXT", "\\\"v=DMARC1; p=none\\\"");
  const std::string pending = "some dns records are not rendered yet, serving the others";
  // The error text stays the same over the first two builds; that is what makes the second failure
  // no change. The record list is not empty, so lookups go on succeeding.
  err_ = Error("error rendering DNS record: TLSA _25._tcp.mx.example.test: no file");
  struct Step {
    const char* name;
    bool fix;  // clear the error before this build
    size_t want_pending, want_rendered;
  };
  // The wanted counts are totals: the first failure logs once, its repetition adds nothing, the
  // recovery adds the other message once, and a further good build is silent.
  for (const Step& s : {Step{"first failure", false, 1, 0}, Step{"the same failure again", false, 1, 0},
                        Step{"recovered", true, 1, 1}, Step{"still fine", true, 1, 1}}) {
    SCOPED_TRACE(s.name);
    if (s.fix) err_ = Error();
    EXPECT_EQ(cache_->Lookup("_dmarc.example.test", kTypeTXT).size(), 1u);
    EXPECT_EQ(Logged(pending), s.want_pending);
    EXPECT_EQ(Logged("all dns records rendered"), s.want_rendered);
    // A full lifetime passes, so the next step's lookup renders again instead of reading the
    // cache.
    now_ += std::chrono::seconds(10);
  }
}

TEST_F(SrCacheFixture, RecordsThatDoNotParseAreSkippedAndLogged) {
  Add("example.test", "_dmarc.", "TXT", "\\\"v=DMARC1; p=none\\\"");
  // This record belongs to another name and type than the lookup below, yet it must be logged,
  // because a build covers the whole record list and not just the name asked for.
  Add("example.test", "_25._tcp.mx.", "TLSA", "not a tlsa value");
  EXPECT_EQ(cache_->Lookup("_dmarc.example.test", kTypeTXT).size(), 1u);
  std::vector<std::map<std::string, std::string>> lines;
  for (const auto& rec : log_->TextRecords())
    if (rec.count("message") && rec.at("message") == "failed to build dns record") lines.push_back(rec);
  // One bad record gives one line. The check is fatal because the line is indexed next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["record_type"], "TLSA");
  // The logged domain is the bare one, without the "_25._tcp.mx." prefix.
  EXPECT_EQ(lines[0]["domain"], "example.test");
}

TEST_F(SrCacheFixture, LongTextIsCutAndBothDKIMRecordsAnswer) {
  // With the 18 characters of "v=DKIM1; k=rsa; p=" in front, the text has 618 bytes. A TXT string
  // holds at most 255, as its length is one byte, so at least three strings are needed, for
  // example 255, 255 and 108.
  const std::string long_key(600, 'k');
  RecordsConfig config;
  config.DKIM.PublicKey = long_key;
  for (const auto& r : NewRecords(config)) records_.push_back(SMTPRecord{"example.test", r});
  // A second record at the same owner and type; both must be answered as separate records and not
  // joined or replaced.
  Add("example.test", "default._domainkey.", "TXT", "\\\"v=DKIM1; p=second\\\"");
  std::vector<RecordPtr> got = cache_->Lookup("default._domainkey.example.test", kTypeTXT);
  ASSERT_EQ(got.size(), 2u);
  Message reply;
  for (const RecordPtr& rr : got) ASSERT_TRUE(reply.AddAnswer(*rr));
  std::vector<std::string> strings = reply.AnswerTXTStrings(0);
  ASSERT_GE(strings.size(), 3u);
  std::string joined;
  // The pieces are joined with nothing in between, as a reader of a DKIM record does, and must
  // give back the original text.
  for (const std::string& s : strings) {
    EXPECT_LE(s.size(), 255u);
    joined += s;
  }
  EXPECT_EQ(joined, "v=DKIM1; k=rsa; p=" + long_key);
  EXPECT_EQ(reply.AnswerTXTStrings(1), std::vector<std::string>{"v=DKIM1; p=second"});
  for (const std::string& text : reply.AnswerTexts()) EXPECT_NE(text.find("\t60\tIN\t"), std::string::npos) << text;
}

// The handler in a chain ending with nodata, answered through the framework.
BRINMOR_CO_TEST(SMTPRecordsTest, AnswersWhatItKnowsAndPassesTheRest) {
  SMTPRecordCacheOptions o;
  o.Render = [] { return RenderSMTPRecords("example.test", "", "", {SrDMARCOnly("")}); };
  auto cache = std::make_shared<SMTPRecordCache>(std::move(o));
  // The nodata handler stands behind the cache handler, so a query the cache cannot answer still
  // gets a proper reply.
  HandlerPtr chain = std::make_shared<SMTPRecords>(NewNoData(), cache);
  struct Case {
    const char* name;
    uint16_t type;
    size_t answers;
  };
  // Only the first case matches in both name and type. The others, among them the known name with
  // type CAA, fall through to nodata and come back as authoritative NOERROR replies without
  // answers.
  for (const Case& c : {Case{"_dmarc.example.test.", kTypeTXT, 1}, Case{"example.test.", kTypeMX, 0},
                        Case{"_dmarc.example.test.", kTypeCAA, 0}, Case{"www.example.test.", kTypeAAAA, 0}}) {
    SCOPED_TRACE(c.name);
    Result<Message> query = Message::Query(c.name, c.type, 7);
    // The plain gtest ASSERT macros leave with a return statement, which a coroutine does not
    // allow; hence the coroutine variants in these tests.
    BRINMOR_CO_ASSERT(bool(query));
    Result<std::vector<uint8_t>> wire = query->Wire();
    BRINMOR_CO_ASSERT(bool(wire));
    std::vector<uint8_t> answer = co_await AnswerQuery(Background(), chain, *wire, "udp", "127.0.0.1:5300");
    Result<Message> reply = Message::Parse(answer);
    BRINMOR_CO_ASSERT(bool(reply));
    EXPECT_EQ(reply->Rcode(), kRcodeNoError);
    EXPECT_TRUE(reply->Authoritative());
    EXPECT_EQ(reply->AnswerCount(), c.answers);
  }
}

TEST(SMTPRecordsTest, TheServerTextNamesThePluginOnlyWithMailRecords) {
  TemplateConfig config;
  config.ListenProtocol = "tls";
  config.ListenPort = 853;
  config.BaseDomain = "example.test";
  config.InstanceKey = "coredns-7";
  Result<std::string> without = RenderServerText(config, false);
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(without->find("smtprecords"), std::string::npos) << *without;
  // The callback renders no records at all. Its presence alone turns the plug-in line on, so the
  // server text does not depend on what is rendered later.
  config.SMTPRecords = [] { return RenderedSMTPRecords{}; };
  Result<std::string> with = RenderServerText(config, false);
  ASSERT_TRUE(with) << with.error().Message();
  // The instance key is the plug-in's only argument.
  EXPECT_NE(with->find("\n  smtprecords coredns-7\n"), std::string::npos) << *with;
}

BRINMOR_CO_TEST(SMTPRecordsTest, SetupRefusesAnInstanceWithoutMailRecords) {
  auto config = std::make_shared<TemplateConfig>();
  (void)NewEmbeddedServer(nullptr, "example.test", "", config, nullptr, {});  // registers the plug-ins
  // Registered without any mail records, so the key in the text resolves to an instance but the
  // setup finds nothing to serve.
  auto plugins = std::make_shared<InstancePlugins>();
  auto [key, remove] = RegisterInstance(plugins);
  std::string text = "dns://127.0.0.1:0 {\n  smtprecords " + key + "\n  nodata\n}\n";
  Result<std::unique_ptr<Instance>> started = co_await StartInstance(text, EmbeddedRegistry(), InstanceOptions{});
  // Removed only after the start has finished, since the setup needs the key, and before the
  // checks, so that a failed check leaves no entry behind.
  remove();
  BRINMOR_CO_ASSERT(!started);
  EXPECT_NE(started.error().Message().find("this instance has no smtp records"), std::string::npos)
      << started.error().Message();
}

// The DNS type's source renders with the tunnel's base domain and e-mail and the outbound
// address of the socks tunnel it found.
BRINMOR_CO_TEST(SMTPRecordsTest, TheServerTypeSourceRendersTheTunnelsValues) {
  // Only SearchOneWithWaiter finds a tunnel. The other searches come back empty or with an error,
  // so the outbound address in the result can only have come through the waiting search.
  class OneSocks final : public agent::types::SearchService {
   public:
    asio::awaitable<std::vector<agent::types::SearchResponse>> Search(agent::types::SearchOpts) override {
      co_return std::vector<agent::types::SearchResponse>{};
    }
    asio::awaitable<Result<agent::types::SearchResponse>> SearchOne(agent::types::SearchOpts) override {
      co_return Error("no element");
    }
    asio::awaitable<Result<agent::types::SearchResponse>> SearchOneWithWaiter(
        Context, std::shared_ptr<tunnel::model::Waiter<agent::types::SearchResponse>>,
        agent::types::SearchOpts) override {
      agent::types::SearchResponse found;
      found.Metadata.ForwardTargetInternetAddr = "198.51.100.7";
      co_return found;
    }
    std::shared_ptr<common::httpserver::Resource> TunnelExtension(const std::string&) override { return nullptr; }
  };
  agent::types::ReverseConfig tunnel;
  tunnel.TunnelName = "dns";
  tunnel.TunnelType = "coredns";
  tunnel::model::TunnelMetadata md;
  md.OriginAddr = "127.0.0.1:40000";
  md.BaseDomain = "example.test";
  md.PrincipalEmail = "owner@example.test";
  tunnel.MergeMetadata(md);
  auto settings = std::make_shared<Config>();
  settings->ListenAddress = "127.0.0.1:53";
  SMTPDomain mail;
  mail.Name = "mail";
  mail.Records.DMARC.Policy = "reject";
  mail.Records.DMARC.ReportURIAggregate = {"{{.Email}}"};
  common::dns::spf::Mechanism ip;
  ip.Name = "ip4";
  ip.Values = {"{{.OutboundIPList}}"};
  mail.Records.SPF.Mechanisms = {ip};
  settings->SMTPDomains = {mail};
  Result<TemplateConfig> got =
      co_await PopulateDynamicTemplateConfig(Background(), std::make_shared<OneSocks>(), tunnel, settings);
  BRINMOR_CO_ASSERT_OK(got);
  // The result carries a callback and not finished records; it must be set before it is called.
  BRINMOR_CO_ASSERT(bool(got->SMTPRecords));
  RenderedSMTPRecords rendered = got->SMTPRecords();
  EXPECT_FALSE(rendered.Err) << rendered.Err.Message();
  std::vector<std::string> texts;
  for (const SMTPRecord& r : rendered.Records) {
    Result<RecordPtr> rr = r.RR();
    BRINMOR_CO_ASSERT(bool(rr));
    texts.push_back((*rr)->Text());
  }
  // The DMARC record comes first because its prefix has more parts than the empty prefix of the
  // SPF record.
  BRINMOR_CO_ASSERT(texts.size() == 2u);
  EXPECT_NE(texts[0].find("_dmarc.mail.example.test.\t60\tIN\tTXT\t\""), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("mailto:owner@example.test"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("mail.example.test.\t60\tIN\tTXT\t\"v=spf1 ip4:198.51.100.7"), std::string::npos)
      << texts[1];
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
