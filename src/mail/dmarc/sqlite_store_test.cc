/*
 * Exercises the SQLite report store against real database files in temporary directories. The
 * tests build reports with SqlTestRecord and SqlTestReport, save them through the store, then
 * check them in two ways: through the store's own methods, and with raw SQL that SqlTestColumn
 * runs over a separate handle. Between them they cover replacing a repeated report, the round trip
 * of a full report, rollback of a failed save, the analytics with their filters and limits, and
 * reopening a file. Row identifiers in the expectations depend on the order of the saves, so
 * reordering saves changes the expected values.
 */
#include "mail/dmarc/sqlite_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "mail/reportdb/analytics_http.h"
#include "platform/record/json.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::mail::dmarc {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;
namespace sqlite = platform::sqlite;

// One record: source, count, disposition, aligned DKIM and SPF results, From domain.
Record SqlTestRecord(std::string ip, int64_t count, std::string disposition, std::string dkim, std::string spf,
                     std::string from = "from.example.test") {
  // Fields not set here keep their defaults. In particular the reasons and the DKIM and SPF result
  // lists stay empty, which the store writes as NULL.
  Record r;
  r.Row.SourceIP = std::move(ip);
  r.Row.Count = count;
  r.Row.PolicyEvaluated.Disposition = std::move(disposition);
  r.Row.PolicyEvaluated.DKIM = std::move(dkim);
  r.Row.PolicyEvaluated.SPF = std::move(spf);
  r.Identifiers.HeaderFrom = std::move(from);
  return r;
}

// Builds a report whose period lasts one day (86400 seconds) from begin, with the policy "reject".
// Passing {} for records gives an empty optional, just like std::nullopt, and not an empty list.
FeedbackPtr SqlTestReport(std::string org, std::string id, std::string domain, int64_t begin,
                          std::optional<std::vector<Record>> records, std::string email = "a@example.test") {
  Feedback f;
  f.ReportMetadata.OrgName = std::move(org);
  f.ReportMetadata.ReportID = std::move(id);
  f.ReportMetadata.Email = std::move(email);
  f.ReportMetadata.DateRange = {begin, begin + 86400};
  f.PolicyPublished.Domain = std::move(domain);
  f.PolicyPublished.Policy = "reject";
  f.Records = std::move(records);
  return std::make_shared<const Feedback>(std::move(f));
}

// The first column of each row of a fixed query, read through a handle of its own.
asio::awaitable<std::vector<std::string>> SqlTestColumn(std::string path, sqlite::Sql sql) {
  // A second handle sees what was committed to the file, independently of the store's own reading
  // code.
  auto db = co_await sqlite::Database::Open(Background(), path, {});
  // A failure is returned as a single row of text, so the comparison in the test fails and prints
  // the message.
  if (!db) co_return std::vector<std::string>{"error: " + db.error().Message()};
  std::function<Result<std::vector<std::string>>(sqlite::Connection&)> read =
      [sql](sqlite::Connection& c) -> Result<std::vector<std::string>> {
    BRINMOR_TRY_ASSIGN(sqlite::Query q, c.Prepare(sql));
    std::vector<std::string> out;
    for (;;) {
      BRINMOR_TRY_ASSIGN(bool row, q->Step());
      if (!row) return out;
      // Numbers come back as text too, so a count of one is expected as "1". NULL is spelled out
      // to keep it apart from an empty string.
      out.push_back(q->IsNull(0) ? "NULL" : q->Text(0));
    }
  };
  auto rows = co_await (*db)->Read<std::vector<std::string>>(Background(), std::move(read));
  if (!rows) co_return std::vector<std::string>{"error: " + rows.error().Message()};
  co_return *rows;
}

// How many of this process's open files are the database file.
int SqlTestOpenHandles(const std::string& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload returns an empty path for a descriptor that cannot be resolved,
    // which then does not match, instead of throwing. The whole path has to be equal, so side
    // files such as r.db-wal would not be counted.
    if (std::filesystem::read_symlink(entry.path(), ec) == std::filesystem::path(path)) ++n;
  }
  return n;
}

// An exact multiple of 86400, so adding 86400 lands on the next UTC day's first second and
// subtracting anything from that falls back into this day.
constexpr int64_t kSqlTestDay = 1714521600;  // 2024-05-01T00:00:00Z

