/*
 * Checks the two basic report routes over stores that are not SQLite. The first test mounts the
 * resource under /api on a running server and fetches from it over HTTP, first with an empty
 * Memory store and then with two reports. The second calls the handler directly with a store that
 * fails every operation, capturing the log through the request's context, and compares what the
 * client sees with what is logged.
 */
#include "mail/dmarc/report_resource.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::dmarc {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;

FeedbackPtr ResourceTestReport(std::string org, std::string id) {
  // Only these three fields are set, so the expected JSON shows the defaults of the others: zero
  // dates, an empty policy and null records.
  Feedback f;
  f.ReportMetadata.OrgName = std::move(org);
  f.ReportMetadata.ReportID = std::move(id);
  f.PolicyPublished.Domain = "sender.example.test";
  return std::make_shared<const Feedback>(std::move(f));
}

BRINMOR_CO_TEST(ReportResourceTest, ListsAndShowsReportsOverAMemoryStore) {
  auto store = std::make_shared<Memory>(0, platform::log::Logger());
  auto server = common::httpserver::NewServer(common::httpserver::Config{});
  // The server and the test share the store, so reports saved directly below are visible to the
  // next request without a restart.
  server->AddResource("/api", std::make_shared<ReportResource>(store));
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  const std::string api = running->Url + "/api";

  auto empty = co_await Fetch("GET", api + "/reports");
  BRINMOR_CO_ASSERT_OK(empty);
  EXPECT_EQ(empty->Status, 200);
  EXPECT_EQ(empty->Body, "[]\n") << "an empty list, never null";
  EXPECT_EQ(empty->Header.Get("Content-Type"), "application/json; charset=utf-8");

  // The blank in the ID makes the lookup depend on percent-decoding: the path r%201 has to become
  // "r 1" before the store is asked.
  BRINMOR_CO_ASSERT_OK(co_await store->Save(Background(), ResourceTestReport("a.example.test", "r 1")));
  BRINMOR_CO_ASSERT_OK(co_await store->Save(Background(), ResourceTestReport("b.example.test", "summary-x")));

  // Keys are in alphabetical order at every level, so policy_published comes before
  // report_metadata. The same text serves for the single report and as the first list element.
  const std::string one_json =
      R"({"policy_published":{"domain":"sender.example.test","p":""},"records":null,)"
      R"("report_metadata":{"date_range":{"begin":0,"end":0},"email":"","org_name":"a.example.test",)"
      R"("report_id":"r 1"}})";
  struct Case {
    const char* Name;
    std::string Method;
    std::string Path;
    int Status;
    std::string Body;
  };
  // Without SQLite there are no analytics routes, so /reports/summary is looked up as a report
  // with the ID "summary" and gives 404. An empty ID gives the same answer, while a wrong method
  // on a known path gives 405.
  const std::vector<Case> cases = {
      {"every report in arrival order", "GET", "/reports", 200,
       "[" + one_json + R"(,{"policy_published":{"domain":"sender.example.test","p":""},"records":null,)"
                        R"("report_metadata":{"date_range":{"begin":0,"end":0},"email":"",)"
                        R"("org_name":"b.example.test","report_id":"summary-x"}}])" "\n"},
      {"one report by its percent-decoded ID", "GET", "/reports/r%201", 200, one_json + "\n"},
      {"an unknown ID", "GET", "/reports/r2", 404, "404 page not found\n"},
      {"the analytics paths are report IDs here", "GET", "/reports/summary", 404, "404 page not found\n"},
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
    // For a refused method the status is what counts; the empty Body in that row is not compared.
    if (c.Status != 405) {
      EXPECT_EQ(got->Body, c.Body);
    }
  }
  // Awaited while the task group and the server are still in scope, since both are locals of this
  // coroutine.
  co_await common::httpserver::testing::Stop(tasks, *running);
}

// A store whose reads fail with a message the client must not see.
class ResourceTestFailingStore final : public Store {
 public:
  // Fails without touching any state, so each request gives the same error. The text is
  // distinctive enough to recognise in the log and to miss in the response.
  asio::awaitable<Result<FeedbackPtr>> Get(Context, std::string) override { co_return Error("disk I/O error"); }
  asio::awaitable<Result<std::vector<FeedbackPtr>>> List(Context) override { co_return Error("disk I/O error"); }
  asio::awaitable<Status> Save(Context, FeedbackPtr) override { co_return Error("read-only"); }
};

BRINMOR_CO_TEST(ReportResourceTest, StoreFailuresAreLoggedAndAnsweredWithoutTheirCause) {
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
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    // The handler logs through the request's context, so the capturing logger has to be in place
    // before the request is made.
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto request = platform::http::NewServerRequest(ctx, "GET", c.Path);
    BRINMOR_CO_ASSERT_OK(request);
    platform::http::ResponseRecorder recorder;
    co_await handler->ServeHTTP(recorder, *request);
    EXPECT_EQ(recorder.Code(), 500);
    EXPECT_EQ(recorder.Body(), std::string(c.Message) + "\n");
    const auto records = writer->TextRecords();
    BRINMOR_CO_ASSERT(records.size() == 1u);
    EXPECT_EQ(records[0].at("level"), "error");
    EXPECT_EQ(records[0].at("message"), c.Message);
    EXPECT_EQ(records[0].at("error"), "disk I/O error");
    // The lookup is guarded because at() throws on a missing key. A missing field reads as "",
    // which is what the list route expects; the single-report route must log r7.
    EXPECT_EQ(records[0].count("report_id") ? records[0].at("report_id") : "", c.ReportID);
  }
  EXPECT_TRUE(resource.Dashboard());
}

}  // namespace
}  // namespace brinmor::mail::dmarc
