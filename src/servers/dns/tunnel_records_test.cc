/*
 * Drives the tunnel record cache, and the handler in front of it, with a scripted tunnel search, a
 * clock moved by hand and a captured log. Cache tests set the search's tunnels and then ask,
 * either through the whole chain with DnsRecAsk or from the cache alone with DnsRecTexts. A change
 * of tunnels shows only once the clock has moved by the lifetime, so the order is: set the
 * tunnels, move the clock, ask. The count of searches tells a cached answer from a rebuilt one.
 * Two tests call the reply and TXT builders directly, and the last one queries a running embedded
 * server with kdig.
 */
#include "servers/dns/tunnel_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

// libldns defines true and false as macros unless this header says they exist.
#include <stdbool.h>
#include <ldns/ldns.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/types/config.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/process/process.h"
#include "servers/dns/embedded.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

// The agent's tunnels as the test sets them; counts the searches, and holds each search until
// the gate opens when one is set.
class DnsRecSearch final : public agent::types::SearchService {
 public:
  // The count and the event come before the gate, so a test can tell that a build is inside the
  // search while it is still held there. The list is copied after the gate opens: a build sees the
  // tunnels as they are at that moment.
  asio::awaitable<std::vector<agent::types::SearchResponse>> Search(agent::types::SearchOpts) override {
    ++Searches;
    Entered.Set();
    // Waits on the background context, so cancelling a lookup does not release the search; only
    // opening the gate does.
    if (Gate) (void)co_await Gate->Wait(Background());
    co_return Tunnels;
  }
  // Fails instead of returning an empty tunnel, so that a caller that came to depend on it would
  // notice.
  asio::awaitable<Result<agent::types::SearchResponse>> SearchOne(agent::types::SearchOpts) override {
    co_return Errorf("not used");
  }
  asio::awaitable<Result<agent::types::SearchResponse>> SearchOneWithWaiter(
      Context, std::shared_ptr<tunnel::model::Waiter<agent::types::SearchResponse>>, agent::types::SearchOpts) override {
    co_return Errorf("not used");
  }
  std::shared_ptr<common::httpserver::Resource> TunnelExtension(const std::string&) override { return nullptr; }

  std::vector<agent::types::SearchResponse> Tunnels;
  int Searches = 0;
  // Never reset here, so it marks only the first search of a test.
  Event Entered;
  // Null lets every search return at once. A test that wants to hold a build sets it before the
  // first lookup.
  std::shared_ptr<Event> Gate;
};

// The ID and base domain are derived from the name: "broken" gives "id-broken" and
// "broken.tunnels.test", which the log checks rely on. Names within one list must differ, because
// the cache keeps each tunnel's earlier records by its ID. An empty `dns_config` makes a tunnel
// without records.
agent::types::SearchResponse DnsRecTunnel(std::string name, std::vector<std::string> domains, std::string dns_config) {
  auto config = std::make_shared<agent::types::ReverseConfig>();
  config->TunnelName = name;
  config->TunnelType = "tcp";
  agent::types::SearchResponse r;
  r.Config = config;
  r.Metadata.ID = "id-" + name;
  r.Metadata.BaseDomain = name + ".tunnels.test";
  r.Metadata.EndpointDomains = std::move(domains);
  r.Metadata.DNSConfig = std::move(dns_config);
  return r;
}

// A clock the test moves.
struct DnsRecClock {
  // Starts well away from the default TimePoint, so an unset build time cannot pass for a recent
  // one.
  TimePoint At = TimePoint() + 1000 * Hour.Chrono();
  NowFunc Func() {
    return [this] { return At; };
  }
};

// The cache's clock function points into this object's Clock, so a setup must stay where it was
// built: a copy's cache would still read the original's clock. Clock is declared before Cache and
// is therefore destroyed after the setup has let go of the cache.
struct DnsRecSetup {
  std::shared_ptr<DnsRecSearch> Search = std::make_shared<DnsRecSearch>();
  std::shared_ptr<platform::log::testing::CaptureWriter> Log =
      std::make_shared<platform::log::testing::CaptureWriter>();
  DnsRecClock Clock;
  std::shared_ptr<TunnelRecordCache> Cache;
  HandlerPtr Chain;

