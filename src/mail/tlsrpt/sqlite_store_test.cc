/*
 * Runs the SQLite-backed TLS report store against real database files in temporary directories:
 * saving, replacing, rolling back, reading, filtering, paging, and sharing a file with another
 * store. The helpers build small reports; the tests save them and check the outcome through the
 * store's own queries or, where columns and row numbers matter, by plain SQL over a second handle
 * on the same file. Whole reports are compared as JSON text. The analytics and paging tests start
 * from one fixed set of three reports, so changing that set changes the numbers expected in both.
 */
#include "mail/tlsrpt/sqlite_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mail/dmarc/sqlite_store.h"
#include "mail/tlsrpt/report_json.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/record/json.h"

namespace brinmor::mail::tlsrpt {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;
namespace sqlite = platform::sqlite;

// An empty code or host is a value like another: the analytics tests expect it as a group of its
// own, shown as "=1" when one session failed without a code.
FailureDetail TlsSqlFailure(std::string result, int64_t count, std::string code = "", std::string mx = "") {
  return FailureDetail{.ResultType = std::move(result),
                       .ReceivingMXHostname = std::move(mx),
                       .FailedSessionCount = count,
                       .FailureReasonCode = std::move(code)};
}

// The summary counts and the failure details are given separately and nothing here makes them
// agree: TlsSqlPolicy("b.example", 3, 4) has four failed sessions and no details.
Policy TlsSqlPolicy(std::string domain, int64_t success, int64_t failure, std::vector<FailureDetail> failures = {}) {
  Policy p;
  p.Detail.PolicyType = "sts";
  p.Detail.PolicyDomain = std::move(domain);
  p.Summary = {success, failure};
  p.FailureDetails = std::move(failures);
  return p;
}

// Policies given as nullopt are absent, while an empty vector is present with nothing in it;
// EmptyListsAreStoredAsNullAndReadBackAbsent depends on the difference. The result points to a
// const report, so a test that has to alter a field copies it first. The default end does not
// follow the start: a report that starts after it is still saved, as the analytics set shows.
ReportPtr TlsSqlReport(std::string org, std::string id, std::string start,
                       std::optional<std::vector<Policy>> policies, std::string end = "2024-05-01T23:59:59Z") {
  Report r;
  r.OrganizationName = std::move(org);
  r.ReportID = std::move(id);
  r.DateRange = {std::move(start), std::move(end)};
  r.Policies = std::move(policies);
  return std::make_shared<const Report>(std::move(r));
}

// Comparing this text checks every field that ToJson writes in one step, and a mismatch prints
// both reports.
std::string TlsSqlJson(const Report& r) { return platform::record::ToJson(r).dump(); }

// The first column of each row of a fixed query, read through a handle of its own.
asio::awaitable<std::vector<std::string>> TlsSqlRows(std::string path, sqlite::Sql sql) {
  // An open or a read that fails comes back as one element starting with "error: ", so it matches
  // neither an expected list nor an empty one, and the test output carries the message.
  auto db = co_await sqlite::Database::Open(Background(), path, {});
  if (!db) co_return std::vector<std::string>{"error: " + db.error().Message()};
  std::function<Result<std::vector<std::string>>(sqlite::Connection&)> read =
      [sql](sqlite::Connection& c) -> Result<std::vector<std::string>> {
    BRINMOR_TRY_ASSIGN(sqlite::Query q, c.Prepare(sql));
    std::vector<std::string> out;
    for (;;) {
      BRINMOR_TRY_ASSIGN(bool row, q->Step());
      if (!row) return out;
      // Only column 0 is read, so a query that needs several columns joins them into one text with
      // ||.
      out.push_back(q->IsNull(0) ? "NULL" : q->Text(0));
    }
  };
  auto rows = co_await (*db)->Read<std::vector<std::string>>(Background(), std::move(read));
  if (!rows) co_return std::vector<std::string>{"error: " + rows.error().Message()};
  co_return *rows;
}

// Runs statements through a handle of its own.
asio::awaitable<Status> TlsSqlExec(std::string path, std::string script) {
  auto db = co_await sqlite::Database::Open(Background(), path, {});
  if (!db) co_return db.error();
  // Write needs a value type, so the script reports a plain true; callers see only Ok or the
  // error.
  std::function<Result<bool>(sqlite::Connection&)> run = [script](sqlite::Connection& c) -> Result<bool> {
    BRINMOR_TRY(c.ExecScript(script));
    return true;
  };
  auto done = co_await (*db)->Write<bool>(Background(), std::move(run));
  if (!done) co_return done.error();
  co_return Ok();
}

std::string TlsSqlFixture(const std::string& name) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string here, not an error, so the caller has to check the result of decoding it.
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/src/mail/tlsrpt/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, ReadsBackWhatItSaved) {
  // Declared before the store so that it outlives it: locals are destroyed in reverse order, which
  // lets go of the store before the directory. The other tests keep the same order.
  TempDir dir("tlsrpt-sqlite");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  // The ASSERT_ macros of gtest leave by a plain return, which a coroutine may not contain, so the
  // checks that must stop a test use the BRINMOR_CO_ forms.
  BRINMOR_CO_ASSERT_OK(store);
  auto decoded = DecodeReportJSON(TlsSqlFixture("sts_failures.json"));
  BRINMOR_CO_ASSERT_OK(decoded);
  Report full = *decoded;
  // A second policy, with no lists, shows that each policy keeps its own failure details.
  full.Policies->push_back(TlsSqlPolicy("other.example", 5, 1, {TlsSqlFailure("dane-required", 1, "X", "c.mx")}));
  // Taken before the save, because the next statement moves the report out of full.
  const std::string want = TlsSqlJson(full);
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), std::make_shared<const Report>(std::move(full))));
  auto got = co_await (*store)->Get(Background(), "rpt-2024-03-10-0007");
  BRINMOR_CO_ASSERT_OK(got);
  BRINMOR_CO_ASSERT(*got != nullptr);
  EXPECT_EQ(TlsSqlJson(**got), want);
  auto listed = co_await (*store)->List(Background());
  BRINMOR_CO_ASSERT_OK(listed);
  BRINMOR_CO_ASSERT(listed->size() == 1u);
  EXPECT_EQ(TlsSqlJson(*(*listed)[0]), want);
  // An ID that differs in its last digit finds nothing. That is a success holding a null pointer,
  // so the result and the pointer are checked separately.
  auto none = co_await (*store)->Get(Background(), "rpt-2024-03-10-0008");
  BRINMOR_CO_ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);
}

