/*
 * Sends requests through the resource's own handler, so routing, decoding, conversion and the
 * written JSON are tested together. FakeSearcher stands at the far end: a test sets its results or
 * its failure beforehand and afterwards reads which options arrived. Post runs one request against
 * a recorder and returns the response along with the log records it caused. The test and the
 * resource share the searcher, so its results can be changed between two requests.
 */
#include "server/http/search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
namespace plog = platform::log;
using brinmor::testing::RunCoroutine;

// Answers with the results it holds, or fails; keeps what it was asked.
class FakeSearcher final : public ForwardTargetSearcher {
 public:
  // The interface demands this method; the error would surface as a 500 if a search came to use
  // it.
  asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(Context, ForwardTargetSearchOpts) override {
    co_return Error("not used");
  }
  asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(Context,
                                                                              ForwardTargetSearchOpts opts) override {
    // Noted before the failure is considered, so that a failing search still counts as asked. The
    // refusal cases rely on this.
    asked.push_back(opts);
    if (fail) co_return Error("registry unreachable");
    co_return results;
  }
  std::vector<ForwardTargetSearchResult> results;
  bool fail = false;
  std::vector<ForwardTargetSearchOpts> asked;
};

struct Answer {
  int Code = 0;
  std::string ContentType;
  std::string Body;
  // One map of field names to text for each record, numbers included.
  std::vector<std::map<std::string, std::string>> Log;
};

asio::awaitable<Answer> Post(phttp::HandlerPtr handler, std::string method, std::string target, std::string body) {
  // A new log for each request, so the records returned belong to this request alone.
  auto log = std::make_shared<platform::log::testing::CaptureWriter>();
  auto req = phttp::NewServerRequest(plog::WithLogger(Background(), plog::Logger(log)), method, target, body);
  EXPECT_TRUE(req.has_value());
  // Left by hand, since the ASSERT macros contain a plain return and do not compile in a
  // coroutine. The tests below use ADD_FAILURE and if for the same reason.
  if (!req.has_value()) co_return Answer{};
  phttp::ResponseRecorder rec;
  co_await handler->ServeHTTP(rec, *req);
  co_return Answer{rec.Code(), rec.ResultHeader().Get("Content-Type"), rec.Body(), log->TextRecords()};
}

BRINMOR_CO_TEST(SearchTest, AnswersTheTargetsFound) {
  auto searcher = std::make_shared<FakeSearcher>();
  // The second target has no addresses and no TLV values, to show that both are written as null.
  searcher->results = {
      {.Endpoint = "db.internal",
       .ServiceAddress = "10.0.0.5:5432",
       .RemoteInternetAddresses = {"203.0.113.9"},
       .RequiresProxyProtocol = true,
       .TLVValues = {{"tenant", "a"}}},
      {.Endpoint = "cache.internal", .ServiceAddress = "10.0.0.6:6379", .RemoteInternetAddresses = {},
       .RequiresProxyProtocol = false, .TLVValues = {}},
  };
  auto resource = NewSearchResource(searcher);
  phttp::HandlerPtr handler = resource->Handler();

  // The key "extra" is unknown and must not make the request fail.
  Answer a = co_await Post(handler, "POST", "/",
                           R"({"endpoint":"db.internal","principal":"alice","tags":["team:a","env"],"extra":1})");
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
  // Compared as text, which also fixes the alphabetical order of the keys and the final line
  // break.
  EXPECT_EQ(a.Body,
            "[{\"endpoint\":\"db.internal\",\"remote_internet_addresses\":[\"203.0.113.9\"],\"requires_proxy_protocol\":"
            "true,\"service_address\":\"10.0.0.5:5432\",\"tlv_values\":{\"tenant\":\"a\"}},{\"endpoint\":"
            "\"cache.internal\",\"remote_internet_addresses\":null,\"requires_proxy_protocol\":false,"
            "\"service_address\":\"10.0.0.6:6379\",\"tlv_values\":null}]\n");
  // Guards the index below: if the searcher was not asked exactly once, the count is reported
  // instead.
  if (searcher->asked.size() == 1) {
    EXPECT_EQ(searcher->asked[0].Endpoint, "db.internal");
    EXPECT_EQ(searcher->asked[0].Principal, "alice");
    EXPECT_EQ(searcher->asked[0].Tags, (std::vector<std::string>{"team:a", "env"}));
    EXPECT_TRUE(searcher->asked[0].ServiceType.IsZero());
  } else {
    ADD_FAILURE() << "searched " << searcher->asked.size() << " times";
  }

  // An empty object searches with every field empty, below the mount point too; nothing found is [].
  searcher->results.clear();
  Answer empty = co_await Post(handler, "POST", "/any/path", "{}");
  EXPECT_EQ(empty.Code, 200);
  EXPECT_EQ(empty.Body, "[]\n");
  if (searcher->asked.size() == 2) {
    EXPECT_EQ(searcher->asked[1].Endpoint, "");
    EXPECT_EQ(searcher->asked[1].Principal, "");
    EXPECT_TRUE(searcher->asked[1].Tags.empty());
  }
}

