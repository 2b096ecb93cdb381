/*
 * Checks the JSON API over stored TLS reports, from the HTTP request down to the store. The first
 * test mounts the resource at "/api" on a running server, looks at the empty list, saves two
 * reports in a memory store and then runs a table of requests against exact statuses and bodies.
 * The second calls the resource's handler directly over a store whose reads fail, and compares
 * what the client receives with what reaches the log. The saves must come before the request
 * table, since its expected bodies hold both reports in the order they were saved.
 */
#include "mail/tlsrpt/report_resource.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::tlsrpt {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;

// The start carries nanoseconds and a +02:00 offset while the end uses Z. The expected JSON
// repeats both texts unchanged, so a resource that normalised dates, say to 2024-03-10T00:00:00Z,
// would fail the comparison.
ReportPtr ResourceTestReport(std::string org, std::string id, std::optional<std::vector<Policy>> policies) {
  Report r;
  r.OrganizationName = std::move(org);
  r.ReportID = std::move(id);
  r.DateRange.StartDatetime = "2024-03-10T02:00:00.123456789+02:00";
  r.DateRange.EndDatetime = "2024-03-11T01:59:59Z";
  r.Policies = std::move(policies);
  return std::make_shared<const Report>(std::move(r));
}

BRINMOR_CO_TEST(TlsrptReportResourceTest, ListsAndShowsReportsOverAMemoryStore) {
  auto store = std::make_shared<Memory>(0, platform::log::Logger());
  auto server = common::httpserver::NewServer(common::httpserver::Config{});
  server->AddResource("/api", std::make_shared<ReportResource>(store));
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  const std::string api = running->Url + "/api";

  auto empty = co_await Fetch("GET", api + "/reports");
  BRINMOR_CO_ASSERT_OK(empty);
  EXPECT_EQ(empty->Status, 200);
  EXPECT_EQ(empty->Body, "[]\n") << "an empty list, never null";
  EXPECT_EQ(empty->Header.Get("Content-Type"), "application/json");

  Policy policy;
  policy.Detail.PolicyType = "sts";
  policy.Detail.PolicyDomain = "recipient.example";
  policy.Summary.TotalSuccessfulSessionCount = 90;
  policy.Summary.TotalFailureSessionCount = 10;
  // The fields left unset here are absent from the expected JSON, which lists just result-type and
  // failed-session-count for this failure.
  policy.FailureDetails.push_back(FailureDetail{.ResultType = "certificate-expired", .FailedSessionCount = 10});
  // "summary" is an ID like any other where no analytics routes are mounted.
  ReportPtr with_policy = ResourceTestReport("a.example", "r 1", std::vector{policy});
  // Without a policy list the expected JSON has "policies":null, unlike the empty report list
  // above, which has to be [].
  ReportPtr named_summary = ResourceTestReport("b.example <&>", "summary", std::nullopt);
  BRINMOR_CO_ASSERT_OK(co_await store->Save(Background(), with_policy));
  BRINMOR_CO_ASSERT_OK(co_await store->Save(Background(), named_summary));

  const std::string dates =
      R"("date-range":{"start-datetime":"2024-03-10T02:00:00.123456789+02:00","end-datetime":"2024-03-11T01:59:59Z"})";
  const std::string first = R"({"organization-name":"a.example",)" + dates +
                            R"(,"report-id":"r 1","policies":[{"policy":{"policy-type":"sts",)"
                            R"("policy-domain":"recipient.example"},"summary":{"total-successful-session-count":90,)"
                            R"("total-failure-session-count":10},"failure-details":[)"
                            R"({"result-type":"certificate-expired","failed-session-count":10}]}]})";
  // The report database kit's writer leaves "<", ">" and "&" as they are.
  const std::string second =
      R"({"organization-name":"b.example <&>",)" + dates + R"(,"report-id":"summary","policies":null})";
  struct Case {
    const char* Name;
    std::string Method;
    std::string Path;
    int Status;
    std::string Body;
  };
  // Paths are appended to "/api". "r%201" must decode to the stored ID "r 1", and "r2" shows that
  // a near miss is not matched. "summary" answers 200 because a report has that ID, while
  // "timeseries" answers 404 because none does.
  const std::vector<Case> cases = {
      {"every report in arrival order", "GET", "/reports", 200, "[" + first + "," + second + "]\n"},
      {"one report by its percent-decoded ID", "GET", "/reports/r%201", 200, first + "\n"},
      {"the summary path is a report ID over memory", "GET", "/reports/summary", 200, second + "\n"},
      {"an unknown ID", "GET", "/reports/r2", 404, "404 page not found\n"},
      {"another analytics path", "GET", "/reports/timeseries", 404, "404 page not found\n"},
      {"an empty segment", "GET", "/reports/", 404, "404 page not found\n"},
      {"another method", "POST", "/reports", 405, ""},
      {"HEAD is served", "HEAD", "/reports", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string url = api + c.Path;
    auto got = co_await Fetch(c.Method, url);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, c.Status);
    // The body of a 405 answer is left open; the HEAD case does compare its body, which must be
    // empty.
    if (c.Status != 405) {
      EXPECT_EQ(got->Body, c.Body);
    }
  }
  co_await common::httpserver::testing::Stop(tasks, *running);
}

// A store whose reads fail with a message the client must not see.
class ResourceTestFailingStore final : public Store {
 public:
  asio::awaitable<Result<ReportPtr>> Get(Context, std::string) override { co_return Error("disk I/O error"); }
  asio::awaitable<Result<std::vector<ReportPtr>>> List(Context) override { co_return Error("disk I/O error"); }
  asio::awaitable<Status> Save(Context, ReportPtr) override { co_return Error("read-only"); }
};

// Runs without a server: each request goes straight to the handler, and a recorder keeps the
// status and body it writes.
BRINMOR_CO_TEST(TlsrptReportResourceTest, StoreFailuresAreLoggedAndAnsweredWithoutTheirCause) {
  ReportResource resource(std::make_shared<ResourceTestFailingStore>());
  auto handler = resource.Handler();
  struct Case {
    const char* Path;
    const char* Message;
    const char* ReportID;  // the field logged beside the error; empty: none
  };
  const std::vector<Case> cases = {
      {"/reports", "failed to list reports", ""},
      {"/reports/r7", "failed to get report", "r7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    // A fresh writer for each case keeps the record count below from including the previous
    // request's record.
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    // The path has no "/api" prefix because the handler is called directly and not through a mount
    // point.
    auto request = platform::http::NewServerRequest(ctx, "GET", c.Path);
    BRINMOR_CO_ASSERT_OK(request);
    platform::http::ResponseRecorder recorder;
    co_await handler->ServeHTTP(recorder, *request);
    EXPECT_EQ(recorder.Code(), 500);
    EXPECT_EQ(recorder.Body(), std::string(c.Message) + "\n");
    const auto records = writer->TextRecords();
    // Exactly one record means the failure is logged once; the check also has to precede the
    // indexing of records[0].
    BRINMOR_CO_ASSERT(records.size() == 1u);
    EXPECT_EQ(records[0].at("level"), "error");
    EXPECT_EQ(records[0].at("message"), c.Message);
    EXPECT_EQ(records[0].at("error"), "disk I/O error");
    // at() would throw on a missing key, so an absent field is read as "", which is what the list
    // case expects.
    EXPECT_EQ(records[0].count("report_id") ? records[0].at("report_id") : "", c.ReportID);
  }
  // The dashboard must be present even though this store is a plain Store with no analytics
  // queries.
  EXPECT_TRUE(resource.Dashboard());
}

}  // namespace
}  // namespace brinmor::mail::tlsrpt