// Organisation and report ID together name a report. Saving the pair again must update the row in
// place, keeping its id, and must replace the policies and failure details below it instead of
// adding to them.
BRINMOR_CO_TEST(TlsrptSqliteStoreTest, TheSameReportTwiceKeepsItsRowAndTakesTheSecondCopy) {
  TempDir dir("tlsrpt-sqlite");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  const ReportPtr first = TlsSqlReport(
      "org", "r1", "2024-05-01T00:00:00Z",
      std::vector{TlsSqlPolicy("a.example", 1, 2, {TlsSqlFailure("old-1", 1), TlsSqlFailure("old-2", 1)}),
                  TlsSqlPolicy("b.example", 3, 4)});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), first));
  // Takes row 2, which makes a delete followed by an insert visible: SQLite gives a new row the
  // largest rowid plus one, so "r1" would come back as row 3. With "r1" alone in the table it
  // could get row 1 again and look untouched.
  const ReportPtr other = TlsSqlReport("other", "r0", "2024-05-01T00:00:00Z", std::nullopt);
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), other));
  // The first save's time is pushed back, so the second's is seen to replace it.
  const std::string push_back = "UPDATE tlsrpt_reports SET received_at = 7";
  // With no WHERE clause, row 2 gets the time 7 as well. It is not saved again, so it serves as
  // the control: received_at > 7 must be 1 for row 1 and 0 for row 2.
  BRINMOR_CO_ASSERT_OK(co_await TlsSqlExec(path, push_back));
  // Copies the const report into a local one, since ContactInfo has to be set before it is shared
  // again.
  Report second_copy = *TlsSqlReport("org", "r1", "2024-05-02T00:00:00Z",
                                     std::vector{TlsSqlPolicy("c.example", 5, 6, {TlsSqlFailure("new", 6)})},
                                     "2024-05-02T23:59:59Z");
  second_copy.ContactInfo = "new@org.example";
  BRINMOR_CO_ASSERT_OK(
      co_await (*store)->Save(Background(), std::make_shared<const Report>(std::move(second_copy))));

  // In SQL, || gives NULL as soon as one operand is NULL. Row 2 has no contact, yet its text is
  // complete with two spaces after "other", so a missing contact is stored as empty text.
  static constexpr sqlite::Sql kReports =
      "SELECT id || ' ' || org_name || ' ' || contact_info || ' ' || date_begin_raw || ' ' || date_end_raw || ' ' || "
      "date_begin_unix || ' ' || date_end_unix || ' ' || (received_at > 7) FROM tlsrpt_reports ORDER BY id";
  const auto rows_1 = co_await TlsSqlRows(path, kReports);
  // Both dates of row 1 moved by a day along with their seconds: 1714521600 + 86400 = 1714608000
  // for the start, and 1714607999 + 86400 = 1714694399 for the end.
  EXPECT_EQ(rows_1,
            (std::vector<std::string>{
                "1 org new@org.example 2024-05-02T00:00:00Z 2024-05-02T23:59:59Z 1714608000 1714694399 1",
                "2 other  2024-05-01T00:00:00Z 2024-05-01T23:59:59Z 1714521600 1714607999 0"}));
  // Three policies were saved in all, two with the first copy and one with the second; only the
  // last may remain, under report 1.
  static constexpr sqlite::Sql kPolicies = "SELECT report_id || ' ' || policy_domain FROM tlsrpt_policies ORDER BY id";
  const auto rows_2 = co_await TlsSqlRows(path, kPolicies);
  EXPECT_EQ(rows_2, std::vector<std::string>{"1 c.example"});
  static constexpr sqlite::Sql kFailures = "SELECT result_type FROM tlsrpt_failures ORDER BY id";
  const auto rows_3 = co_await TlsSqlRows(path, kFailures);
  EXPECT_EQ(rows_3, std::vector<std::string>{"new"})
      << "the first copy's failure details go with its policies";
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, AFailedSaveLeavesTheDatabaseAsItWas) {
  TempDir dir("tlsrpt-sqlite");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  const ReportPtr first = TlsSqlReport("org", "r", "2024-05-01T00:00:00Z",
                                       std::vector{TlsSqlPolicy("a.example", 1, 1, {TlsSqlFailure("kept", 1)})});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), first));
  // The second copy's second policy cannot be encoded: its text is not UTF-8.
  Policy unencodable = TlsSqlPolicy("c.example", 1, 0);
  // The byte 0xff occurs in no valid UTF-8 text, and JSON strings have to be valid.
  unencodable.Detail.PolicyString = {"\xff"};
  // It has the organisation and ID of the saved report, so a successful save would replace that
  // one. The encodable policy comes first, so the failure is met only at the second.
  const ReportPtr broken = TlsSqlReport("org", "r", "2024-05-02T00:00:00Z",
                                        std::vector{TlsSqlPolicy("b.example", 2, 0), unencodable});
  Status saved = co_await (*store)->Save(Background(), broken);
  BRINMOR_CO_ASSERT(!saved.has_value());
  EXPECT_TRUE(saved.error().Message().starts_with("encoding policy-string: ")) << saved.error().Message();
  auto got = co_await (*store)->Get(Background(), "r");
  BRINMOR_CO_ASSERT_OK(got);
  BRINMOR_CO_ASSERT(*got != nullptr);
  // The start date, the policy and its failure detail must all be those of the first copy; a
  // half-applied save would show in one of them.
  EXPECT_EQ(TlsSqlJson(**got), TlsSqlJson(*first));
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, GetGivesTheNewestRowOfAReportIDOrganisationsShare) {
  TempDir dir("tlsrpt-sqlite");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  // Saved in the reverse of name order, so that arrival and name can be told apart: List has to
  // start with "b-org", which sorting by name would not do. Both rows stay, because the same ID
  // from two organisations makes two reports.
  for (std::string org : {"b-org", "a-org"}) {
    const ReportPtr r = TlsSqlReport(org, "shared", "2024-05-01T00:00:00Z", std::nullopt);
    BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), r));
  }
  auto listed = co_await (*store)->List(Background());
  BRINMOR_CO_ASSERT_OK(listed);
  BRINMOR_CO_ASSERT(listed->size() == 2u);
  EXPECT_EQ((*listed)[0]->OrganizationName, "b-org");
  auto got = co_await (*store)->Get(Background(), "shared");
  BRINMOR_CO_ASSERT_OK(got);
  BRINMOR_CO_ASSERT(*got != nullptr);
  EXPECT_EQ((*got)->OrganizationName, "a-org");
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, DatesMustBeRFC3339AndAreStoredInWholeSeconds) {
  struct Case {
    const char* Name;
    std::string Start;
    std::string End;
    std::string Error;  // empty: saved
    std::string Stored;  // date_begin_unix date_end_unix when saved
  };
  // The second case works out both conversions. 02:00:00.123456789+02:00 is 00:00:00.123456789Z,
  // stored as 1714521600. 01:59:59.999+02:00 on May 2 is 23:59:59.999Z on May 1, stored as
  // 1714607999; rounding would give 1714608000, so the fraction is cut off. With both dates empty
  // the error names start-datetime, so the start is parsed first.
  const std::vector<Case> cases = {
      {"whole seconds and Z", "2024-05-01T00:00:00Z", "2024-05-01T23:59:59Z", "", "1714521600 1714607999"},
      {"nine fraction digits and +02:00", "2024-05-01T02:00:00.123456789+02:00", "2024-05-02T01:59:59.999+02:00", "",
       "1714521600 1714607999"},
      {"a start that is no date-time", "yesterday", "2024-05-01T23:59:59Z",
       "parsing start-datetime: parsing \"yesterday\" as RFC 3339: the date is not of the form YYYY-MM-DD", ""},
      {"no date range at all", "", "", "parsing start-datetime: parsing \"\" as RFC 3339: ", ""},
      {"an end without a zone", "2024-05-01T00:00:00Z", "2024-05-01T23:59:59",
       "parsing end-datetime: parsing \"2024-05-01T23:59:59\" as RFC 3339: no time zone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new directory for each case, so rows saved by an earlier case cannot hide a missing one or
    // pass for a leftover.
    TempDir dir("tlsrpt-sqlite");
    const std::string path = dir.File("r.db");
    auto store = co_await SQLite::NewSQLite(Background(), path);
    BRINMOR_CO_ASSERT_OK(store);
    const ReportPtr r = TlsSqlReport("org", "r", c.Start, std::vector{TlsSqlPolicy("a.example", 1, 0)}, c.End);
    Status saved = co_await (*store)->Save(Background(), r);
    static constexpr sqlite::Sql kStored = "SELECT date_begin_unix || ' ' || date_end_unix FROM tlsrpt_reports";
    static constexpr sqlite::Sql kPolicies = "SELECT count(*) FROM tlsrpt_policies";
    const auto stored = co_await TlsSqlRows(path, kStored);
    if (c.Error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful save.
      EXPECT_TRUE(saved.has_value()) << saved.error().Message();
      EXPECT_EQ(stored, std::vector<std::string>{c.Stored});
      auto got = co_await (*store)->Get(Background(), "r");
      BRINMOR_CO_ASSERT_OK(got);
      BRINMOR_CO_ASSERT(*got != nullptr);
      EXPECT_EQ((*got)->DateRange.StartDatetime, c.Start) << "the text is kept as received";
    } else {
      BRINMOR_CO_ASSERT(!saved.has_value());
      // Only the beginning is compared, which lets the case without dates leave out the reason
      // that follows the last colon.
      EXPECT_TRUE(saved.error().Message().starts_with(c.Error)) << saved.error().Message();
      EXPECT_TRUE(stored.empty()) << "nothing is stored";
      // A count always gives one row, so no policies reads as "0" and not as an empty list, unlike
      // the query for the stored dates.
      const auto rows_4 = co_await TlsSqlRows(path, kPolicies);
      EXPECT_EQ(rows_4, std::vector<std::string>{"0"});
    }
  }
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, EmptyListsAreStoredAsNullAndReadBackAbsent) {
  TempDir dir("tlsrpt-sqlite");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  Policy listed = TlsSqlPolicy("full.example", 1, 0);
  listed.Detail.PolicyString = {"version: STSv1"};
  listed.Detail.MXHost = {"*.mx.example"};
  const ReportPtr with_lists = TlsSqlReport("org", "lists", "2024-05-01T00:00:00Z",
                                            std::vector{TlsSqlPolicy("bare.example", 1, 0), listed});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), with_lists));
  // A vector that is present but empty, not nullopt; the end of the test shows what becomes of it.
  const ReportPtr no_policies = TlsSqlReport("org", "none", "2024-05-01T00:00:00Z", std::vector<Policy>{});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), no_policies));

  // The lists are JSON text in one column each. Without COALESCE a single NULL would turn the
  // whole joined text into NULL, and the two columns could not be told apart.
  static constexpr sqlite::Sql kLists = "SELECT COALESCE(policy_string_json, 'NULL') || ' ' || COALESCE(mx_host_json, 'NULL') "
      "FROM tlsrpt_policies ORDER BY id";
  const auto rows_5 = co_await TlsSqlRows(path, kLists);
  EXPECT_EQ(rows_5,
            (std::vector<std::string>{"NULL NULL", R"(["version: STSv1"] ["*.mx.example"])"}));
  auto got = co_await (*store)->Get(Background(), "lists");
  BRINMOR_CO_ASSERT_OK(got);
  BRINMOR_CO_ASSERT(*got != nullptr);
  const nlohmann::ordered_json policies = platform::record::ToJson(**got)["policies"];
  // Asked with contains, since operator[] on a const JSON object requires the key to be there. An
  // empty list must leave its key out altogether, not write null or [].
  EXPECT_FALSE(policies[0]["policy"].contains("policy-string"));
  EXPECT_FALSE(policies[0]["policy"].contains("mx-host"));
  EXPECT_EQ(policies[1]["policy"]["mx-host"].dump(), R"(["*.mx.example"])");
  auto empty = co_await (*store)->Get(Background(), "none");
  BRINMOR_CO_ASSERT_OK(empty);
  BRINMOR_CO_ASSERT(*empty != nullptr);
  // An empty policy list reads back as no list at all, so the two cannot be told apart after a
  // save.
  EXPECT_FALSE((*empty)->Policies.has_value());
  EXPECT_EQ(platform::record::ToJson(**empty)["policies"].dump(), "null");
}

