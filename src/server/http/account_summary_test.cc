/*
 * Exercises the account summary handler in process, with a response recorder on one side and a
 * fake account service on the other. A test picks what the principal extractor finds and what the
 * service answers, sends one request through the resource's handler, and compares status, body,
 * log records and the number of calls made to the service. The log writer travels in the request's
 * context, which is how records written during a request reach the test.
 */
#include "server/http/account_summary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/account_service.h"

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
namespace plog = platform::log;
using brinmor::testing::RunCoroutine;
using test::fakes::AccountAnswer;
using test::fakes::Answered;
using test::fakes::AccountService;

// kNull is a successful result that holds a null pointer, which the handler must treat as
// unauthenticated just like kError.
enum class Found { kAlice, kError, kNull };

// Finds the principal "alice", fails, or finds nothing without saying why; counts its calls.
class FixedExtractor final : public auth::PrincipalExtractor {
 public:
  // Shorthand for the two common outcomes: true finds alice and false fails. The null outcome
  // needs the other constructor.
  explicit FixedExtractor(bool found) : found_(found ? Found::kAlice : Found::kError) {}
  explicit FixedExtractor(Found found) : found_(found) {}
  Result<auth::PrincipalContextPtr> ExtractPrincipal(Context) const override {
    ++calls;
    // Wraps the sentinel and adds text, so the handler receives a descriptive error and not the
    // bare sentinel.
    if (found_ == Found::kError) return Errorf("%w: tried sources [jwt]", Error(auth::ErrNoPrincipalFound));
    if (found_ == Found::kNull) return auth::PrincipalContextPtr();
    auto p = std::make_shared<auth::PrincipalContext>();
    p->ID = "alice";
    p->Source = "jwt";
    return auth::PrincipalContextPtr(p);
  }
  // Mutable because the overridden method is const.
  mutable std::atomic<int> calls{0};

 private:
  Found found_;
};

// A code of 0 means the request could not be built and the handler was never called.
struct Answer {
  int Code = 0;
  std::string ContentType;
  std::string Body;
};

// Taking the handler by value keeps it alive while the coroutine is suspended, even when the
// caller passes a temporary, as the tests here do.
asio::awaitable<Answer> Get(phttp::HandlerPtr handler, std::shared_ptr<platform::log::testing::CaptureWriter> log,
                            std::string method, std::string target) {
  // The logger goes into the context before the request is built, so what the handler logs through
  // that context ends up in this writer.
  auto req = phttp::NewServerRequest(plog::WithLogger(Background(), plog::Logger(log)), method, target);
  EXPECT_TRUE(req.has_value());
  if (!req.has_value()) co_return Answer{};
  phttp::ResponseRecorder rec;
  co_await handler->ServeHTTP(rec, *req);
  co_return Answer{rec.Code(), rec.ResultHeader().Get("Content-Type"), rec.Body()};
}

// The fake account service, serving for the whole test.
using AccountSummaryTest = brinmor::testing::FakeFixture<AccountService>;

// The extractor would find alice, so a 501 with no extractor calls shows that the missing client
// alone decides the answer.
TEST_F(AccountSummaryTest, WithoutAnAccountServiceEveryCallerGets501) {
  auto extractor = std::make_shared<FixedExtractor>(true);
  auto log = std::make_shared<platform::log::testing::CaptureWriter>();
  auto resource = NewAccountSummaryResource(nullptr, extractor);
  Answer a = RunCoroutine(Get(resource->Handler(), log, "GET", "/summary"));
  EXPECT_EQ(a.Code, 501);
  EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.Body,
            "{\"error\":\"account information is unavailable: entitlements integration is not configured\"}\n");
  // Answered before the principal is looked at.
  EXPECT_EQ(extractor->calls.load(), 0);
}

