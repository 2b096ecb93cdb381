/*
 * Runs the logger against a fake ACME authority on loopback and checks both of its duties: the log
 * line it writes and the answer it passes on. A table gives each scenario as one HTTP answer
 * together with the exact line expected, or no line. The single test serves these answers one
 * after another from the same path, sends a GET through a fresh logger for each, then reads the
 * body back and compares it with what was served. The last two rows sit on either side of the
 * inspection limit.
 */
#include "common/tlsconfig/acme_problem_logger.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/acme_authority.h"
#include "test/fakes/issuer.h"

namespace brinmor::common::tlsconfig::internal {
namespace BRINMOR_UNITY_ID {

namespace fakes = test::fakes;
using json = nlohmann::ordered_json;
using brinmor::testing::RunCoroutine;

// One answer of the authority and the line it should cause. Name does more than label the row: a
// name ending in "inspected" also has its body size checked against kMaxInspectedBody.
struct Case {
  std::string Name;
  int Status;
  std::string ContentType;
  std::string Body;
  std::string Want;  // the one line expected, as JSON without "time"; empty: no line
};

// Built at run time because the expected lines contain the full request URL, which is known only
// once the fake authority has started.
std::vector<Case> Cases(const std::string& url) {
  const std::string at = url + "/x";
  return {
      {"bad nonce at debug", 400, "application/problem+json",
       R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})",
       R"({"level":"debug","acme_problem_type":"urn:ietf:params:acme:error:badNonce","acme_problem_detail":"stale",)"
       R"("acme_url":")" + at + R"(","http_status":400,"message":"acme request rejected"})"},
      {"other problem at warn, with subproblems", 403, "application/problem+json",
       R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no","subproblems":[)"
       R"({"type":"T","detail":"D","identifier":{"type":"dns","value":"a.example"}}]})",
       R"({"level":"warn","acme_problem_type":"urn:ietf:params:acme:error:rejectedIdentifier",)"
       R"("acme_problem_detail":"no","acme_subproblems":["a.example: T: D"],"acme_url":")" + at +
           R"(","http_status":403,"message":"acme request rejected"})"},
      {"problem without a type", 500, "application/json", R"({"detail":"x"})", ""},
      {"invalid order", 200, "application/json; charset=utf-8",
       R"({"status":"invalid","identifiers":[{"type":"dns","value":"a.test"},{"type":"dns","value":"b.test"}],)"
       R"("error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"gone"}})",
       R"({"level":"warn","acme_problem_type":"urn:ietf:params:acme:error:unauthorized","acme_problem_detail":"gone",)"
       R"("acme_url":")" + at + R"(","acme_identifiers":["a.test","b.test"],"message":"acme order invalid"})"},
      {"valid order", 200, "application/json", R"({"status":"valid","identifiers":[{"type":"dns","value":"a.test"}]})",
       ""},
      {"invalid authorization, one challenge with an error", 200, "application/json",
       R"({"status":"invalid","identifier":{"type":"dns","value":"a.test"},"challenges":[)"
       R"({"type":"dns-01","url":"u1","status":"pending"},)"
       R"({"type":"tls-alpn-01","url":"u2","status":"invalid","error":{"type":"urn:ietf:params:acme:error:connection",)"
       R"("detail":"refused"},"validationRecord":[{"hostname":"a.test","addressUsed":"127.0.0.1",)"
       R"("addressesResolved":["127.0.0.1","::1"]},{"hostname":"a.test","addressUsed":"::1","addressesResolved":["::1"]}]}]})",
       R"({"level":"warn","acme_problem_type":"urn:ietf:params:acme:error:connection","acme_problem_detail":"refused",)"
       R"("acme_challenge_type":"tls-alpn-01","acme_challenge_url":"u2","acme_validation_hostnames":["a.test","a.test"],)"
       R"("acme_validation_addresses_used":["127.0.0.1","::1"],"acme_validation_addresses_resolved":["127.0.0.1","::1","::1"],)"
       R"("acme_identifier":"a.test","message":"acme challenge failed"})"},
      {"invalid authorization, no challenge error", 200, "application/json",
       R"({"status":"invalid","identifier":{"type":"dns","value":"a.test"},"challenges":[{"type":"dns-01","url":"u"}]})",
       R"({"level":"warn","acme_url":")" + at + R"(","acme_identifier":"a.test","message":"acme authorization invalid"})"},
      {"invalid challenge", 200, "application/json",
       R"({"status":"invalid","type":"dns-01","url":"u3","error":{"type":"urn:ietf:params:acme:error:dns","detail":"NXDOMAIN"}})",
       R"({"level":"warn","acme_problem_type":"urn:ietf:params:acme:error:dns","acme_problem_detail":"NXDOMAIN",)"
       R"("acme_challenge_type":"dns-01","acme_challenge_url":"u3","acme_validation_hostnames":[],)"
       R"("acme_validation_addresses_used":[],"acme_validation_addresses_resolved":[],"message":"acme challenge failed"})"},
      {"not JSON by its type", 403, "text/plain", R"({"type":"urn:ietf:params:acme:error:malformed"})", ""},
      {"not JSON by its body", 403, "application/problem+json", "<html>", ""},
      {"exactly 1 MiB is inspected", 403, "application/problem+json",
       R"({"type":"urn:x","detail":")" + std::string((1 << 20) - 28, 'd') + R"("})",
       R"({"level":"warn","acme_problem_type":"urn:x","acme_problem_detail":")" + std::string((1 << 20) - 28, 'd') +
           R"(","acme_url":")" + at + R"(","http_status":403,"message":"acme request rejected"})"},
      {"one byte more is not", 403, "application/problem+json",
       R"({"type":"urn:x","detail":")" + std::string((1 << 20) - 27, 'd') + R"("})", ""},
  };
}