// Three reports: 2024-05-01 23:30 (ends the next day), 2024-05-02 and 2024-05-03, each start at
// the given instant.
asio::awaitable<std::shared_ptr<SQLite>> TlsSqlAnalyticsStore(std::string path) {
  auto store = co_await SQLite::NewSQLite(Background(), path);
  // Callers get null for a failed open or save alike and have to check for it before use.
  if (!store) co_return nullptr;
  // Each report is there for an edge. "late" ends on May 2 but starts on May 1, so counting by end
  // date would move it. "mid" names a.example in two policies, which must be summed yet count as
  // one report. "last" has a b.example policy with the host mx1.a.example, so a domain filter must
  // go by the policy and not by the host.
  const std::vector<ReportPtr> reports = {
      TlsSqlReport("org", "late", "2024-05-01T23:30:00Z",
                   std::vector{TlsSqlPolicy("a.example", 10, 4,
                                            {TlsSqlFailure("certificate-expired", 3, "CERT", "mx1.a.example"),
                                             TlsSqlFailure("validation-failure", 1, "", "")}),
                               TlsSqlPolicy("b.example", 5, 2, {TlsSqlFailure("starttls", 2, "NO_TLS", "mx2")})},
                   "2024-05-02T23:29:59Z"),
      TlsSqlReport("org", "mid", "2024-05-02T00:00:00Z",
                   std::vector{TlsSqlPolicy("a.example", 20, 3, {TlsSqlFailure("starttls", 3, "NO_TLS", "mx2")}),
                               TlsSqlPolicy("a.example", 1, 0)}),
      TlsSqlReport("org", "last", "2024-05-03T12:00:00Z",
                   std::vector{TlsSqlPolicy("b.example", 7, 1, {TlsSqlFailure("x", 1, "CERT", "mx1.a.example")})}),
  };
  // Saved one after another, in the order above: the paging test expects them as rows 1, 2 and 3.
  for (const ReportPtr& r : reports) {
    if (!co_await (*store)->Save(Background(), r)) co_return nullptr;
  }
  co_return *store;
}

