/*
 * Builds servers from small fake sources, starts them, fetches the health routes by URL and
 * compares status, content type and exact body text. The cases cover a registry without sources, a
 * mix of answers and failures, and a registry shared between a main and an operational server.
 * Sources are added before a server starts, and captured log entries are examined after the
 * requests that write them.
 */
#include "common/httpserver/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/httpserver/operational.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/prometheus/counter.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT: this package's test helpers
using nlohmann::ordered_json;

// Gives the same stored Result at each call, so one class can play a source with a value, a plain
// error or an error with details.
class ReadySource : public ReadinessResource {
 public:
  explicit ReadySource(Result<ordered_json> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<ordered_json>> Ready(Context) override { co_return answer_; }

 private:
  Result<ordered_json> answer_;
};

class LiveSource : public LivenessResource {
 public:
  explicit LiveSource(brinmor::Status answer) : answer_(std::move(answer)) {}
  asio::awaitable<brinmor::Status> Live(Context) override { co_return answer_; }

 private:
  brinmor::Status answer_;
};

class StatusOnly : public StatusResource {
 public:
  // A plain JSON string: a source's value need not be an object, and this one is listed as
  // "s":"fine".
  asio::awaitable<Result<ordered_json>> Status(Context) override { co_return ordered_json("fine"); }
};

// Fails without details, so its name is expected under "Errors" and not under "Routes".
class FailingStatus : public StatusResource {
 public:
  asio::awaitable<Result<ordered_json>> Status(Context) override { co_return Error("no status"); }
};

// Derives from none of the three capabilities, which is the case RegisterHealthSource refuses.
class Bare : public HealthSource {};

struct Probe {
  std::string Path;
  int Status;
  std::string Body;
};

// url and probes come by value so that the coroutine's own frame holds them across the awaits.
asio::awaitable<void> CheckProbes(std::string url, std::vector<Probe> probes) {
  for (const auto& p : probes) {
    SCOPED_TRACE(p.Path);
    auto got = co_await Fetch("GET", url + p.Path);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, p.Status);
    EXPECT_EQ(got->Header.Get("Content-Type"), "application/json; charset=utf-8");
    // Compares the whole text, so a change in key order, spacing or the closing newline fails the
    // test.
    EXPECT_EQ(got->Body, p.Body);
  }
}

BRINMOR_CO_TEST(HealthTest, EmptyRegistry) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = NewServer(Config{.EnableStatus = true, .EnableHealth = true});
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  // With nothing to report, the maps are still expected as {} and not null. The keys stand in
  // alphabetical order, though ReadyBody starts with "ready" and StatusBody with "Routes".
  std::vector<Probe> probes = {
      {"/health/live", 200, "{\"errors\":{},\"live\":true}\n"},
      {"/health/ready", 200, "{\"details\":{},\"errors\":{},\"ready\":true}\n"},
      {"/status", 200, "{\"Errors\":{},\"Metadata\":{},\"Routes\":{}}\n"},
  };
  co_await CheckProbes(run->Url, probes);
  co_await Stop(tasks, *run);
}

