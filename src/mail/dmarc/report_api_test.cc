/*
 * Exercises the report routes over an SQLite store, from HTTP request to exact response body.
 * Reports are built in memory, saved through the store or a real handler, and then read with
 * ApiTestGet, which drives the resource's handler without a network. Later tests alter the
 * database file through a second connection, either to make queries fail or to make a new route's
 * build fail. Bodies are compared byte for byte, including the closing newline, so field order and
 * number format are part of what is checked.
 */
#include <gtest/gtest.h>


#include "mail/dmarc/handler.h"
#include "mail/dmarc/report_resource.h"
#include "mail/dmarc/sqlite_store.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::dmarc {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;

constexpr int64_t kApiTestBegin = 1714521600;  // 2024-05-01T00:00:00Z

FeedbackPtr ApiTestReport(std::string id, std::vector<Record> records) {
  Feedback f;
  f.ReportMetadata.OrgName = "org.example.test";
  f.ReportMetadata.ReportID = std::move(id);
  // The period is one day: 1714521600 + 86400 = 1714608000, the end value that appears in the
  // expected JSON.
  f.ReportMetadata.DateRange = {kApiTestBegin, kApiTestBegin + 86400};
  f.PolicyPublished.Domain = "d.example.test";
  f.PolicyPublished.Policy = "none";
  // With no records the field keeps its default state, which the API shows as "records":null and
  // not as an empty list.
  if (!records.empty()) f.Records = std::move(records);
  return std::make_shared<const Feedback>(std::move(f));
}

Record ApiTestRecord(std::string ip, int64_t count, std::string dkim, std::string disposition) {
  Record r;
  r.Row.SourceIP = std::move(ip);
  r.Row.Count = count;
  // SPF is "fail" in every record made here, so the dkim argument alone decides whether a record
  // counts as passing.
  r.Row.PolicyEvaluated = {.Disposition = std::move(disposition), .DKIM = std::move(dkim), .SPF = "fail"};
  r.Identifiers.HeaderFrom = "h.example.test";
  return r;
}

// GET path on the handler; the status and body.
asio::awaitable<std::pair<int, std::string>> ApiTestGet(platform::http::HandlerPtr h, std::string path,
                                                        Context ctx = Background()) {
  auto request = platform::http::NewServerRequest(ctx, "GET", path);
  // Status 0 is no HTTP status, so a request that cannot be built fails the caller's check, and
  // the body then carries the reason.
  if (!request) co_return std::pair<int, std::string>{0, request.error().Message()};
  platform::http::ResponseRecorder recorder;
  co_await h->ServeHTTP(recorder, *request);
  co_return std::pair<int, std::string>{recorder.Code(), recorder.Body()};
}