// Each bucket is written as date:success/failure and a space, so expected texts end in a space and
// no buckets give an empty text.
std::string TlsSqlTimeline(const std::vector<TimelineBucket>& buckets) {
  std::string out;
  for (const auto& b : buckets) out += b.Date + ":" + std::to_string(b.SuccessCount) + "/" + std::to_string(b.FailureCount) + " ";
  return out;
}

TimePoint TlsSqlAt(int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

// Also the exact start of "mid", so a filter with this instant as From or To shows whether the
// bound itself is included.
constexpr int64_t kTlsSqlMay2 = 1714608000;  // 2024-05-02T00:00:00Z

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, AnalyticsGroupAndFilterThePolicies) {
  TempDir dir("tlsrpt-sqlite");
  auto store = co_await TlsSqlAnalyticsStore(dir.File("r.db"));
  BRINMOR_CO_ASSERT(store != nullptr);
  struct Case {
    const char* Name;
    tlsrpt::Filter Where;
    std::string Timeline;
    std::string Reasons;  // code=count, most first
    std::string Hosts;  // host=count, most first
    int64_t Reports;  // ListFiltered's total
  };
  // The unfiltered sums, by hand: May 1 has 10 + 5 successes and 4 + 2 failures, May 2 has 20 + 1
  // and 3 + 0. NO_TLS is 2 + 3 = 5 and CERT 3 + 1 = 4. For a.example, CERT and NO_TLS both come to
  // 3, so the name decides their order. The last cases put SQL text and a wildcard in the domain,
  // which must match nothing.
  const std::vector<Case> cases = {
      {"no filter: the late report counts on its start day only", {},
       "2024-05-01:15/6 2024-05-02:21/3 2024-05-03:7/1 ", "NO_TLS=5 CERT=4 =1 ", "mx2=5 mx1.a.example=4 =1 ", 3},
      {"a domain that two policies of one report name; equal sums go by name", {.Domain = "a.example"},
       "2024-05-01:10/4 2024-05-02:21/3 ", "CERT=3 NO_TLS=3 =1 ", "mx1.a.example=3 mx2=3 =1 ", 2},
      {"another domain", {.Domain = "b.example"}, "2024-05-01:5/2 2024-05-03:7/1 ", "NO_TLS=2 CERT=1 ",
       "mx2=2 mx1.a.example=1 ", 2},
      {"from is inclusive", {.From = TlsSqlAt(kTlsSqlMay2)}, "2024-05-02:21/3 2024-05-03:7/1 ", "NO_TLS=3 CERT=1 ",
       "mx2=3 mx1.a.example=1 ", 2},
      {"to is inclusive and compares the start", {.To = TlsSqlAt(kTlsSqlMay2)}, "2024-05-01:15/6 2024-05-02:21/3 ",
       "NO_TLS=5 CERT=3 =1 ", "mx2=5 mx1.a.example=3 =1 ", 2},
      {"a window of one second", {.From = TlsSqlAt(kTlsSqlMay2), .To = TlsSqlAt(kTlsSqlMay2)}, "2024-05-02:21/3 ",
       "NO_TLS=3 ", "mx2=3 ", 1},
      {"to before from", {.From = TlsSqlAt(kTlsSqlMay2 + 1), .To = TlsSqlAt(kTlsSqlMay2)}, "", "", "", 0},
      {"a domain is exact and case-sensitive", {.Domain = "A.example"}, "", "", "", 0},
      {"a quote in the domain is a value", {.Domain = "a.example' OR '1'='1"}, "", "", "", 0},
      {"so is a pattern", {.Domain = "%"}, "", "", "", 0},
      {"and a statement", {.Domain = "x'; DROP TABLE tlsrpt_reports; --"}, "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto timeline = co_await store->Timeline(Background(), c.Where);
    BRINMOR_CO_ASSERT_OK(timeline);
    EXPECT_EQ(TlsSqlTimeline(*timeline), c.Timeline);
    // A limit of 0 stands for the default of 50, far more than the groups in this data, so nothing
    // is cut off.
    auto reasons = co_await store->FailureReasonBreakdown(Background(), c.Where, 0);
    BRINMOR_CO_ASSERT_OK(reasons);
    std::string r;
    for (const auto& x : *reasons) r += x.ReasonCode + "=" + std::to_string(x.Count) + " ";
    EXPECT_EQ(r, c.Reasons);
    auto hosts = co_await store->TopMXHosts(Background(), c.Where, 0);
    BRINMOR_CO_ASSERT_OK(hosts);
    std::string h;
    for (const auto& x : *hosts) h += x.MXHostname + "=" + std::to_string(x.FailCount) + " ";
    EXPECT_EQ(h, c.Hosts);
    const ListFilter list{.Domain = c.Where.Domain, .From = c.Where.From, .To = c.Where.To};
    auto page = co_await store->ListFiltered(Background(), list);
    BRINMOR_CO_ASSERT_OK(page);
    // The total counts reports, not matching policies: "mid" has two for a.example and adds one.
    // Everything fits on the first page, so the page has to hold as many.
    EXPECT_EQ(page->second, c.Reports);
    EXPECT_EQ(static_cast<int64_t>(page->first.size()), c.Reports);
  }
  auto domains = co_await store->Domains(Background());
  BRINMOR_CO_ASSERT_OK(domains);
  // Each domain comes once, in name order, although a.example stands in three policies.
  EXPECT_EQ(*domains, (std::vector<std::string>{"a.example", "b.example"}));
  auto all = co_await store->List(Background());
  BRINMOR_CO_ASSERT_OK(all);
  EXPECT_EQ(all->size(), 3u) << "the hostile values changed nothing";
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, ListFilteredPagesNewestStartFirst) {
  TempDir dir("tlsrpt-sqlite");
  auto store = co_await TlsSqlAnalyticsStore(dir.File("r.db"));
  BRINMOR_CO_ASSERT(store != nullptr);
  // Same start as "mid", saved later: the higher row comes first.
  const ReportPtr twin = TlsSqlReport("org", "twin", "2024-05-02T00:00:00Z", std::nullopt);
  BRINMOR_CO_ASSERT_OK(co_await store->Save(Background(), twin));
  struct Case {
    int64_t Offset;
    int64_t Limit;
    std::string Page;  // "row:report-id ..."
  };
  // Newest start first gives last, twin, mid, late, and the offset counts from there. An offset of
  // -5 acts as 0, an offset of 4 is past the end and gives an empty page, and a limit of -1 gives
  // the default, which leaves the one row after the first three.
  const std::vector<Case> cases = {
      {0, 0, "3:last 4:twin 2:mid 1:late "}, {0, 2, "3:last 4:twin "}, {2, 2, "2:mid 1:late "},
      {-5, 1, "3:last "},                    {4, 1, ""},               {3, -1, "1:late "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Offset) + "/" + std::to_string(c.Limit));
    const ListFilter paged{.Offset = c.Offset, .Limit = c.Limit};
    auto page = co_await store->ListFiltered(Background(), paged);
    BRINMOR_CO_ASSERT_OK(page);
    std::string got;
    for (const auto& s : page->first) got += std::to_string(s.ID) + ":" + s.Report.ReportID + " ";
    EXPECT_EQ(got, c.Page);
    // The total is taken before paging, so it stays 4 on a short or empty page.
    EXPECT_EQ(page->second, 4);
  }
}