// Saves a report, then one from another organisation, then the first again with different
// contents. The one in between matters: had the repeat been deleted and inserted anew, it would
// get a new identifier and sort after the other report.
BRINMOR_CO_TEST(SqliteStoreTest, TheSameReportTwiceIsStoredOnce) {
  TempDir dir("dmarc-sqlite");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  std::vector<Record> first = {SqlTestRecord("10.0.0.1", 1, "none", "pass", "pass"),
                               SqlTestRecord("10.0.0.2", 2, "none", "pass", "pass")};
  std::vector<Record> second = {SqlTestRecord("10.0.0.3", 5, "reject", "fail", "fail")};
  const FeedbackPtr report_7 = SqlTestReport("org", "r1", "d.test", kSqlTestDay, first);
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report_7));
  const FeedbackPtr report_8 = SqlTestReport("other", "r0", "d.test", kSqlTestDay, {});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report_8));
  // Same organisation and report ID as the first save, but a begin 60 seconds later, another email
  // and one record in place of two, so each kind of change can be seen.
  const FeedbackPtr report_9 = SqlTestReport("org", "r1", "d.test", kSqlTestDay + 60, second, "new@example.test");
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report_9));

  // Counts report rows for the organisation: the second save must have updated the row, not added
  // one.
  static constexpr sqlite::Sql kSqlTestQuery1 = "SELECT count(*) FROM dmarc_reports WHERE org_name = 'org'";
  const auto rows_1 = co_await SqlTestColumn(path, kSqlTestQuery1);
  EXPECT_EQ(rows_1,
            std::vector<std::string>{"1"});
  // One row in total: opening the store recorded version 1 under the "dmarc" namespace.
  static constexpr sqlite::Sql kSqlTestQuery2 = "SELECT namespace || ':' || version FROM schema_migrations";
  const auto rows_2 = co_await SqlTestColumn(path, kSqlTestQuery2);
  EXPECT_EQ(rows_2,
            std::vector<std::string>{"dmarc:1"});
  static constexpr sqlite::Sql kSqlTestQuery3 = "SELECT source_ip FROM dmarc_records ORDER BY id";
  const auto rows_3 = co_await SqlTestColumn(path, kSqlTestQuery3);
  EXPECT_EQ(rows_3,
            std::vector<std::string>{"10.0.0.3"})
      << "exactly the records of the second save";
  // The row keeps its first identifier and takes the new metadata.
  static constexpr sqlite::Sql kSqlTestQuery4 = "SELECT id || ' ' || email || ' ' || date_begin FROM dmarc_reports "
                                         "ORDER BY id";
  // 1714521660 is the first begin plus the 60 seconds of the repeat. The other report keeps its
  // own values, so the update touched one row.
  const auto rows_4 = co_await SqlTestColumn(path, kSqlTestQuery4);
  EXPECT_EQ(rows_4,
            (std::vector<std::string>{"1 new@example.test 1714521660", "2 a@example.test 1714521600"}));
  auto got = co_await (*store)->Get(Background(), "r1");
  BRINMOR_CO_ASSERT_OK(got);
  // Get reports an unknown ID as success with a null pointer, so the pointer is checked before it
  // is followed.
  BRINMOR_CO_ASSERT(*got != nullptr);
  EXPECT_EQ((*got)->ReportMetadata.Email, "new@example.test");
  BRINMOR_CO_ASSERT((*got)->Records.has_value());
  EXPECT_EQ((*got)->Records->size(), 1u);
}