BRINMOR_CO_TEST(HealthTest, SourcesAndStatus) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto log = std::make_shared<CaptureWriter>();
  auto s = NewServer(Config{.EnableDebug = true, .EnableStatus = true, .EnableHealth = true},
                     {.Logger = platform::log::Logger(log)});
  EXPECT_TRUE(s->AddHealthSource("a", std::make_shared<ReadySource>(ordered_json{{"n", 1}})).has_value());
  EXPECT_TRUE(s->AddHealthSource("b", std::make_shared<ReadySource>(Error("down"))).has_value());
  // A null value is still a success: it must be listed as "c":null and must not appear among the
  // errors.
  EXPECT_TRUE(s->AddHealthSource("c", std::make_shared<ReadySource>(ordered_json())).has_value());
  // A failure that keeps its details: both are listed.
  EXPECT_TRUE(s->AddHealthSource("d", std::make_shared<ReadySource>(NotReadyWithDetails(
                                          ordered_json{{"x", "gone"}}, Error("draining"))))
                  .has_value());
  EXPECT_TRUE(s->AddHealthSource("s", std::make_shared<StatusOnly>()).has_value());
  EXPECT_TRUE(s->AddHealthSource("t", std::make_shared<FailingStatus>()).has_value());
  s->AddStatusStaticMetadataItem("commit", "abc123");
  auto bare = s->AddHealthSource("bare", std::make_shared<Bare>());
  BRINMOR_CO_ASSERT(!bare.has_value());
  EXPECT_EQ(bare.error().Message(), "health source implements none of Live, Ready and Status");
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  // The expected codes follow from who offers what: no source has Live, so liveness stays 200; "b"
  // and "d" fail Ready, which makes 503; "t" fails Status, which makes 500.
  std::vector<Probe> probes = {
          // "s" and "t" offer only Status and "/debug" (the profiling resource) only Status too.
          {"/health/live", 200, "{\"errors\":{},\"live\":true}\n"},
          {"/health/ready", 503,
           "{\"details\":{\"a\":{\"n\":1},\"c\":null,\"d\":{\"x\":\"gone\"}},\"errors\":{\"b\":\"down\",\"d\":"
           "\"draining\"},\"ready\":false}\n"},
          {"/status", 500,
           "{\"Errors\":{\"t\":\"no status\"},\"Metadata\":{\"commit\":\"abc123\"},\"Routes\":{\"/debug\":{\"Status\":"
           "\"OK\"},\"s\":\"fine\"}}\n"},
  };
  co_await CheckProbes(run->Url, probes);
  co_await Stop(tasks, *run);
  auto failed = log->WithMessage("error checking resource readiness");
  // "b" and "d" fail, and sources are asked in name order, which is why index 0 is "b". The size
  // is checked before indexing.
  BRINMOR_CO_ASSERT(failed.size() == 2);
  EXPECT_EQ(failed[1]["path"], "d");
  EXPECT_EQ(failed[0]["path"], "b");
  EXPECT_EQ(failed[0]["error"], "down");
  EXPECT_EQ(failed[0]["level"], "error");
  auto no_status = log->WithMessage("error getting resource status");
  BRINMOR_CO_ASSERT(no_status.size() == 1);
  EXPECT_EQ(no_status[0]["path"], "t");
  EXPECT_EQ(no_status[0]["error"], "no status");
}

BRINMOR_CO_TEST(HealthTest, OperationalServerSharesTheMainRegistry) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto main = NewServer(Config{});
  // The main server is not started here, so "stuck" can reach a response only through the registry
  // the operational server shares.
  EXPECT_TRUE(main->AddHealthSource("core", std::make_shared<LiveSource>(Error("stuck"))).has_value());
  // A counter in both the main server's registry and the process-wide one: exported once, as
  // the main server's registry has it.
  auto mine = platform::prometheus::NewCounter({"httpfw_test_shared_total", "A test counter."});
  auto global = platform::prometheus::NewCounter({"httpfw_test_shared_total", "A test counter."});
  // The amounts differ so that the exported text shows which counter was taken: 1 for the main
  // server's, 5 for the process-wide one.
  mine->Add(1);
  global->Add(5);
  platform::prometheus::MustRegister(*main->Metric_set()->Registry(), mine);
  (void)platform::prometheus::DefaultRegistry()->Register(global);
  // A logger given to the operational server becomes the logger of the registry it shares.
  auto log = std::make_shared<CaptureWriter>();
  auto op = NewOperationalServer(*main, OperationalConfig{.EnablePrometheusMetrics = true},
                                 {.Logger = platform::log::Logger(log)});
  auto run = co_await Start(tasks, op);
  BRINMOR_CO_ASSERT_OK(run);
  std::vector<Probe> probes = {{"/health/live", 500, "{\"errors\":{\"core\":\"stuck\"},\"live\":false}\n"}};
  co_await CheckProbes(run->Url, probes);
  auto metrics = co_await Fetch("GET", run->Url + "/metrics");
  BRINMOR_CO_ASSERT_OK(metrics);
  const std::string& text = metrics->Body;
  // The newline ends the match, so a value such as 10 would not pass for 1.
  EXPECT_NE(text.find("httpfw_test_shared_total 1\n"), std::string::npos);
  EXPECT_EQ(text.find("httpfw_test_shared_total 5"), std::string::npos);
  // The first and last positions agree when the header line occurs once; exporting both counters
  // separately would repeat it.
  EXPECT_EQ(text.find("# TYPE httpfw_test_shared_total"), text.rfind("# TYPE httpfw_test_shared_total"));
  auto failed = log->WithMessage("resource not alive");
  EXPECT_EQ(failed.size(), 1u);
  // Logged through the main server's registry but looked for in the log given to the operational
  // server, which shows that both hold the same registry.
  main->Health_registry()->GetLogger().Info().Msg("main registry");
  EXPECT_EQ(log->WithMessage("main registry").size(), 1u);
  // The operational server's own requests are recorded but not exported.
  EXPECT_EQ(text.find("route=\"GET /health/live\""), std::string::npos);
  co_await Stop(tasks, *run);
}

}  // namespace
}  // namespace brinmor::common::httpserver