BRINMOR_CO_TEST_F(AccountSummaryTest, AsksTheAccountServiceForThePrincipal) {
  AccountService& service = Fake();
  auto url = phttp::URL::Parse(service.URL());
  BRINMOR_CO_ASSERT_OK(url);
  // One client serves the whole table; the cases vary only the extractor and the service's answer.
  std::shared_ptr<const clients::account::Client> client = clients::account::NewClient(*url);

  struct Case {
    const char* Name;
    Found Principal;
    AccountAnswer Answer;
    int Code;
    std::string Body;
    const char* Logged;  // the message logged at error level, or null
    // How many times the service must be asked: 0 when there is no principal, because the handler
    // stops before the lookup.
    int Requests;
  };
  // In the full answer the unknown "plan" is dropped and the keys come back sorted:
  // "denial_reasons" moves ahead of "meters", and "reset_at" ahead of "used_units". A service
  // failure and an unreadable answer look the same to the caller.
  const Case cases[] = {
      {"no principal", Found::kError, AccountAnswer(), 401, "{\"error\":\"unauthorized\"}\n", "unauthorized", 0},
      {"a null principal", Found::kNull, AccountAnswer(), 401, "{\"error\":\"unauthorized\"}\n", "unauthorized", 0},
      {"the decision, unknown keys dropped",
       Found::kAlice,
       Answered(200, R"({"allowed":true,"capabilities":{"tunnel:custom_domain":true,"tunnel:network_acl":false},)"
                     R"("meters":{"tunnels":{"included_units":5,"used_units":2,"reset_at":"2026-01-01T00:00:00Z"}},)"
                     R"("plan":"gold","denial_reasons":["none"]})"),
       200,
       "{\"allowed\":true,\"capabilities\":{\"tunnel:custom_domain\":true,\"tunnel:network_acl\":false},"
       "\"denial_reasons\":[\"none\"],\"meters\":{\"tunnels\":{\"included_units\":5,\"reset_at\":"
       "\"2026-01-01T00:00:00Z\",\"used_units\":2}}}\n",
       nullptr,
       1},
      {"empty parts left out", Found::kAlice, Answered(200, R"({"allowed":false,"capabilities":{}})"), 200,
       "{\"allowed\":false,\"capabilities\":{}}\n", nullptr, 1},
      {"the service fails", Found::kAlice, Answered(503, "down"), 500,
       "{\"error\":\"failed to retrieve account information\"}\n", "internal server error", 1},
      {"an unreadable answer", Found::kAlice, Answered(200, "not json"), 500,
       "{\"error\":\"failed to retrieve account information\"}\n", "internal server error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    service.SetAnswer(c.Answer);
    // The count runs on across cases, so the number for one case is the difference from this
    // reading.
    int before = service.RequestCount();
    auto log = std::make_shared<platform::log::testing::CaptureWriter>();
    auto resource = NewAccountSummaryResource(client, std::make_shared<FixedExtractor>(c.Principal));
    Answer a = co_await Get(resource->Handler(), log, "GET", "/summary");
    EXPECT_EQ(a.Code, c.Code);
    EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.Body, c.Body);
    EXPECT_EQ(service.RequestCount() - before, c.Requests);
    auto records = log->TextRecords();
    // A successful request must log nothing at all, at any level.
    if (c.Logged == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      // Exactly one record is required, which also makes the indexing below valid.
      BRINMOR_CO_ASSERT(records.size() == 1);
      EXPECT_EQ(records[0]["level"], "error");
      EXPECT_EQ(records[0]["message"], c.Logged);
      // Only the presence of a cause is checked, since its wording differs between the cases.
      EXPECT_FALSE(records[0]["error"].empty());
    }
  }
  // The question names the principal and the five capabilities, in order.
  auto requests = service.Requests();
  // The last request comes from the final table case. The cases that reach the service ask the
  // same question for alice, so one of them is enough to check.
  BRINMOR_CO_ASSERT(!requests.empty());
  EXPECT_EQ(requests.back().Method, "POST");
  EXPECT_EQ(requests.back().Target, "/api/account/alice/authorize");
  EXPECT_EQ(requests.back().Body,
            "{\"capabilities\":[\"tunnel:custom_domain\",\"tunnel:custom_subdomain\",\"tunnel:dynamic_subdomain\","
            "\"tunnel:network_acl\",\"tunnel:forward_tunnels\"]}");

  // Only GET /summary is routed.
  auto resource = NewAccountSummaryResource(client, std::make_shared<FixedExtractor>(true));
  auto log = std::make_shared<platform::log::testing::CaptureWriter>();
  // The path exists but not for this method, hence 405; the unknown path below gives 404.
  Answer post = co_await Get(resource->Handler(), log, "POST", "/summary");
  EXPECT_EQ(post.Code, 405);
  Answer other = co_await Get(resource->Handler(), log, "GET", "/other");
  EXPECT_EQ(other.Code, 404);
}

}  // namespace
}  // namespace brinmor::server::http