  explicit DnsRecSetup(Duration ttl = 30 * Second) {
    TunnelRecordCacheOptions o;
    o.Search = Search;
    o.BaseDomain = "dns.example.test";
    o.PrincipalEmail = "ops@example.test";
    o.CacheTTL = ttl;
    o.Logger = platform::log::Logger(Log);
    o.Now = Clock.Func();
    Cache = std::make_shared<TunnelRecordCache>(o);
    // The cache's handler passes unknown names on, so the chain needs a last handler that still
    // gives a reply.
    Chain = std::make_shared<TunnelDNS>(NewNoData(), Cache);
  }
};

struct DnsRecAnswer {
  // No parsed reply carries -1, so a reply that cannot be parsed fails the caller's check for
  // NOERROR.
  int Rcode = -1;
  bool Authoritative = false;
  uint16_t Id = 0;
  std::vector<std::string> Answers;
};

// Sends the query and reads the reply in wire form, so the checks cover what a client would
// receive, name compression included. The name must be valid, because the built query is
// dereferenced unchecked. The fixed ID 4242 lets the caller check that the reply carries the
// request's ID.
asio::awaitable<DnsRecAnswer> DnsRecAsk(HandlerPtr chain, std::string name, uint16_t type) {
  std::vector<uint8_t> wire = *Message::Query(name, type, 4242)->Wire();
  std::string transport = "udp", remote = "127.0.0.1:1";
  std::vector<uint8_t> got = co_await AnswerQuery(Background(), chain, std::move(wire), transport, remote);
  auto reply = Message::Parse(got);
  if (!reply) co_return DnsRecAnswer{};
  co_return DnsRecAnswer{reply->Rcode(), reply->Authoritative(), reply->Id(), reply->AnswerTexts()};
}

// The TXT answers' texts of a name, through the cache alone.
asio::awaitable<std::vector<std::string>> DnsRecTexts(std::shared_ptr<TunnelRecordCache> cache, std::string name) {
  std::vector<RecordPtr> found = co_await cache->Lookup(Background(), std::move(name), kTypeTXT);
  std::vector<std::string> out;
  // The text is owner, TTL, class, type and data separated by tabs, the form in which the expected
  // values are written.
  for (const RecordPtr& rr : found) out.push_back(rr->Text());
  co_return out;
}

// The record is named "t", so a tunnel at a.example.test publishes t.a.example.test. The value is
// pasted into the JSON unescaped and must hold no quotes or backslashes.
std::string DnsRecTXT(const std::string& value) { return R"({"txt":[{"name":"t","value":")" + value + R"("}]})"; }

