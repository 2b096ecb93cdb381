/*
 * Checks the report API over the SQLite store: reports are saved through the mail handler or
 * straight into the store, then read back through the resource's HTTP handler, comparing status
 * and body. Each test opens its own database file in a temporary folder, so row ids and totals
 * start afresh. Two tests drop the tables on purpose, one to prove that bad parameters are refused
 * without asking the store, one to see what a failing store leads to. The order matters there: the
 * store is opened first, since opening sets up the schema, and the tables go afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mail/testing/archives.h"
#include "mail/tlsrpt/handler.h"
#include "mail/tlsrpt/report_resource.h"
#include "mail/tlsrpt/sqlite_store.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/json.h"

namespace brinmor::mail::tlsrpt {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;
namespace sqlite = platform::sqlite;

std::string TlsApiFixture(const std::string& name) {
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/src/mail/tlsrpt/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GET path on the handler; the status and body.
asio::awaitable<std::pair<int, std::string>> TlsApiGet(platform::http::HandlerPtr h, std::string path,
                                                       Context ctx = Background()) {
  // The context goes into the request, which is how a test's logger reaches the code that serves
  // it. A request that cannot be built gives status 0, which no real answer has, with the reason
  // as the body.
  auto request = platform::http::NewServerRequest(ctx, "GET", path);
  if (!request) co_return std::pair<int, std::string>{0, request.error().Message()};
  platform::http::ResponseRecorder recorder;
  co_await h->ServeHTTP(recorder, *request);
  co_return std::pair<int, std::string>{recorder.Code(), recorder.Body()};
}

Policy TlsApiPolicy(std::string domain, int64_t success, int64_t failure, std::vector<FailureDetail> failures = {}) {
  Policy p;
  p.Detail.PolicyType = "sts";
  p.Detail.PolicyDomain = std::move(domain);
  p.Summary = {success, failure};
  p.FailureDetails = std::move(failures);
  return p;
}

ReportPtr TlsApiReport(std::string org, std::string id, std::string start, std::vector<Policy> policies) {
  Report r;
  r.OrganizationName = std::move(org);
  r.ReportID = std::move(id);
  r.DateRange = {std::move(start), "2024-05-09T00:00:00Z"};
  // An empty list leaves Policies unset, which the API writes as null; a list that is present but
  // empty would be a different value.
  if (!policies.empty()) r.Policies = std::move(policies);
  return std::make_shared<const Report>(std::move(r));
}

// The "report-id" of each item of a /reports/list answer, and its "total".
std::string TlsApiPage(const std::string& body) {
  // The page becomes one short line, such as "r-later total=4": the ids in page order, then the
  // total, which counts all matches and not just the rows on this page. With no rows it is
  // "total=" and the number alone.
  const auto page = nlohmann::json::parse(body);
  std::string out;
  for (const auto& item : page["items"]) out += item["report"]["report-id"].get<std::string>() + " ";
  return out + "total=" + std::to_string(page["total"].get<int64_t>());
}

// Drops the store's tables from under it, so that every store call fails.
asio::awaitable<Status> TlsApiDropTables(std::string path) {
  // A second connection to the same file, beside the store's own. The store stays open and meets
  // the loss only when one of its statements names a missing table.
  auto db = co_await sqlite::Database::Open(Background(), path, {});
  if (!db) co_return db.error();
  std::function<Result<bool>(sqlite::Connection&)> drop = [](sqlite::Connection& c) -> Result<bool> {
    BRINMOR_TRY(c.ExecScript("DROP TABLE tlsrpt_failures"));
    BRINMOR_TRY(c.ExecScript("DROP TABLE tlsrpt_policies"));
    BRINMOR_TRY(c.ExecScript("DROP TABLE tlsrpt_reports"));
    return true;
  };
  auto dropped = co_await (*db)->Write<bool>(Background(), std::move(drop));
  if (!dropped) co_return dropped.error();
  co_return Ok();
}

BRINMOR_CO_TEST(TlsrptReportApiTest, AReportMailedToTheRouteShowsInTheSummary) {
  TempDir dir("tlsrpt-api");
  Config config;
  config.DatabasePath = dir.File("reports.db");
  auto built = co_await NewHandler(Background(), config);
  BRINMOR_CO_ASSERT_OK(built);
  const std::string json = TlsApiFixture("sts_failures.json");
  handler::StringPartReader part(mail::testing::Gzip(json));
  BRINMOR_CO_ASSERT_OK(co_await built->Handler->Handle(Background(), handler::Envelope(), "application/tlsrpt+gzip",
                                                       "", part));
  // Refused by the store, as the memory store would not: a report without dates.
  handler::StringPartReader undated(TlsApiFixture("no_date_range.json"));
  Status refused =
      co_await built->Handler->Handle(Background(), handler::Envelope(), "application/tlsrpt+json", "", undated);
  BRINMOR_CO_ASSERT(!refused.has_value());
  // The refusal comes from parsing the start, so the message begins with that field's name. The
  // figures below show that nothing was left behind: report_count is 1.
  EXPECT_TRUE(refused.error().Message().starts_with("parsing start-datetime: ")) << refused.error().Message();

  Report written;
  BRINMOR_CO_ASSERT_OK(platform::record::FromJsonText(json, written));
  // The expected text is the fixture decoded and written back, as the API does it, so the
  // fixture's own layout does not matter.
  const std::string report = platform::record::ToJsonText(written);
  auto h = built->Resource->Handler();
  struct Case {
    const char* Path;
    std::string Body;
  };
  // The figures agree with each other: 90 + 10 = 100 sessions and 90 / 100 = 0.9; the reasons add
  // up to 7 + 3 = 10 failures and the MX hosts to 6 + 3 + 1 = 10. Failures without a reason code
  // or host are not dropped but counted under an empty string. Rows come with the highest count
  // first.
  const std::vector<Case> cases = {
      {"/reports/summary",
       R"({"report_count":1,"total_sessions":100,"success_count":90,"failure_count":10,"success_rate":0.9})"},
      {"/reports/timeseries", R"([{"date":"2024-03-10","success_count":90,"failure_count":10}])"},
      {"/reports/failure-reasons", R"([{"reason_code":"","count":7},{"reason_code":"NO_STARTTLS","count":3}])"},
      {"/reports/top-mx",
       R"([{"mx_hostname":"a.mx.recipient.example","fail_count":6},)"
       R"({"mx_hostname":"b.mx.recipient.example","fail_count":3},{"mx_hostname":"","fail_count":1}])"},
      {"/reports/domains", R"(["recipient.example"])"},
      {"/reports/rpt-2024-03-10-0007", report},
      {"/reports", "[" + report + "]"},
      {"/reports/list", R"({"items":[{"id":1,"report":)" + report + R"(}],"total":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await TlsApiGet(h, c.Path);
    EXPECT_EQ(got.first, 200);
    EXPECT_EQ(got.second, c.Body + "\n");
  }
}

BRINMOR_CO_TEST(TlsrptReportApiTest, AnEmptyDatabaseAnswersZerosAndEmptyLists) {
  TempDir dir("tlsrpt-api");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  // The resource is a temporary that is gone after this statement, so the handler has to hold on
  // to the store by itself. Several tests here build it this way.
  auto h = ReportResource(*store).Handler();
  struct Case {
    const char* Path;
    int Status;
    const char* Body;
  };
  // Having no reports is a normal answer for lists and sums: empty arrays, not null, and a
  // success_rate of 0.0 where 0 / 0 would have no value. Only the lookup of a single report
  // answers 404.
  const std::vector<Case> cases = {
      {"/reports", 200, "[]\n"},
      {"/reports/list", 200, "{\"items\":[],\"total\":0}\n"},
      {"/reports/summary", 200,
       "{\"report_count\":0,\"total_sessions\":0,\"success_count\":0,\"failure_count\":0,\"success_rate\":0.0}\n"},
      {"/reports/timeseries", 200, "[]\n"},
      {"/reports/failure-reasons", 200, "[]\n"},
      {"/reports/top-mx", 200, "[]\n"},
      {"/reports/domains", 200, "[]\n"},
      {"/reports/r1", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await TlsApiGet(h, c.Path);
    EXPECT_EQ(got.first, c.Status);
    EXPECT_EQ(got.second, c.Body);
  }
}

BRINMOR_CO_TEST(TlsrptReportApiTest, BadParametersAreAnswered400BeforeTheStoreIsAsked) {
  TempDir dir("tlsrpt-api");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  // A store that fails every call: a 400 shows that it was never asked.
  BRINMOR_CO_ASSERT_OK(co_await TlsApiDropTables(path));
  auto h = ReportResource(*store).Handler();
  struct Case {
    const char* Path;
    const char* Body;
  };
  // One bad value is enough for a refusal, and the answer names a single parameter. On
  // /reports/list the dates are checked first, then offset, then limit: offset=y with to=z names
  // to, and limit=x with offset=y names offset. Numbers must be whole, so 1.5 and 2x are refused,
  // not cut to 1 and 2.
  const std::vector<Case> cases = {
      {"/reports/summary?from=bad", "invalid from: parsing time \"bad\": want a date as YYYY-MM-DD"},
      {"/reports/timeseries?to=2024-13-01", "invalid to: parsing time \"2024-13-01\": month out of range"},
      {"/reports/failure-reasons?from=2024-05-01&to=x", "invalid to: parsing time \"x\": want a date as YYYY-MM-DD"},
      {"/reports/top-mx?limit=ten", "invalid limit"},
      {"/reports/failure-reasons?limit=1.5", "invalid limit"},
      {"/reports/top-mx?limit=1&from=no", "invalid from: parsing time \"no\": want a date as YYYY-MM-DD"},
      {"/reports/list?limit=x", "invalid limit"},
      {"/reports/list?offset=2x", "invalid offset"},
      {"/reports/list?limit=x&offset=y", "invalid offset"},
      {"/reports/list?offset=y&to=z", "invalid to: parsing time \"z\": want a date as YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await TlsApiGet(h, c.Path);
    EXPECT_EQ(got.first, 400);
    EXPECT_EQ(got.second, std::string(c.Body) + "\n");
  }
}

BRINMOR_CO_TEST(TlsrptReportApiTest, FiltersAndPagesSelectReportsByTheirStart) {
  TempDir dir("tlsrpt-api");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  // r-midnight and r-later start one second apart, which puts the edge of a date filter between
  // them. The last report has no policies, so it counts as a report but adds no sessions.
  const std::vector<ReportPtr> reports = {
      // Two policies of one domain: the report counts once.
      TlsApiReport("org", "r-a", "2024-05-01T00:00:00Z", {TlsApiPolicy("a.example", 60, 5),
                                                          TlsApiPolicy("a.example", 30, 5)}),
      TlsApiReport("org", "r-midnight", "2024-05-02T00:00:00Z", {TlsApiPolicy("b.example", 1, 0)}),
      TlsApiReport("org", "r-later", "2024-05-02T00:00:01Z", {TlsApiPolicy("b.example", 2, 0)}),
      // The same report ID from another organisation, saved last.
      TlsApiReport("second-org", "r-a", "2024-04-01T00:00:00Z", {}),
  };
  for (const ReportPtr& r : reports) BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), r));
  auto h = ReportResource(*store).Handler();

  struct Case {
    const char* Path;
    std::string Want;  // the page for /reports/list, else the body
  };
  // Bounds are inclusive and a bare date means its midnight in UTC: to=2024-05-02 keeps r-midnight
  // and drops r-later. The +02:00 bound is that same midnight. Lists run from the latest start to
  // the earliest, and offset -3 acts as 0. Up to 2024-05-02 the sessions are 65 + 35 + 1 = 101 and
  // the successes 60 + 30 + 1 = 91, and 91 / 101 = 0.90099. The lookup of r-a gives the report
  // saved last, not the one with the later start, hence second-org.
  const std::vector<Case> cases = {
      {"/reports/list", "r-later r-midnight r-a r-a total=4"},
      {"/reports/list?to=2024-05-02", "r-midnight r-a r-a total=3"},
      {"/reports/list?from=2024-05-02T00:00:01Z", "r-later total=1"},
      {"/reports/list?from=2024-05-02T02:00:00%2B02:00", "r-later r-midnight total=2"},
      {"/reports/list?domain=a.example", "r-a total=1"},
      {"/reports/list?offset=-3&limit=1", "r-later total=4"},
      {"/reports/list?offset=1&limit=2", "r-midnight r-a total=4"},
      {"/reports/list?domain=a.example%27%20OR%20%271%27%3D%271", "total=0"},
      {"/reports/list?domain=%25", "total=0"},
      {"/reports/summary?domain=a.example",
       R"({"report_count":1,"total_sessions":100,"success_count":90,"failure_count":10,"success_rate":0.9})"},
      {"/reports/summary?to=2024-05-02",
       R"({"report_count":3,"total_sessions":101,"success_count":91,"failure_count":10,"success_rate":0.900990099009901})"},
      {"/reports/summary?domain=%27%3B%20DROP%20TABLE%20tlsrpt_reports%3B%20--",
       R"({"report_count":0,"total_sessions":0,"success_count":0,"failure_count":0,"success_rate":0.0})"},
      {"/reports/timeseries?to=2024-05-02",
       R"([{"date":"2024-05-01","success_count":90,"failure_count":10},)"
       R"({"date":"2024-05-02","success_count":1,"failure_count":0}])"},
      {"/reports/domains", R"(["a.example","b.example"])"},
      {"/reports/r-a", R"({"organization-name":"second-org","date-range":{"start-datetime":"2024-04-01T00:00:00Z",)"
                       R"("end-datetime":"2024-05-09T00:00:00Z"},"report-id":"r-a","policies":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await TlsApiGet(h, c.Path);
    EXPECT_EQ(got.first, 200) << got.second;
    if (std::string_view(c.Path).starts_with("/reports/list")) {
      EXPECT_EQ(TlsApiPage(got.second), c.Want);
    } else {
      EXPECT_EQ(got.second, c.Want + "\n");
    }
  }
  // The domain values holding quotes, a percent sign or an SQL statement were compared as plain
  // text and matched nothing. All four reports still being there shows that no such statement was
  // run.
  auto still = co_await (*store)->List(Background());
  BRINMOR_CO_ASSERT_OK(still);
  EXPECT_EQ(still->size(), 4u);
}

BRINMOR_CO_TEST(TlsrptReportApiTest, TheBreakdownsTakeTenRowsUnlessTold) {
  TempDir dir("tlsrpt-api");
  auto store = co_await SQLite::NewSQLite(Background(), dir.File("r.db"));
  BRINMOR_CO_ASSERT_OK(store);
  std::vector<FailureDetail> failures;
  // 60 distinct hosts and reason codes give 60 groups of one failure each, more than both 10 and
  // 50, so either of those limits shows in the row count.
  for (int i = 0; i < 60; ++i) {
    failures.push_back(FailureDetail{.ResultType = "r",
                                     .ReceivingMXHostname = "mx" + std::to_string(i),
                                     .FailedSessionCount = 1,
                                     .FailureReasonCode = "c" + std::to_string(i)});
  }
  const ReportPtr wide = TlsApiReport("org", "wide", "2024-05-01T00:00:00Z",
                                      {TlsApiPolicy("a.example", 0, 60, std::move(failures))});
  BRINMOR_CO_ASSERT_OK(co_await (*store)->Save(Background(), wide));
  auto h = ReportResource(*store).Handler();
  struct Case {
    const char* Query;
    size_t Rows;
  };
  // An absent or empty limit gives 10 rows, while 0 and negative values give 50. %2B7 decodes to a
  // plus sign and 7, and reads as 7. 99 gives 60 because there are no more groups.
  const std::vector<Case> cases = {{"", 10}, {"?limit=", 10}, {"?limit=0", 50}, {"?limit=-1", 50},
                                   {"?limit=3", 3}, {"?limit=%2B7", 7}, {"?limit=60", 60}, {"?limit=99", 60}};
  for (const char* route : {"/reports/top-mx", "/reports/failure-reasons"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + c.Query);
      auto got = co_await TlsApiGet(h, std::string(route) + c.Query);
      EXPECT_EQ(got.first, 200);
      EXPECT_EQ(nlohmann::json::parse(got.second).size(), c.Rows);
    }
  }
}

BRINMOR_CO_TEST(TlsrptReportApiTest, StoreFailuresAreLoggedAndAnsweredWithTheRoutesMessage) {
  TempDir dir("tlsrpt-api");
  const std::string path = dir.File("r.db");
  auto store = co_await SQLite::NewSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(store);
  BRINMOR_CO_ASSERT_OK(co_await TlsApiDropTables(path));
  auto h = ReportResource(*store).Handler();
  struct Case {
    const char* Path;
    const char* Message;
  };
  const std::vector<Case> cases = {
      {"/reports", "failed to list reports"},
      {"/reports/r1", "failed to get report"},
      {"/reports/list", "failed to list filtered reports"},
      {"/reports/summary", "failed to compute report summary"},
      {"/reports/timeseries", "failed to query timeline"},
      {"/reports/failure-reasons", "failed to query failure reason breakdown"},
      {"/reports/top-mx", "failed to query top MX hosts"},
      {"/reports/domains", "failed to list domains"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    // A new writer per path, so the one record found below belongs to this request.
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto got = co_await TlsApiGet(h, c.Path, ctx);
    EXPECT_EQ(got.first, 500);
    EXPECT_EQ(got.second, std::string(c.Message) + "\n");
    const auto records = writer->TextRecords();
    BRINMOR_CO_ASSERT(records.size() == 1u);
    EXPECT_EQ(records[0].at("message"), c.Message);
    // The cause goes to the log only; the client gets the route's fixed message, as the comparison
    // of the whole body shows.
    EXPECT_NE(records[0].at("error").find("no such table"), std::string::npos) << records[0].at("error");
  }
}

}  // namespace
}  // namespace brinmor::mail::tlsrpt
