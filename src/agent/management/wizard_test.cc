/*
 * Tests the wizard through its engine and its HTTP handler, without a network. ScriptedStep plays
 * a step with a preset status and refusal and records the bodies it receives. Wizard wires three
 * of them to an engine and a handler, and Send runs one request through that handler into a
 * recorder. The tests change the steps through the same shared pointers the engine holds, so a
 * change shows in the next request.
 */
#include "agent/management/wizard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;

// A step whose status and submission outcome the test sets, and which keeps what it was sent.
class ScriptedStep final : public WizardStepHandler {
 public:
  ScriptedStep(std::string id, std::string description) : id_(std::move(id)), description_(std::move(description)) {}

  Step Describe() const override {
    // The Status given here must not reach a listing; if the engine stopped overwriting it,
    // "ignored" would show up in the expected JSON.
    return Step{.ID = id_, .Title = "Title " + id_, .Description = description_, .Kind = "form", .Optional = false,
                .Status = "ignored"};
  }
  asio::awaitable<Result<StepStatus>> Status(Context) override {
    // A set error wins over status_, whatever that holds.
    if (status_error_) co_return *status_error_;
    co_return status_;
  }
  asio::awaitable<brinmor::Status> Submit(Context, std::string body) override {
    // Recorded before the refusal is looked at, so bodies_ also holds submissions that were turned
    // down.
    bodies_.push_back(std::move(body));
    if (submit_error_) co_return *submit_error_;
    co_return Ok();
  }

  std::string status_ = "pending";
  std::optional<Error> status_error_;
  std::optional<Error> submit_error_;
  std::vector<std::string> bodies_;

 private:
  std::string id_;
  std::string description_;
};

struct Answer {
  // Stays 0 when Send could not build the request, which matches no status a test expects.
  int Code = 0;
  std::string ContentType;
  std::string Body;
};

asio::awaitable<Answer> Send(phttp::HandlerPtr handler, std::string method, std::string target,
                             std::string body = {}) {
  // The request is built in memory and handed straight to ServeHTTP, so routing and handlers run
  // in this coroutine.
  auto r = phttp::NewServerRequest(Background(), method, target, std::move(body));
  EXPECT_TRUE(r.has_value()) << target;
  if (!r.has_value()) co_return Answer{};
  phttp::ResponseRecorder w;
  co_await handler->ServeHTTP(w, *r);
  co_return Answer{w.Code(), w.ResultHeader().Get("Content-Type"), w.Body()};
}

struct Wizard {
  // Members are initialised in declaration order: the steps must come before the engine that takes
  // them, and the engine before the handler.
  std::shared_ptr<ScriptedStep> first = std::make_shared<ScriptedStep>("first", "the first one");
  std::shared_ptr<ScriptedStep> second = std::make_shared<ScriptedStep>("second", "");
  // A second step of an id already taken: never reached.
  std::shared_ptr<ScriptedStep> shadow = std::make_shared<ScriptedStep>("first", "shadowed");
  std::shared_ptr<WizardEngine> engine =
      std::make_shared<WizardEngine>(std::vector<std::shared_ptr<WizardStepHandler>>{first, second, shadow});
  // The WizardResource is a temporary and is gone after this line; the handler works on because it
  // shares the engine.
  phttp::HandlerPtr handler = WizardResource(engine).Handler();
};

// The shadow step keeps its default "pending" and still appears third, since listing does not drop
// repeated ids.
BRINMOR_CO_TEST(WizardTest, ListsEveryStepInOrderWithItsCurrentStatus) {
  Wizard wizard;
  wizard.first->status_ = "complete";
  wizard.second->status_ = "skipped";
  Answer got = co_await Send(wizard.handler, "GET", "/steps");
  EXPECT_EQ(got.Code, 200);
  EXPECT_EQ(got.ContentType, "application/json");
  // An empty description is left out; "optional" is always there.
  EXPECT_EQ(got.Body,
            R"([{"id":"first","title":"Title first","description":"the first one","kind":"form","optional":false,)"
            R"("status":"complete"},{"id":"second","title":"Title second","kind":"form","optional":false,)"
            R"("status":"skipped"},{"id":"first","title":"Title first","description":"shadowed","kind":"form",)"
            R"("optional":false,"status":"pending"}])"
            "\n");

  // The temporary engine lives until the end of this full expression, so it outlasts the awaited
  // coroutine that reads its steps. No steps gives a successful, empty list, not an error.
  Result<std::vector<Step>> steps = co_await WizardEngine({}).Steps(Background());
  BRINMOR_CO_ASSERT_OK(steps);
  EXPECT_TRUE(steps->empty());
}