// The rows run in sequence inside one coroutine, sharing the authority but not the logger. The
// check macros with CO in their name are used where a failure has to leave the test, since the
// plain gtest ASSERT macros use a return statement, which a coroutine cannot contain.
BRINMOR_CO_TEST_LIMIT(ACMEProblemLoggerTest, LinesForTheAuthoritysProblemsAndInvalidObjects, 60 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto ca = fakes::ACMEAuthority::Start(tasks);
  BRINMOR_CO_ASSERT_OK(ca);
  for (const auto& c : Cases((*ca)->URL())) {
    SCOPED_TRACE(c.Name);
    // Guards the 28 in the table: if the JSON around the detail changed length, this row would no
    // longer test the exact limit.
    if (c.Name.ends_with("inspected")) {
      EXPECT_EQ(c.Body.size(), kMaxInspectedBody);
    }
    (*ca)->SetAnswer("/x", c.Status, c.ContentType, c.Body);
    // A new writer for each row, so that lines from earlier rows cannot be counted here.
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    ACMEProblemLogger transport(platform::log::Logger(writer),
                                platform::acme::NewHTTPTransport(fakes::LoopbackClient()));
    auto req = platform::http::Request::New(Background(), "GET", (*ca)->URL() + "/x");
    BRINMOR_CO_ASSERT_OK(req);
    auto resp = co_await transport.RoundTrip(Background(), *req);
    BRINMOR_CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->StatusCode, c.Status);
    // The caller still reads every byte, inspected or not.
    auto body = co_await resp->ReadBody(4 << 20);
    BRINMOR_CO_ASSERT_OK(body);
    // The size is compared first and the content through EXPECT_TRUE, so that a failure does not
    // print two bodies of about 1 MiB.
    EXPECT_EQ(body->size(), c.Body.size());
    EXPECT_TRUE(*body == c.Body);
    auto lines = writer->Lines();
    if (c.Want.empty()) {
      // The line is cut to 300 characters in the failure message, as a detail may be a megabyte
      // long.
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0].substr(0, 300));
    } else {
      EXPECT_EQ(lines.size(), 1u);
      // EXPECT_EQ does not stop the test, so this check keeps lines[0] from being read when
      // nothing was logged.
      if (lines.size() == 1) {
        // The whole line is compared as text with its final newline, so the order of the fields
        // counts and an extra field fails the row.
        EXPECT_TRUE(lines[0] == c.Want + "\n") << lines[0].substr(0, 600);
      }
    }
  }
  // The authority was started in the task group, so it is stopped first and the group then gets up
  // to 5 seconds to finish.
  co_await (*ca)->Stop();
  co_await tasks.Stop(5 * Second);
}

}  // namespace
}  // namespace brinmor::common::tlsconfig::internal