// Fills the fields that are stored, saves, and compares the loaded report with the original. A
// second, bare report covers absent records.
BRINMOR_CO_TEST(SqliteStoreTest, ReadsBackWhatItSaved) {
  TempDir dir("dmarc-sqlite");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  Feedback f = *SqlTestReport("org", "full", "d.test", kSqlTestDay, std::vector<Record>{});
  f.Version = "1.0";
  f.ReportMetadata.ExtraContactInfo = "call";
  f.ReportMetadata.Errors = {"e1", "e2"};
  // Neighbouring values differ, so two columns swapped between writing and reading would show up
  // in the comparison.
  f.PolicyPublished = {"d.test", "r", "s", "reject", "none", 50, "1"};
  Record rec = SqlTestRecord("192.0.2.1", 7, "quarantine", "fail", "pass");
  // The first reason has an empty comment, which the JSON leaves out: the expected column text
  // below has no "comment" key for it.
  rec.Row.PolicyEvaluated.Reasons = {{"forwarded", ""}, {"local_policy", "why"}};
  rec.Identifiers.EnvelopeTo = "to.test";
  rec.Identifiers.EnvelopeFrom = "env.test";
  rec.AuthResults.DKIM = {{"d.test", "s1", "pass", "ok"}};
  rec.AuthResults.SPF = {{"d.test", "mfrom", "pass"}};
  // The second record has no reasons and no DKIM or SPF results, which gives the row of three
  // NULLs checked below.
  f.Records = std::vector<Record>{rec, SqlTestRecord("192.0.2.2", 1, "none", "none", "none")};
  // A copy taken before f is moved into the save, as the comparison needs the original afterwards.
  const Feedback want = f;
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), std::make_shared<const Feedback>(std::move(f))));
  // Saved second but with an earlier period, beginning at 0. List still has to return "full"
  // first, which shows that it orders by arrival and not by period.
  const FeedbackPtr report_10 = SqlTestReport("org", "bare", "d.test", 0, std::nullopt);
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report_10));

  auto got = co_await (*store)->Get(Background(), "full");
  BRINMOR_CO_ASSERT_OK(got);
  BRINMOR_CO_ASSERT(*got != nullptr);
  // Comparing the JSON text checks both reports, nested lists included, in one expectation, and a
  // failure prints the two texts.
  EXPECT_EQ(platform::record::ToJsonText(**got), platform::record::ToJsonText(want));
  // Empty lists are NULL in their columns, and read back empty.
  static constexpr sqlite::Sql kSqlTestQuery5 = "SELECT coalesce(reasons_json, 'NULL') || ' ' || "
                                         "coalesce(auth_dkim_json, 'NULL') || ' ' || coalesce(auth_spf_json, 'NULL') "
                                         "FROM dmarc_records ORDER BY id";
  // The expected first row is three raw strings that the compiler joins into one; the space before
  // the closing parenthesis of the first two is the separator the query puts between columns.
  const auto rows_5 = co_await SqlTestColumn(path, kSqlTestQuery5);
  EXPECT_EQ(rows_5,
            (std::vector<std::string>{
                R"([{"type":"forwarded"},{"type":"local_policy","comment":"why"}] )"
                R"([{"domain":"d.test","selector":"s1","result":"pass","human_result":"ok"}] )"
                R"([{"domain":"d.test","scope":"mfrom","result":"pass"}])",
                "NULL NULL NULL"}));
  auto bare = co_await (*store)->Get(Background(), "bare");
  BRINMOR_CO_ASSERT_OK(bare);
  BRINMOR_CO_ASSERT(*bare != nullptr);
  EXPECT_FALSE((*bare)->Records.has_value()) << "no records read back as none, not as an empty list";
  // An ID that was never saved is an OK result with a null report, not an error.
  auto none = co_await (*store)->Get(Background(), "missing");
  BRINMOR_CO_ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);
  auto all = co_await (*store)->List(Background());
  BRINMOR_CO_ASSERT_OK(all);
  BRINMOR_CO_ASSERT(all->size() == 2u);
  EXPECT_EQ((*all)[0]->ReportMetadata.ReportID, "full") << "order of arrival";
}