BRINMOR_CO_TEST(WizardTest, AStepWhoseStatusFailsFailsTheWholeListing) {
  Wizard wizard;
  // The first step still answers, yet its entry is discarded along with the listing.
  wizard.second->status_error_ = Error("disk gone");
  Result<std::vector<Step>> steps = co_await wizard.engine->Steps(Background());
  BRINMOR_CO_ASSERT(!steps.has_value());
  EXPECT_EQ(steps.error().Message(), "wizard: step \"second\": disk gone");

  // The same failure over HTTP: "disk gone" must not appear in the answer.
  Answer got = co_await Send(wizard.handler, "GET", "/steps");
  EXPECT_EQ(got.Code, 500);
  EXPECT_EQ(got.Body, "Internal Server Error\n");
}

BRINMOR_CO_TEST(WizardTest, ASubmissionReachesTheFirstStepOfItsIDWithTheBodyAsSent) {
  Wizard wizard;
  Answer got = co_await Send(wizard.handler, "POST", "/steps/first/submit", R"({"action":"go"})");
  EXPECT_EQ(got.Code, 204);
  EXPECT_EQ(got.Body, "");
  // No body at all is passed on as an empty string; accepting or refusing it is up to the step.
  Answer empty = co_await Send(wizard.handler, "POST", "/steps/first/submit");
  EXPECT_EQ(empty.Code, 204);
  // Both bodies arrive unparsed and in the order sent.
  EXPECT_EQ(wizard.first->bodies_, (std::vector<std::string>{R"({"action":"go"})", ""}));
  EXPECT_TRUE(wizard.shadow->bodies_.empty());
  EXPECT_TRUE(wizard.second->bodies_.empty());
}

BRINMOR_CO_TEST(WizardTest, UnknownStepsAnswer404AndRefusalsAnswer400WithTheStepsText) {
  Wizard wizard;
  // Asked of the engine directly, because the sentinel inside the error can't be seen in an HTTP
  // answer.
  Status unknown = co_await wizard.engine->Submit(Background(), "nope", "");
  BRINMOR_CO_ASSERT(!unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrUnknownStep));
  EXPECT_EQ(unknown.error().Message(), "wizard: unknown step: \"nope\"");

  Answer missing = co_await Send(wizard.handler, "POST", "/steps/nope/submit", "{}");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Body, "wizard: unknown step: \"nope\"\n");

  // The step's own error text becomes the body, with a newline added, and its code is 400 because
  // it does not wrap ErrUnknownStep.
  wizard.second->submit_error_ = Error("no such action");
  Answer refused = co_await Send(wizard.handler, "POST", "/steps/second/submit", "{}");
  EXPECT_EQ(refused.Code, 400);
  EXPECT_EQ(refused.Body, "no such action\n");
}

struct RouteCase {
  const char* Method;
  const char* Target;
  int Code;
};

std::vector<RouteCase> OtherRoutes() {
  // A path that fits a registered pattern but has another method gives 405, as GET on
  // "/steps/first/submit" does. A path that fits neither pattern gives 404: "/steps/first" lacks
  // the last segment, and "/steps/first/other" ends in the wrong one.
  return {
      {"POST", "/steps", 405},
      {"DELETE", "/steps", 405},
      {"GET", "/steps/first/submit", 405},
      {"GET", "/", 404},
      {"GET", "/steps/first", 404},
      {"POST", "/steps/first/other", 404},
  };
}

BRINMOR_CO_TEST(WizardTest, OtherPathsAnswer404AndOtherMethods405) {
  Wizard wizard;
  for (const RouteCase& c : OtherRoutes()) {
    // Names the method and target in a failure, since the cases share one expectation.
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    Answer got = co_await Send(wizard.handler, c.Method, c.Target);
    EXPECT_EQ(got.Code, c.Code);
  }
  // In particular, the POST to "/steps/first/other" did not count as a submission.
  EXPECT_TRUE(wizard.first->bodies_.empty());
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent::management