BRINMOR_CO_TEST(DnsTunnelRecordsTest, AnswersEachTunnelsRecordsUnderItsEndpointDomains) {
  DnsRecSetup s;
  // "app" has one record of each kind. "two" has two domains, so its single MX template is
  // rendered once for each. "first" and "second" share a domain, so their TXT records meet under
  // one key in the order of the tunnels.
  s.Search->Tunnels = {
      DnsRecTunnel("app", {"app.example.test"},
                   R"({"mx":[{"priority":10}],)"
                   R"("txt":[{"name":"_info","value":"v={{.Domain}} {{.BaseDomain}} {{.Email}}"}],)"
                   R"("cname":[{"name":"www","target":"{{.BaseDomain}}"}],)"
                   R"("srv":[{"name":"_imaps._tcp","priority":1,"weight":2,"port":993,"target":"mail.{{.Domain}}","ttl":300}]})"),
      DnsRecTunnel("two", {"a.example.test", "b.example.test"},
                   R"({"mx":[{"prefix":"mail","host":"mx.{{.Domain}}","priority":5,"ttl":120}]})"),
      DnsRecTunnel("plain", {"plain.example.test"}, ""),
      DnsRecTunnel("first", {"shared.example.test"}, R"({"txt":[{"value":"one"}]})"),
      DnsRecTunnel("second", {"shared.example.test"}, R"({"txt":[{"value":"two"}]})"),
  };
  struct Case {
    const char* Name;
    uint16_t Type;
    std::vector<std::string> Want;
  };
  // The wanted texts show how a record is derived: the SRV name "_imaps._tcp" is put before
  // app.example.test, and its TTL is the configured 300, while records that give none show 60. The
  // www name holds a CNAME, yet an A query for it gets nothing, since only a CNAME query matches
  // that type.
  const std::vector<Case> cases = {
      {"app.example.test.", kTypeMX, {"app.example.test.\t60\tIN\tMX\t10 app.example.test."}},
      // Found all the same; the names read back in the question's case because the answer's
      // names are compressed into pointers at the question.
      {"APP.Example.TEST.", kTypeMX, {"APP.Example.TEST.\t60\tIN\tMX\t10 APP.Example.TEST."}},
      {"_info.app.example.test.", kTypeTXT,
       {"_info.app.example.test.\t60\tIN\tTXT\t\"v=app.example.test dns.example.test ops@example.test\""}},
      {"www.app.example.test.", kTypeCNAME, {"www.app.example.test.\t60\tIN\tCNAME\tdns.example.test."}},
      {"_imaps._tcp.app.example.test.", kTypeSRV,
       {"_imaps._tcp.app.example.test.\t300\tIN\tSRV\t1 2 993 mail.app.example.test."}},
      {"mail.a.example.test.", kTypeMX, {"mail.a.example.test.\t120\tIN\tMX\t5 mx.a.example.test."}},
      {"mail.b.example.test.", kTypeMX, {"mail.b.example.test.\t120\tIN\tMX\t5 mx.b.example.test."}},
      {"shared.example.test.", kTypeTXT,
       {"shared.example.test.\t60\tIN\tTXT\t\"one\"", "shared.example.test.\t60\tIN\tTXT\t\"two\""}},
      // Passed on and ended by nodata: an empty authoritative NOERROR answer.
      {"app.example.test.", kTypeA, {}},
      {"www.app.example.test.", kTypeA, {}},
      {"app.example.test.", kTypeANY, {}},
      {"app.example.test.", kTypeCNAME, {}},
      {"plain.example.test.", kTypeMX, {}},
      {"mail.app.example.test.", kTypeMX, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + TypeName(c.Type));
    DnsRecAnswer got = co_await DnsRecAsk(s.Chain, c.Name, c.Type);
    EXPECT_EQ(got.Rcode, kRcodeNoError);
    EXPECT_TRUE(got.Authoritative);
    EXPECT_EQ(got.Id, 4242);
    EXPECT_EQ(got.Answers, c.Want);
  }
  EXPECT_EQ(s.Search->Searches, 1) << "one build serves every query of its lifetime";
  // A tunnel without `dns_config`, such as "plain", is no error and logs nothing.
  EXPECT_TRUE(s.Log->Lines().empty());
}

BRINMOR_CO_TEST(DnsTunnelRecordsTest, ARecordThatDoesNotRenderIsLoggedAndSkipped) {
  struct Case {
    const char* Name;
    std::string Config;
    uint16_t Type;
    const char* Message;
    const char* RecordValue;
  };
  // Each configuration pairs one record that fails with one that is built. Three fail on an
  // unknown template field; the MX one fails because its host has a space and is no valid name.
  const std::vector<Case> cases = {
      {"txt", R"({"txt":[{"value":"{{.Missing}}"},{"value":"kept"}]})", kTypeTXT, "failed to render TXT record",
       R"(\"{{.Missing}}\")"},
      {"mx", R"({"mx":[{"priority":5,"host":"bad host"},{"priority":6,"host":"kept.example.test"}]})", kTypeMX,
       "failed to render MX record", "5 bad host"},
      {"cname", R"({"cname":[{"target":"{{.Nope}}"},{"name":"x","target":"kept.example.test"}]})", kTypeCNAME,
       "failed to render CNAME record", "{{.Nope}}"},
      {"srv", R"({"srv":[{"priority":1,"weight":2,"port":3,"target":"{{.Nope}}"},{"port":4,"target":"kept"}]})",
       kTypeSRV, "failed to render SRV record", "1 2 3 {{.Nope}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new setup for each case starts with an empty cache and log, so the single line expected
    // below belongs to this configuration.
    DnsRecSetup s;
    s.Search->Tunnels = {DnsRecTunnel("t", {"d.example.test"}, c.Config)};
    std::vector<RecordPtr> got = co_await s.Cache->Lookup(Background(), "d.example.test.", c.Type);
    // The surviving CNAME record is named "x" while the others sit at the domain itself, so both
    // names are asked and the counts added. The clock stands still, so this lookup reuses the
    // build and does not log the failure twice.
    std::vector<RecordPtr> more = co_await s.Cache->Lookup(Background(), "x.d.example.test.", c.Type);
    EXPECT_EQ(got.size() + more.size(), 1u) << "the other record of the tunnel is built";
    std::vector<std::map<std::string, std::string>> lines = s.Log->TextRecords();
    // Must end the test on failure, because the checks below index the first line.
    BRINMOR_CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0]["message"], c.Message);
    EXPECT_EQ(lines[0]["record_value"], c.RecordValue);
    EXPECT_EQ(lines[0]["endpoint"], "d.example.test");
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_FALSE(lines[0]["error"].empty());
  }
}