// Shows first that the organisation is part of a report's identity, then that a save failing
// halfway leaves the stored version as it was.
BRINMOR_CO_TEST(SqliteStoreTest, TwoOrganisationsWithOneReportIDAndAFailedSave) {
  TempDir dir("dmarc-sqlite");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  std::vector<Record> one = {SqlTestRecord("10.0.0.1", 1, "none", "pass", "pass")};
  const FeedbackPtr report_11 = SqlTestReport("a", "same", "d.test", 0, one);
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report_11));
  const FeedbackPtr report_12 = SqlTestReport("b", "same", "d.test", 0, one);
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report_12));
  // Both organisations used the ID "same", so two rows match and Get has to choose one.
  auto got = co_await (*store)->Get(Background(), "same");
  BRINMOR_CO_ASSERT_OK(got);
  BRINMOR_CO_ASSERT(*got != nullptr);
  EXPECT_EQ((*got)->ReportMetadata.OrgName, "b") << "the row made last";

  // The third record cannot be encoded: nothing of the save stays, the earlier version is whole.
  std::vector<Record> broken = {SqlTestRecord("10.0.0.7", 1, "none", "pass", "pass"),
                                SqlTestRecord("10.0.0.8", 1, "none", "pass", "pass"),
                                SqlTestRecord("10.0.0.9", 1, "none", "pass", "pass")};
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so the JSON encoder refuses them. Placing
  // them in the last record lets the upsert, the clearing and two inserts run before the failure.
  broken[2].Row.PolicyEvaluated.Reasons = {{"\xff\xfe", ""}};
  // Begin 5 and the email "x@y" differ from the version already saved for "a", so any part of the
  // failed save that survived would appear in the rows below.
  const FeedbackPtr report_13 = SqlTestReport("a", "same", "d.test", 5, broken, "x@y");
  Status failed = co_await (*store)->Save(Background(), report_13);
  BRINMOR_CO_ASSERT(!failed.has_value());
  // The prefix shows that the save stopped at encoding the reasons and not at an earlier step.
  EXPECT_TRUE(failed.error().Message().starts_with("encoding policy override reasons: ")) << failed.error().Message();
  // Puts a report and the addresses of its records on one line, so leftover inserts, lost old
  // records and changed metadata are caught by the same comparison.
  static constexpr sqlite::Sql kSqlTestQuery6 = "SELECT org_name || ' ' || email || ' ' || date_begin || ' ' || "
                                         "(SELECT group_concat(source_ip) FROM dmarc_records rec WHERE "
                                         "rec.report_id = r.id) FROM dmarc_reports r ORDER BY id";
  const auto rows_6 = co_await SqlTestColumn(path, kSqlTestQuery6);
  EXPECT_EQ(rows_6,
            (std::vector<std::string>{"a a@example.test 0 10.0.0.1", "b a@example.test 0 10.0.0.1"}));
}

