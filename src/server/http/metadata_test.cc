/*
 * Sends a table of methods and targets through the metadata handler into an in-memory recorder.
 * GET and HEAD must answer 200 at each listed path, POST and DELETE 405. One resource and one
 * handler serve the whole table, so no answer may depend on an earlier request.
 */
#include "server/http/metadata.h"

#include <gtest/gtest.h>

#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace phttp = platform::http;
using brinmor::testing::RunCoroutine;

BRINMOR_CO_TEST(MetadataTest, EveryGetBelowTheMountAnswersTheBuild) {
  MetadataResource resource(common::cli::BuildInfo{.Version = "1.2.3", .Commit = "abc123", .Date = "2026-12-15T10:00:00Z"});
  phttp::HandlerPtr handler = resource.Handler();
  struct Case {
    const char* Method;
    const char* Target;
    int Code;
  };
  const Case cases[] = {
      {"GET", "/", 200},      {"GET", "/version", 200}, {"GET", "/a/b?c=d", 200},
      {"HEAD", "/", 200},     {"POST", "/", 405},       {"DELETE", "/x", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    auto req = phttp::NewServerRequest(Background(), c.Method, c.Target);
    EXPECT_TRUE(req.has_value());
    // The body is a coroutine, where the plain return inside gtest's ASSERT macros does not
    // compile; hence EXPECT followed by continue.
    if (!req.has_value()) continue;
    phttp::ResponseRecorder rec;
    co_await handler->ServeHTTP(rec, *req);
    EXPECT_EQ(rec.Code(), c.Code);
    if (c.Code != 200) continue;
    EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json; charset=utf-8");
    // For HEAD only the code and the content type are compared.
    if (std::string(c.Method) == "GET") {
      EXPECT_EQ(rec.Body(), "{\"commit\":\"abc123\",\"date\":\"2026-12-15T10:00:00Z\",\"version\":\"1.2.3\"}\n");
    }
  }
}

}  // namespace
}  // namespace brinmor::server::http