// A change is seen by the first query at least one lifetime after the build, not before.
BRINMOR_CO_TEST(DnsTunnelRecordsTest, AChangeIsSeenOnceTheBuildHasLivedItsLifetime) {
  DnsRecSetup s(10 * Second);
  s.Search->Tunnels = {DnsRecTunnel("a", {"a.example.test"}, DnsRecTXT("first"))};
  const std::vector<std::string> first = {"t.a.example.test.\t60\tIN\tTXT\t\"first\""};
  const std::vector<std::string> second = {"t.a.example.test.\t60\tIN\tTXT\t\"second\""};
  EXPECT_EQ(co_await DnsRecTexts(s.Cache, "t.a.example.test."), first);
  // Changed while the build is fresh, so the next lookup must still give the old value.
  s.Search->Tunnels = {DnsRecTunnel("a", {"a.example.test"}, DnsRecTXT("second"))};
  // The build is now one nanosecond short of 10 seconds old, the last moment at which it counts as
  // fresh.
  s.Clock.At += (10 * Second - Nanosecond).Chrono();
  EXPECT_EQ(co_await DnsRecTexts(s.Cache, "t.a.example.test."), first);
  EXPECT_EQ(s.Search->Searches, 1);
  // Its age is now exactly 10 seconds, and a build that has reached its lifetime is stale.
  s.Clock.At += Nanosecond.Chrono();
  EXPECT_EQ(co_await DnsRecTexts(s.Cache, "t.a.example.test."), second);
  EXPECT_EQ(s.Search->Searches, 2);
  // A tunnel that goes takes its records with it at the next build.
  s.Search->Tunnels.clear();
  // Counted from the second build, which was made at the clock's present time.
  s.Clock.At += (10 * Second).Chrono();
  EXPECT_TRUE((co_await DnsRecTexts(s.Cache, "t.a.example.test.")).empty());
}