// Saves three small reports, runs the five filtered queries against a table of filters, then
// checks domains, limits and paging. The later parts add reports to the same store, so their
// totals include the earlier ones.
BRINMOR_CO_TEST(SqliteStoreTest, Analytics) {
  TempDir dir("dmarc-sqlite");
  auto opened = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(opened);
  SQLite& store = **opened;
  const int64_t day2 = kSqlTestDay + 86400;
  // r1 begins 23:30 on May 1 and counts there, whatever its end.
  std::vector<Record> r1 = {SqlTestRecord("9.9.9.9", 4, "none", "pass", "fail", "a.test"),
                            SqlTestRecord("10.0.0.2", 4, "reject", "none", "softfail", "b.test"),
                            SqlTestRecord("10.0.0.3", 1, "reject", "PASS", "fail", "a.test")};
  // The first record passes through SPF with 2 messages and the second fails with 6, hence 2/6 for
  // May 2.
  std::vector<Record> r2 = {SqlTestRecord("10.0.0.3", 2, "none", "fail", "pass", "a.test"),
                            SqlTestRecord("10.0.0.4", 6, "quarantine", "fail", "fail", "c.test")};
  const FeedbackPtr report_14 = SqlTestReport("o", "r1", "one.test", day2 - 1800, r1);
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), report_14));
  const FeedbackPtr report_15 = SqlTestReport("o", "r2", "two.test", day2, r2);
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), report_15));
  // Has no records, so it adds nothing to the message counts but does appear in report lists. It
  // begins one second after r2, which the "to at midnight" case relies on.
  const FeedbackPtr report_16 = SqlTestReport("o", "r3", "two.test", day2 + 1, std::nullopt);
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), report_16));

  const auto at = [](int64_t s) { return std::optional<TimePoint>(TimePoint(std::chrono::seconds(s))); };
  // One filter and the expected answer of five queries, each flattened to a string so that
  // contents and order are compared together. An empty string means no rows.
  struct Case {
    const char* Name;
    Filter F;
    std::string Timeline;  // date:pass/fail ...
    std::string Dispositions;  // disposition=count ...
    std::string Sources;  // ip=count ... (limit 0)
    std::string Failing;  // domain=count ... (limit 0)
    std::string Page;  // report IDs of ListFiltered, then the total
  };
  const std::vector<Case> cases = {
      {"everything", {}, "2024-05-01:4/5 2024-05-02:2/6", "none=6 quarantine=6 reject=5",
       "10.0.0.4=6 10.0.0.2=4 9.9.9.9=4 10.0.0.3=3", "c.test=6 b.test=4 a.test=1", "r3 r2 r1 /3"},
      {"a domain", {.Domain = "two.test"}, "2024-05-02:2/6", "none=2 quarantine=6", "10.0.0.4=6 10.0.0.3=2",
       "c.test=6", "r3 r2 /2"},
      {"to at midnight takes the report that begins then, not one a second later", {.To = at(day2)},
       "2024-05-01:4/5 2024-05-02:2/6", "none=6 quarantine=6 reject=5", "10.0.0.4=6 10.0.0.2=4 9.9.9.9=4 10.0.0.3=3",
       "c.test=6 b.test=4 a.test=1", "r2 r1 /2"},
      {"from", {.From = at(day2)}, "2024-05-02:2/6", "none=2 quarantine=6", "10.0.0.4=6 10.0.0.3=2", "c.test=6",
       "r3 r2 /2"},
      {"a disposition: records with it, reports with one", {.Disposition = "reject"}, "2024-05-01:0/5", "reject=5",
       "10.0.0.2=4 10.0.0.3=1", "b.test=4 a.test=1", "r1 /1"},
      {"a hostile domain", {.Domain = "x' OR '1'='1"}, "", "", "", "", "/0"},
      {"a hostile disposition", {.Disposition = "%"}, "", "", "", "", "/0"},
      {"an underscore is no wildcard", {.Domain = "one_test"}, "", "", "", "", "/0"},
      {"a semicolon", {.Disposition = "none; DROP TABLE dmarc_records"}, "", "", "", "", "/0"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure in this pass of the loop.
    SCOPED_TRACE(c.Name);
    auto timeline = co_await store.Timeline(Background(), c.F);
    BRINMOR_CO_ASSERT_OK(timeline);
    std::string t;
    // Puts a space between entries but none before the first, so an empty result stays an empty
    // string and matches the cases that expect nothing.
    for (const auto& b : *timeline) t += (t.empty() ? "" : " ") + Sprintf("%s:%d/%d", b.Date, b.PassCount, b.FailCount);
    EXPECT_EQ(t, c.Timeline);
    auto dispositions = co_await store.DispositionBreakdown(Background(), c.F);
    BRINMOR_CO_ASSERT_OK(dispositions);
    std::string d;
    for (const auto& x : *dispositions) d += (d.empty() ? "" : " ") + Sprintf("%s=%d", x.Disposition, x.Count);
    EXPECT_EQ(d, c.Dispositions);
    auto sources = co_await store.TopSourceIPs(Background(), c.F, 0);
    BRINMOR_CO_ASSERT_OK(sources);
    std::string s;
    for (const auto& x : *sources) s += (s.empty() ? "" : " ") + Sprintf("%s=%d", x.SourceIP, x.Count);
    EXPECT_EQ(s, c.Sources);
    // The 0 above and the -3 here both fall below 1, so both queries use the default of 50, more
    // than these few rows need.
    auto failing = co_await store.TopFailingDomains(Background(), c.F, -3);
    BRINMOR_CO_ASSERT_OK(failing);
    std::string f;
    for (const auto& x : *failing) f += (f.empty() ? "" : " ") + Sprintf("%s=%d", x.HeaderFromDomain, x.FailCount);
    EXPECT_EQ(f, c.Failing);
    // Offset and limit stay at 0, which means a first page of up to 50 reports.
    const ListFilter whole{.Filter = c.F};
    auto page = co_await store.ListFiltered(Background(), whole);
    BRINMOR_CO_ASSERT_OK(page);
    std::string p;
    // Each ID is followed by a space, so three matches give "r3 r2 r1 /3" and no matches give
    // "/0".
    for (const auto& x : page->first) p += x.Feedback.ReportMetadata.ReportID + " ";
    EXPECT_EQ(p + "/" + std::to_string(page->second), c.Page);
  }
  auto domains = co_await store.Domains(Background());
  BRINMOR_CO_ASSERT_OK(domains);
  // Two reports share two.test, yet it is listed once. The answer also shows that the tables
  // survived the filter containing a DROP TABLE.
  EXPECT_EQ(*domains, (std::vector<std::string>{"one.test", "two.test"}));

  // Limits: a positive one cuts, below 1 means 50; pages skip and cut.
  const Filter any;
  // Four addresses are stored, so a limit of 2 has something to cut.
  auto two = co_await store.TopSourceIPs(Background(), any, 2);
  BRINMOR_CO_ASSERT_OK(two);
  EXPECT_EQ(two->size(), 2u);
  auto one = co_await store.TopFailingDomains(Background(), any, 1);
  BRINMOR_CO_ASSERT_OK(one);
  BRINMOR_CO_ASSERT(one->size() == 1u);
  EXPECT_EQ((*one)[0].HeaderFromDomain, "c.test");
  // The full order is r3, r2, r1. Skipping one and taking one leaves r2, while the total still
  // counts all three.
  const ListFilter second_page{.Offset = 1, .Limit = 1};
  auto skipped = co_await store.ListFiltered(Background(), second_page);
  BRINMOR_CO_ASSERT_OK(skipped);
  BRINMOR_CO_ASSERT(skipped->first.size() == 1u);
  EXPECT_EQ(skipped->first[0].Feedback.ReportMetadata.ReportID, "r2");
  EXPECT_EQ(skipped->second, 3);
  // The identifier of the database row: r2 was the second report saved to this new file.
  EXPECT_EQ(skipped->first[0].ID, 2);

  std::vector<Record> many;
  // Sixty more addresses, enough to make the default of 50 visible as a cut.
  for (int i = 0; i < 60; ++i) many.push_back(SqlTestRecord(Sprintf("172.16.0.%d", i), 1, "none", "fail", "fail"));
  const FeedbackPtr report_17 = SqlTestReport("o", "many", "many.test", 0, many);
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), report_17));
  for (int64_t limit : {int64_t{0}, int64_t{-1}}) {
    auto fifty = co_await store.TopSourceIPs(Background(), any, limit);
    BRINMOR_CO_ASSERT_OK(fifty);
    EXPECT_EQ(fifty->size(), 50u) << limit;
  }
  for (int i = 0; i < 60; ++i) {
    // With no records these reports leave the message counts alone and only lengthen the report
    // list.
    const FeedbackPtr report_18 = SqlTestReport("p", Sprintf("p%d", i), "p.test", 0, {});
    BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), report_18));
  }
  const ListFilter default_page{.Limit = 0};
  auto page = co_await store.ListFiltered(Background(), default_page);
  BRINMOR_CO_ASSERT_OK(page);
  EXPECT_EQ(page->first.size(), 50u);
  // Three reports from the start, one called "many" and these sixty make 64. The page stops at 50
  // while the total does not.
  EXPECT_EQ(page->second, 64);
}