// prefix and n in two digits, so that byte order is number order.
std::string TlsSqlNumbered(const char* prefix, int n) {
  // Holds for n from 0 to 99; 100 would sort before 11.
  return std::string(prefix) + (n < 10 ? "0" : "") + std::to_string(n);
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, LimitsBelowOneMeanFifty) {
  TempDir dir("tlsrpt-sqlite");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  std::vector<FailureDetail> failures;
  // One more than the default limit of 50, so a default limit and no limit give different counts.
  // Every detail has its own code and host and a count of 1, which leaves the order to the names
  // alone.
  for (int i = 0; i < 51; ++i) {
    failures.push_back(TlsSqlFailure("r", 1, TlsSqlNumbered("code-", i), TlsSqlNumbered("mx-", i)));
  }
  const ReportPtr wide = TlsSqlReport("org", "wide", "2024-05-01T00:00:00Z",
                                      std::vector{TlsSqlPolicy("a.example", 0, 51, std::move(failures))});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), wide));
  struct Case {
    int64_t Limit;
    size_t Rows;
  };
  const Filter any;
  for (const Case c : {Case{0, 50}, Case{-3, 50}, Case{1, 1}, Case{51, 51}, Case{100, 51}}) {
    SCOPED_TRACE(c.Limit);
    auto reasons = co_await (*store)->FailureReasonBreakdown(Background(), any, c.Limit);
    BRINMOR_CO_ASSERT_OK(reasons);
    BRINMOR_CO_ASSERT(reasons->size() == c.Rows);
    EXPECT_EQ(reasons->front().ReasonCode, "code-00") << "equal sums go by code";
    auto hosts = co_await (*store)->TopMXHosts(Background(), any, c.Limit);
    BRINMOR_CO_ASSERT_OK(hosts);
    BRINMOR_CO_ASSERT(hosts->size() == c.Rows);
    // Checks which rows were cut as well as how many: 50 rows must end at "mx-49" and 51 at
    // "mx-50".
    EXPECT_EQ(hosts->back().MXHostname, TlsSqlNumbered("mx-", static_cast<int>(c.Rows) - 1));
  }
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, AnEmptyDatabaseAnswersEmptyLists) {
  TempDir dir("tlsrpt-sqlite");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  const Filter any;
  const ListFilter first_page;
  auto timeline = co_await (*store)->Timeline(Background(), any);
  auto reasons = co_await (*store)->FailureReasonBreakdown(Background(), any, 10);
  auto hosts = co_await (*store)->TopMXHosts(Background(), any, 10);
  auto domains = co_await (*store)->Domains(Background());
  auto listed = co_await (*store)->List(Background());
  auto page = co_await (*store)->ListFiltered(Background(), first_page);
  BRINMOR_CO_ASSERT_OK(timeline);
  BRINMOR_CO_ASSERT_OK(reasons);
  BRINMOR_CO_ASSERT_OK(hosts);
  BRINMOR_CO_ASSERT_OK(domains);
  BRINMOR_CO_ASSERT_OK(listed);
  BRINMOR_CO_ASSERT_OK(page);
  EXPECT_TRUE(timeline->empty() && reasons->empty() && hosts->empty() && domains->empty() && listed->empty() &&
              page->first.empty());
  EXPECT_EQ(page->second, 0);
}