BRINMOR_CO_TEST(DmarcReportApiTest, AnalyticsRoutesOverTheSQLiteStore) {
  // Declared before the store, so it is destroyed after it and the folder object outlives the
  // database opened inside it.
  TempDir dir("dmarc-api");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  // The ReportResource is a temporary that is gone after this statement, so the handler must
  // itself keep the store alive for the requests below.
  auto handler = ReportResource(*store).Handler();

  struct Case {
    const char* Path;
    int Status;
    std::string Body;
  };
  // Asked before anything is saved: lists must be [] and not null, and a pass rate without
  // messages must come out as 0.0 and not as a division by zero.
  const std::vector<Case> empty = {
      {"/reports", 200, "[]\n"},
      {"/reports/list", 200, "{\"items\":[],\"total\":0}\n"},
      {"/reports/summary", 200,
       "{\"report_count\":0,\"total_messages\":0,\"pass_count\":0,\"fail_count\":0,\"pass_rate\":0.0}\n"},
      {"/reports/timeseries", 200, "[]\n"},
      {"/reports/dispositions", 200, "[]\n"},
      {"/reports/top-sources", 200, "[]\n"},
      {"/reports/failing-domains", 200, "[]\n"},
      {"/reports/domains", 200, "[]\n"},
  };
  for (const auto& c : empty) {
    SCOPED_TRACE(c.Path);
    auto got = co_await ApiTestGet(handler, c.Path);
    EXPECT_EQ(got.first, c.Status);
    EXPECT_EQ(got.second, c.Body);
  }

  // Three passing messages and one failing one: 4 in total and a rate of 3 / 4 = 0.75. The two
  // dispositions differ, so a filter on reject leaves one report with one failing message.
  const FeedbackPtr report = ApiTestReport("r1", {ApiTestRecord("10.0.0.1", 3, "pass", "none"),
                                                  ApiTestRecord("10.0.0.2", 1, "fail", "reject")});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report));
  // A report without records raises report_count to 2 but adds nothing to the message counts.
  // Saved second, it gets row id 2.
  const FeedbackPtr bare = ApiTestReport("bare", {});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), bare));

  // The list route wraps each report with its row id and writes report_metadata before
  // policy_published, unlike the alphabetical keys that GET /reports gives over a memory store.
  const std::string bare_json =
      R"({"id":2,"feedback":{"report_metadata":{"org_name":"org.example.test","email":"","report_id":"bare",)"
      R"("date_range":{"begin":1714521600,"end":1714608000}},"policy_published":{"domain":"d.example.test",)"
      R"("p":"none"},"records":null}})";
  // Both date bounds include their day: the reports begin on 2024-05-01, so they pass from and to
  // of that date and drop out with from=2024-05-02. An offset past the end empties items but
  // leaves total at 2. Both reports begin at the same second, so limit=1 picks the higher id,
  // bare. When two parameters are bad, offset is reported before limit and from before to. Filter
  // values are compared literally: SQL text matches no domain, and % and _ are no wildcards, or
  // _one would find none.
  const std::vector<Case> cases = {
      {"/reports/summary?from=2024-05-01", 200,
       "{\"report_count\":2,\"total_messages\":4,\"pass_count\":3,\"fail_count\":1,\"pass_rate\":0.75}\n"},
      {"/reports/summary?from=2024-05-01&disposition=reject", 200,
       "{\"report_count\":1,\"total_messages\":1,\"pass_count\":0,\"fail_count\":1,\"pass_rate\":0.0}\n"},
      {"/reports/summary?from=2024-05-02", 200,
       "{\"report_count\":0,\"total_messages\":0,\"pass_count\":0,\"fail_count\":0,\"pass_rate\":0.0}\n"},
      {"/reports/timeseries?to=2024-05-01", 200, "[{\"date\":\"2024-05-01\",\"pass_count\":3,\"fail_count\":1}]\n"},
      {"/reports/dispositions", 200, "[{\"disposition\":\"none\",\"count\":3},{\"disposition\":\"reject\",\"count\":1}]\n"},
      {"/reports/top-sources?limit=1", 200, "[{\"source_ip\":\"10.0.0.1\",\"count\":3}]\n"},
      {"/reports/failing-domains", 200, "[{\"header_from_domain\":\"h.example.test\",\"fail_count\":1}]\n"},
      {"/reports/domains", 200, "[\"d.example.test\"]\n"},
      {"/reports/list?offset=999", 200, "{\"items\":[],\"total\":2}\n"},
      {"/reports/list?limit=1", 200, "{\"items\":[" + bare_json + "],\"total\":2}\n"},
      {"/reports/top-sources?limit=x", 400, "invalid limit\n"},
      {"/reports/failing-domains?limit=1.5", 400, "invalid limit\n"},
      {"/reports/list?limit=x", 400, "invalid limit\n"},
      {"/reports/list?offset=x&limit=x", 400, "invalid offset\n"},
      {"/reports/summary?from=2024-13-01", 400, "invalid from: parsing time \"2024-13-01\": month out of range\n"},
      {"/reports/list?from=May%201&to=nope", 400,
       "invalid from: parsing time \"May 1\": want a date as YYYY-MM-DD\n"},
      {"/reports/dispositions?to=2024-05-01T00:00:00", 400,
       "invalid to: parsing time \"2024-05-01T00:00:00\": extra text after the date\n"},
      {"/reports/summary?domain=d.example.test%27%20OR%20%271%27%3D%271", 200,
       "{\"report_count\":0,\"total_messages\":0,\"pass_count\":0,\"fail_count\":0,\"pass_rate\":0.0}\n"},
      {"/reports/list?disposition=%25", 200, "{\"items\":[],\"total\":0}\n"},
      {"/reports/top-sources?disposition=_one", 200, "[]\n"},
      {"/reports/timeseries?domain=%22x%22%3B%20DROP%20TABLE%20dmarc_reports%3B", 200, "[]\n"},
      {"/reports/summary?domain=d.example.test", 200,
       "{\"report_count\":2,\"total_messages\":4,\"pass_count\":3,\"fail_count\":1,\"pass_rate\":0.75}\n"},
      {"/reports/", 404, "404 page not found\n"},
  };
  // The rows share one database and run in order, so the summary that follows the DROP TABLE value
  // also shows that the tables are still there with all 4 messages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await ApiTestGet(handler, c.Path);
    EXPECT_EQ(got.first, c.Status);
    EXPECT_EQ(got.second, c.Body);
  }
  auto one = co_await ApiTestGet(handler, "/reports/bare");
  EXPECT_EQ(one.first, 200);
  // A report read back from the database without record rows must again show null, the same as one
  // that was never stored.
  EXPECT_NE(one.second.find("\"records\":null"), std::string::npos) << one.second;
}