// Opens, uses and drops a store on the same file three times, to show that reports persist and
// that file handles do not pile up.
BRINMOR_CO_TEST(SqliteStoreTest, ReportsOutliveTheStoreAndItsHandlesCloseWithIt) {
  TempDir dir("dmarc-sqlite");
  // The test does not create the "keep" directory itself; opening the store has to cope with that.
  const std::string path = dir.File("keep/r.db");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto store = co_await SQLite::NewSQLite(Background(), path);
      BRINMOR_CO_ASSERT_OK(store);
      // Counted while the store is open, to prove that the helper does see its handles; otherwise
      // the check for 0 after the block would pass for nothing.
      const int open = SqlTestOpenHandles(path);
      EXPECT_GT(open, 0);
      EXPECT_LE(open, 3) << "one writer and two readers";
      auto all = co_await (*store)->List(Background());
      BRINMOR_CO_ASSERT_OK(all);
      // List runs before this round's save, so the count equals the round number: 0, 1, then 2.
      EXPECT_EQ(all->size(), static_cast<size_t>(round)) << "the reports of every earlier run";
      const FeedbackPtr report = SqlTestReport("o", Sprintf("run%d", round), "d.test", 0, {});
      BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report));
    }
    // The store went out of scope with the block, so its last owner is gone and a handle still
    // open here would be a leak.
    EXPECT_EQ(SqlTestOpenHandles(path), 0) << "the handle closed with its store";
  }
}

}  // namespace
}  // namespace brinmor::mail::dmarc