BRINMOR_CO_TEST(TlsrptSqliteStoreTest, SharesOneFileWithTheDmarcStore) {
  TempDir dir("tlsrpt-sqlite");
  const std::string path = dir.File("reports.db");
  // The first round creates the tables of both stores in a new file. Both handles go out of scope
  // at its end, so the second round opens a file that already has them and must find the earlier
  // reports.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new file" : "opened again");
    auto tls = co_await SQLite::NewSQLite(Background(), path);
    BRINMOR_CO_ASSERT_OK(tls);
    auto dmarc_store = co_await dmarc::SQLite::NewSQLite(Background(), path);
    BRINMOR_CO_ASSERT_OK(dmarc_store);
    const ReportPtr tls_report =
        TlsSqlReport("org", "tls-" + std::to_string(round), "2024-05-01T00:00:00Z", std::nullopt);
    BRINMOR_CO_ASSERT_OK(co_await (*tls)->Save(Background(), tls_report));
    dmarc::Feedback f;
    f.ReportMetadata.OrgName = "org";
    f.ReportMetadata.ReportID = "dmarc-" + std::to_string(round);
    f.PolicyPublished.Domain = "d.example";
    f.PolicyPublished.Policy = "none";
    BRINMOR_CO_ASSERT_OK(co_await (*dmarc_store)->Save(Background(), std::make_shared<const dmarc::Feedback>(f)));
    auto tls_listed = co_await (*tls)->List(Background());
    BRINMOR_CO_ASSERT_OK(tls_listed);
    auto dmarc_listed = co_await (*dmarc_store)->List(Background());
    BRINMOR_CO_ASSERT_OK(dmarc_listed);
    // Each store sees its own reports only: one in the first round and two in the second, with the
    // newest at the back.
    EXPECT_EQ(tls_listed->size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(dmarc_listed->size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(tls_listed->back()->ReportID, "tls-" + std::to_string(round));
    EXPECT_EQ(dmarc_listed->back()->ReportMetadata.ReportID, "dmarc-" + std::to_string(round));
  }
  // Both stores record their schema version in this one table, told apart by namespace. After two
  // opens there is still one row for each, so opening again neither repeats a migration's entry
  // nor disturbs the other store's.
  static constexpr sqlite::Sql kVersions = "SELECT namespace || ' ' || version FROM schema_migrations ORDER BY namespace";
  const auto rows_6 = co_await TlsSqlRows(path, kVersions);
  EXPECT_EQ(rows_6, (std::vector<std::string>{"dmarc 1", "tls-rpt 1"}));
}

}  // namespace
}  // namespace brinmor::mail::tlsrpt