// Sets the accepted and refused sizes side by side and checks for each outcome the status, the log
// and whether the searcher was reached.
BRINMOR_CO_TEST(SearchTest, Refusals) {
  struct Case {
    const char* Name;
    const char* Method;
    std::string Body;
    bool Fail;
    int Code;
    const char* Logged;  // the error-level message, or null
    bool Searched;
  };
  // The text around the endpoint value is 13 characters before it and 2 after it, so
  // kMaxSearchBody - 15 letters make a body of exactly 65536 bytes. The next case has 65537
  // blanks; its 413 shows that the size is judged before the content, which would have given 400.
  const Case cases[] = {
      {"at the size limit", "POST", std::string("{\"endpoint\":\"") + std::string(kMaxSearchBody - 15, 'a') + "\"}",
       false, 200, nullptr, true},
      {"one byte over the limit", "POST", std::string(kMaxSearchBody + 1, ' '), false, 413,
       "failed to read request body", false},
      {"not JSON", "POST", "endpoint=db", false, 400, "failed to decode request body", false},
      {"a wrong type", "POST", R"({"tags":"team:a"})", false, 400, "failed to decode request body", false},
      {"the searcher fails", "POST", "{}", true, 500, "search failed", true},
      {"GET is not routed", "GET", "", false, 405, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new searcher for each case keeps the count of searches at 0 or 1.
    auto searcher = std::make_shared<FakeSearcher>();
    searcher->fail = c.Fail;
    auto resource = NewSearchResource(searcher);
    Answer a = co_await Post(resource->Handler(), c.Method, "/", c.Body);
    EXPECT_EQ(a.Code, c.Code);
    EXPECT_EQ(searcher->asked.size(), c.Searched ? 1u : 0u);
    // This answer comes from the router and not from the search code, so its body and log are left
    // open.
    if (c.Code == 405) {
      continue;
    }
    if (c.Code != 200) {
      EXPECT_EQ(a.Body, "");
    }
    // An accepted search must leave no log record at all.
    if (c.Logged == nullptr) {
      EXPECT_TRUE(a.Log.empty());
      continue;
    }
    // Moves on to the next case, because the checks below read the first record.
    if (a.Log.size() != 1) {
      ADD_FAILURE() << a.Log.size() << " log records";
      continue;
    }
    EXPECT_EQ(a.Log[0]["level"], "error");
    EXPECT_EQ(a.Log[0]["message"], c.Logged);
    EXPECT_FALSE(a.Log[0]["error"].empty());
    // When reading fails there is no body whose size could be logged. In the other cases it is:
    // "endpoint=db" must be logged as 11, and "{}" as 2.
    if (std::string(c.Logged) != "failed to read request body") {
      EXPECT_EQ(a.Log[0]["body_bytes"], std::to_string(c.Body.size()));
    }
  }
}

TEST(SearchTest, ReportsItsStatus) {
  auto resource = NewSearchResource(std::make_shared<FakeSearcher>());
  // An ordinary test has no coroutine to await in, so the call is run to its end here.
  Result<nlohmann::ordered_json> status = RunCoroutine(resource->Status(Background()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->dump(), "{\"Status\":\"OK\"}");
}

}  // namespace
}  // namespace brinmor::server::http