BRINMOR_CO_TEST(DmarcReportApiTest, SummaryOfOnePassingAndOneFailingRecord) {
  TempDir dir("dmarc-api");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  // Both records have the disposition "none", yet one message counts as failing: passing depends
  // on the DKIM and SPF results, not on what was done with the mail.
  const FeedbackPtr report = ApiTestReport("r1", {ApiTestRecord("10.0.0.1", 3, "pass", "none"),
                                                  ApiTestRecord("10.0.0.2", 1, "fail", "none")});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), report));
  auto handler = ReportResource(*store).Handler();
  struct Case {
    const char* Path;
    const char* Body;
  };
  const std::vector<Case> cases = {
      {"/reports/summary?from=2024-04-01",
       "{\"report_count\":1,\"total_messages\":4,\"pass_count\":3,\"fail_count\":1,\"pass_rate\":0.75}\n"},
      {"/reports/list?offset=999", "{\"items\":[],\"total\":1}\n"},
      {"/reports/top-sources?limit=x", "invalid limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await ApiTestGet(handler, c.Path);
    EXPECT_EQ(got.second, c.Body);
  }
}

BRINMOR_CO_TEST(DmarcReportApiTest, StoreFailuresAreLoggedAndAnsweredWithTheRoutesMessage) {
  TempDir dir("dmarc-api");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  // Built while the tables still exist, so the failures below come from the queries and not from
  // opening the store.
  auto handler = ReportResource(*store).Handler();
  // Another handle takes the tables away, so every query of the store fails.
  {
    auto other = co_await platform::sqlite::Database::Open(Background(), path, {});
    BRINMOR_CO_ASSERT_OK(other);
    std::function<Result<bool>(platform::sqlite::Connection&)> drop =
        [](platform::sqlite::Connection& c) -> Result<bool> {
      // Records go first because their report_id refers to rows of dmarc_reports; in this order
      // the drops also work where foreign keys are enforced.
      BRINMOR_TRY(c.Exec("DROP TABLE dmarc_records"));
      BRINMOR_TRY(c.Exec("DROP TABLE dmarc_reports"));
      return true;
    };
    BRINMOR_CO_ASSERT_OK(co_await (*other)->Write<bool>(Background(), std::move(drop)));
  }
  struct Case {
    const char* Path;
    const char* Message;
  };
  const std::vector<Case> cases = {
      {"/reports", "failed to list reports"},
      {"/reports/some-id", "failed to get report"},
      {"/reports/list", "failed to list filtered reports"},
      {"/reports/summary", "failed to compute report summary"},
      {"/reports/timeseries", "failed to query timeline"},
      {"/reports/dispositions", "failed to query disposition breakdown"},
      {"/reports/top-sources", "failed to query top source IPs"},
      {"/reports/failing-domains", "failed to query top failing domains"},
      {"/reports/domains", "failed to list domains"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    // A new writer for each route, so the check for exactly one record covers this request alone.
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto got = co_await ApiTestGet(handler, c.Path, ctx);
    EXPECT_EQ(got.first, 500);
    EXPECT_EQ(got.second, std::string(c.Message) + "\n") << "never the cause";
    const auto records = writer->TextRecords();
    BRINMOR_CO_ASSERT(records.size() == 1u);
    EXPECT_EQ(records[0].at("message"), c.Message);
    // SQLite's own text belongs in the log's error field, while the client gets just the fixed
    // message and a newline.
    EXPECT_NE(records[0].at("error").find("no such table"), std::string::npos) << records[0].at("error");
  }
}

// A route built again after a restart opens the same file and finds its reports; files that
// cannot serve fail the route's build with a clear message and leave other routes serving.
BRINMOR_CO_TEST(DmarcReportApiTest, RoutesOverDatabaseFiles) {
  TempDir dir("dmarc-api");
  const std::string xml =
      "<feedback><report_metadata><org_name>o</org_name><report_id>kept</report_id></report_metadata>"
      "<policy_published><domain>d.test</domain></policy_published></feedback>";
  Config config;
  // Neither folder exists yet. SQLite creates a missing file but not missing folders, so building
  // the route has to make them.
  config.DatabasePath = dir.File("missing/folder/dmarc.db");
  {
    // The block ends this handler's life before the second one opens the same path, so the report
    // can only be found through the file.
    auto built = co_await NewHandler(Background(), config);
    BRINMOR_CO_ASSERT_OK(built);
    handler::StringPartReader part(xml);
    BRINMOR_CO_ASSERT_OK(co_await built->Handler->Handle(Background(), handler::Envelope(), "text/xml", "", part));
  }
  auto again = co_await NewHandler(Background(), config);
  BRINMOR_CO_ASSERT_OK(again);
  // This handler stays in use to the end of the test, where it is asked again after each failed
  // build.
  auto serving = again->Resource->Handler();
  auto kept = co_await ApiTestGet(serving, "/reports/domains");
  EXPECT_EQ(kept.second, "[\"d.test\"]\n") << "the report outlived the first handler";

  // The content lacks SQLite's file header, so it is refused as no database. An empty file would
  // not do, because SQLite accepts one as a new database.
  dir.Write("corrupt.db", std::string(4096, '#'));
  {
    // A newer program's file: its dmarc schema is past what this one knows.
    Config newer_config;
    // Building a route here creates the file with the current schema; the block then lets go of it
    // before the version is changed by hand.
    newer_config.DatabasePath = dir.File("newer.db");
    auto made = co_await NewHandler(Background(), newer_config);
    BRINMOR_CO_ASSERT_OK(made);
  }
  {
    auto raw = co_await platform::sqlite::Database::Open(Background(), dir.File("newer.db"), {});
    BRINMOR_CO_ASSERT_OK(raw);
    std::function<Result<bool>(platform::sqlite::Connection&)> bump = [](platform::sqlite::Connection& c) -> Result<bool> {
      // Records version 2 for the dmarc schema while the program knows version 1. The tables
      // themselves are unchanged, so the recorded number alone must stop the build.
      BRINMOR_TRY(c.Exec("INSERT INTO schema_migrations VALUES ('dmarc', 2, 0)"));
      return true;
    };
    BRINMOR_CO_ASSERT_OK(co_await (*raw)->Write<bool>(Background(), std::move(bump)));
  }
  struct Case {
    std::string File;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"corrupt.db", "creating dmarc report database: connecting to sqlite database: file is not a database"},
      {"newer.db", "creating dmarc report database: migrating dmarc database: the database's dmarc schema is at "
                   "version 2, newer than version 1 of this program"},
  };
  // Each bad file fails its own NewHandler call, and the first route is then queried to show that
  // the failure did not reach it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    Config bad;
    bad.DatabasePath = dir.File(c.File);
    auto failed = co_await NewHandler(Background(), bad);
    BRINMOR_CO_ASSERT(!failed.has_value());
    EXPECT_EQ(failed.error().Message(), c.Error);
    auto still = co_await ApiTestGet(serving, "/reports/domains");
    EXPECT_EQ(still.first, 200) << "the other route keeps serving";
  }
}

}  // namespace
}  // namespace brinmor::mail::dmarc