// A tunnel whose configuration breaks keeps its own earlier records; the others follow their
// changes, and a broken tunnel in the first build keeps nobody else's records out.
BRINMOR_CO_TEST(DnsTunnelRecordsTest, ABrokenConfigurationHoldsBackOnlyItsOwnTunnel) {
  DnsRecSetup s(1 * Second);
  // Not a coroutine itself: it returns the awaitable of DnsRecTexts, which takes its arguments by
  // value, so nothing refers back to the lambda while the lookup is suspended.
  auto ask = [&s](std::string name) { return DnsRecTexts(s.Cache, std::move(name)); };
  auto txt = [](const std::string& owner, const std::string& value) {
    return std::vector<std::string>{owner + "\t60\tIN\tTXT\t\"" + value + "\""};
  };
  // In the first build the broken tunnel has no earlier records to keep, so its name gives nothing
  // while the good one is answered.
  s.Search->Tunnels = {DnsRecTunnel("good", {"good.example.test"}, DnsRecTXT("g1")),
                       DnsRecTunnel("broken", {"broken.example.test"}, "{not json")};
  EXPECT_EQ(co_await ask("t.good.example.test."), txt("t.good.example.test.", "g1"));
  EXPECT_TRUE((co_await ask("t.broken.example.test.")).empty());

  struct Step {
    const char* Name;
    std::string Good, Broken;
    std::vector<std::string> WantGood, WantBroken;
    size_t Errors;  // error lines of this build
  };
  // The steps build on each other and cannot be reordered: "b1" from the first step is still
  // served in the third, two builds later, because each build carries the kept records forward.
  // The configurations break in different ways: a number where the list of TXT records belongs,
  // and text that is not complete JSON.
  const std::vector<Step> steps = {
      {"the broken one is fixed", DnsRecTXT("g1"), DnsRecTXT("b1"), txt("t.good.example.test.", "g1"),
       txt("t.broken.example.test.", "b1"), 0},
      {"it breaks again while the other changes", DnsRecTXT("g2"), "{\"txt\":7}", txt("t.good.example.test.", "g2"),
       txt("t.broken.example.test.", "b1"), 1},
      {"and stays broken over another build", DnsRecTXT("g3"), "[", txt("t.good.example.test.", "g3"),
       txt("t.broken.example.test.", "b1"), 1},
      {"it is fixed with a new value", DnsRecTXT("g3"), DnsRecTXT("b2"), txt("t.good.example.test.", "g3"),
       txt("t.broken.example.test.", "b2"), 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    // Removes the lines of earlier builds, so that Errors counts this step's build alone.
    s.Log->Clear();
    s.Search->Tunnels = {DnsRecTunnel("good", {"good.example.test"}, step.Good),
                         DnsRecTunnel("broken", {"broken.example.test"}, step.Broken)};
    // Moves exactly one lifetime, so the first question of the step rebuilds and the second reads
    // the same build. A broken tunnel is thus logged once per step.
    s.Clock.At += (1 * Second).Chrono();
    EXPECT_EQ(co_await ask("t.good.example.test."), step.WantGood);
    EXPECT_EQ(co_await ask("t.broken.example.test."), step.WantBroken);
    std::vector<std::map<std::string, std::string>> lines = s.Log->TextRecords();
    EXPECT_EQ(lines.size(), step.Errors);
    // Steps without errors have no line to look at, and a wrong count has already been reported
    // above.
    if (lines.size() == 1) {
      EXPECT_EQ(lines[0]["message"], "error adding tunnel records; keeping previous cache to avoid NXDOMAIN");
      EXPECT_EQ(lines[0]["tunnel_name"], "broken");
      EXPECT_EQ(lines[0]["tunnel_id"], "id-broken");
      EXPECT_EQ(lines[0]["tunnel_type"], "tcp");
      EXPECT_EQ(lines[0]["tunnel_base_domain"], "broken.tunnels.test");
      EXPECT_NE(lines[0]["error"].find("parsing tunnel dns config: "), std::string::npos) << lines[0]["error"];
    }
  }
  // A broken tunnel that goes away takes its kept records with it.
  s.Search->Tunnels = {DnsRecTunnel("broken", {"broken.example.test"}, "{")};
  s.Clock.At += (1 * Second).Chrono();
  // The configuration is still broken, so "b2" lives through this build. Only the next one, whose
  // search no longer returns the tunnel, drops it.
  EXPECT_EQ(co_await ask("t.broken.example.test."), txt("t.broken.example.test.", "b2"));
  s.Search->Tunnels.clear();
  s.Clock.At += (1 * Second).Chrono();
  EXPECT_TRUE((co_await ask("t.broken.example.test.")).empty());
}

// Runs detached, so it takes everything by value: its frame shares ownership of the cache, the
// result and the event however long the lookup lasts.
asio::awaitable<void> DnsRecLookupInto(std::shared_ptr<TunnelRecordCache> cache, Context ctx,
                                       std::shared_ptr<std::vector<RecordPtr>> out, std::shared_ptr<Event> done) {
  *out = co_await cache->Lookup(ctx, "t.a.example.test.", kTypeTXT);
  // Set after the result is stored, so whoever waits for the event reads a complete answer.
  done->Set();
}

// Queries that find the cache stale while a build runs wait for it on their own loop, which
// keeps running meanwhile: one search for all of them. One whose context ends first answers
// from what there is.
BRINMOR_CO_TEST(DnsTunnelRecordsTest, QueriesDuringABuildWaitForItWithoutStallingTheLoop) {
  DnsRecSetup s;
  s.Search->Tunnels = {DnsRecTunnel("a", {"a.example.test"}, DnsRecTXT("v"))};
  s.Search->Gate = std::make_shared<Event>();
  // The lookups are spawned on the test's own executor, so a lookup that blocked its thread would
  // stall the test too.
  auto ex = co_await asio::this_coro::executor;
  auto first = std::make_shared<std::vector<RecordPtr>>(), second = std::make_shared<std::vector<RecordPtr>>(),
       impatient = std::make_shared<std::vector<RecordPtr>>();
  auto first_done = std::make_shared<Event>(), second_done = std::make_shared<Event>(),
       impatient_done = std::make_shared<Event>();
  asio::co_spawn(ex, DnsRecLookupInto(s.Cache, Background(), first, first_done), asio::detached);
  // Makes sure the first lookup is inside the search before the others start, so they find a build
  // under way and do not begin one.
  BRINMOR_CO_ASSERT_OK(co_await s.Search->Entered.Wait(Background()));
  asio::co_spawn(ex, DnsRecLookupInto(s.Cache, Background(), second, second_done), asio::detached);
  auto [ctx, cancel] = WithCancel(Background());
  asio::co_spawn(ex, DnsRecLookupInto(s.Cache, ctx, impatient, impatient_done), asio::detached);
  cancel();
  // The gate is still shut, so this lookup can end only through its cancelled context.
  BRINMOR_CO_ASSERT_OK(co_await impatient_done->Wait(Background()));
  // No build has ever finished, so what there is to answer from is nothing.
  EXPECT_TRUE(impatient->empty());
  // The other two are still waiting, although the loop has run a third lookup to its end in the
  // meantime.
  EXPECT_FALSE(first_done->IsSet());
  EXPECT_FALSE(second_done->IsSet());
  s.Search->Gate->Set();
  BRINMOR_CO_ASSERT_OK(co_await first_done->Wait(Background()));
  BRINMOR_CO_ASSERT_OK(co_await second_done->Wait(Background()));
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(second->size(), 1u);
  // The second lookup got its record from the build that the first one started.
  EXPECT_EQ(s.Search->Searches, 1);
}

TEST(DnsTunnelRecordsTest, TheAuthoritativeReplyCopiesTheRequestsHeader) {
  struct Case {
    const char* Name;
    ldns_pkt_opcode Opcode;
    bool RD, CD;
    bool WantRD, WantCD;
  };
  // The last case differs from the first only in its opcode, which shows that RD and CD are copied
  // for a standard query and cleared for NOTIFY.
  const std::vector<Case> cases = {
      {"a query keeps RD and CD", LDNS_PACKET_QUERY, true, true, true, true},
      {"a query without them", LDNS_PACKET_QUERY, false, false, false, false},
      {"another opcode drops them", LDNS_PACKET_NOTIFY, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Message request = *Message::Query("x.example.test.", kTypeMX, 77);
    // Set on the ldns packet after it is built, so each case decides these fields whatever the
    // query builder chose.
    ldns_pkt_set_opcode(request.Native(), c.Opcode);
    ldns_pkt_set_rd(request.Native(), c.RD);
    ldns_pkt_set_cd(request.Native(), c.CD);
    Message reply = AuthoritativeReply(request);
    EXPECT_EQ(reply.Id(), 77);
    EXPECT_EQ(reply.Opcode(), static_cast<int>(c.Opcode));
    EXPECT_TRUE(reply.Response());
    EXPECT_TRUE(reply.Authoritative());
    EXPECT_EQ(reply.Rcode(), kRcodeNoError);
    EXPECT_EQ(ldns_pkt_rd(reply.Native()), c.WantRD);
    EXPECT_EQ(ldns_pkt_cd(reply.Native()), c.WantCD);
    EXPECT_EQ(reply.QuestionName(), "x.example.test.");
    EXPECT_EQ(reply.QuestionType(), kTypeMX);
    EXPECT_EQ(reply.AnswerCount(), 0u);
  }
}

TEST(DnsTunnelRecordsTest, ALongTextIsCutIntoCharacterStrings) {
  // A DNS character string holds at most 255 bytes, as its length is a single byte. The 300 bytes
  // therefore become one string of 255 and one of 45 within the same record.
  const std::string value(300, 'x');
  tunnel::model::TunnelDNSRenderData data;
  data.Domain = "d.example.test";
  common::dns::TXTRecord r;
  r.Value = value;
  std::vector<OwnedRecord> got = BuildTXTRecords(Background(), {r}, data);
  ASSERT_EQ(got.size(), 1u);
  // A record without a name is owned by the endpoint domain itself, with the final dot added.
  EXPECT_EQ(got[0].Key, "d.example.test.");
  EXPECT_EQ(got[0].RR->Text(),
            "d.example.test.\t60\tIN\tTXT\t\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\"");
}

// The DNS server of a tunnel answers its agent's tunnel records, rendered with its own base
// domain and principal e-mail.
asio::awaitable<Result<std::unique_ptr<Instance>>> DnsRecKeepAddresses(StartHook inner,
                                                                       std::shared_ptr<std::vector<std::string>> seen,
                                                                       std::string text) {
  Result<std::unique_ptr<Instance>> got = co_await inner(std::move(text));
  // Notes the addresses on the way through and returns the result unchanged; after a failed start
  // the list stays empty.
  if (got) *seen = (*got)->Addresses();
  co_return got;
}

BRINMOR_CO_TEST(DnsTunnelRecordsTest, TheTunnelsDNSServerAnswersTheRecords) {
  // Without kdig the test ends early: it passes on a developer's machine but counts as failed
  // where CI is set.
  if (::access("/usr/bin/kdig", X_OK) != 0) {
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << "/usr/bin/kdig is missing (CI is set, so this fails)";
    co_return;
  }
  auto search = std::make_shared<DnsRecSearch>();
  search->Tunnels = {DnsRecTunnel("app", {"app.example.test"},
                                  R"({"mx":[{"priority":10}],"txt":[{"value":"{{.BaseDomain}} {{.Email}}"}]})")};
  auto config = std::make_shared<TemplateConfig>();
  config->ListenProtocol = "dns";
  config->ListenInterface = "127.0.0.1";
  config->BaseDomain = "dns.example.test";
  auto server = NewEmbeddedServer(search, "dns.example.test", "ops@example.test", config, nullptr, {});
  auto seen = std::make_shared<std::vector<std::string>>();
  // The old hook is copied into the binding before the member is replaced, so the wrapper calls
  // the original and not itself. This has to happen before Start for the addresses to be seen.
  server->Hook = std::bind_front(&DnsRecKeepAddresses, server->Hook, seen);
  auto [ctx, cancel] = WithCancel(Background());
  BRINMOR_CO_ASSERT_OK(co_await server->Start(ctx));
  BRINMOR_CO_ASSERT(seen->size() == 1u);
  const std::string port = seen->front().substr(seen->front().rfind(':') + 1);
  struct Case {
    const char* Type;
    const char* Want;
  };
  const std::vector<Case> cases = {{"MX", "10 app.example.test.\n"}, {"TXT", "\"dns.example.test ops@example.test\"\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    auto out = std::make_shared<std::string>();
    platform::process::Command cmd;
    cmd.Path = "/usr/bin/kdig";
    // The first argument is the program's own name. With +short only the record data is printed,
    // which is what Want holds, and without retries a lost answer fails quickly.
    cmd.Args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+short", "+timeout=2", "+retry=0", "app.example.test",
                c.Type};
    // The callback shares ownership of the buffer, so the buffer lives as long as the command
    // does.
    cmd.Stdout = [out](std::string_view chunk) { out->append(chunk); };
    auto started = platform::process::Start(co_await asio::this_coro::executor, cmd);
    BRINMOR_CO_ASSERT(started.has_value());
    // Bounds the wait well above kdig's own timeout of 2 seconds, so a stuck process cannot hang
    // the test.
    auto [wait_ctx, wait_cancel] = WithTimeout(Background(), 20 * Second);
    auto status = co_await (*started)->Wait(wait_ctx);
    wait_cancel();
    EXPECT_TRUE(status && status->Success());
    EXPECT_EQ(*out, c.Want);
  }
  EXPECT_EQ(search->Searches, 1);
  cancel();
  co_await server->Stop();
}

}  // namespace
}  // namespace brinmor::servers::dns
