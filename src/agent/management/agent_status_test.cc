#include "agent/management/agent_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;

struct Exchange {
  int Code = 0;
  std::string ContentType;
  std::string Body;
};

asio::awaitable<Exchange> Send(phttp::HandlerPtr handler, std::string method, std::string target) {
  auto r = phttp::NewServerRequest(Background(), method, target);
  EXPECT_TRUE(r.has_value()) << target;
  if (!r.has_value()) co_return Exchange{};
  phttp::ResponseRecorder w;
  co_await handler->ServeHTTP(w, *r);
  co_return Exchange{w.Code(), w.ResultHeader().Get("Content-Type"), w.Body()};
}

// Answers GET "/" with the record as its text and a newline, and the status route the same record.
asio::awaitable<void> ExpectRecord(AgentStatusResource& resource, const std::string& want) {
  Exchange got = co_await Send(resource.Handler(), "GET", "/");
  EXPECT_EQ(got.Code, 200);
  EXPECT_EQ(got.ContentType, "application/json");
  EXPECT_EQ(got.Body, want + "\n");
  Result<nlohmann::ordered_json> status = co_await resource.Status(Background());
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_EQ(status->dump(), want);
}

BRINMOR_CO_TEST(AgentStatusTest, WithoutAStoreIsConfiguredWithoutLocalAuth) {
  AgentStatusResource by_function{AgentStatusResource::HasUsersFunc()};
  co_await ExpectRecord(by_function, R"({"configured":true,"local_auth_enabled":false})");
  // No store given to the store's own constructor is the same.
  std::shared_ptr<AgentStatusResource> by_store = NewAgentStatusResource(nullptr);
  co_await ExpectRecord(*by_store, R"({"configured":true,"local_auth_enabled":false})");
}

// The store is asked afresh at each request: the first account shows at once, through a router
// built before it existed.
BRINMOR_CO_TEST(AgentStatusTest, StoreIsConfiguredOnceItHoldsAUser) {
  auto has_user = std::make_shared<std::atomic<bool>>(false);
  AgentStatusResource resource([has_user] { return has_user->load(); });
  phttp::HandlerPtr handler = resource.Handler();

  co_await ExpectRecord(resource, R"({"configured":false,"local_auth_enabled":true})");
  Exchange before = co_await Send(handler, "GET", "/");
  EXPECT_EQ(before.Body, "{\"configured\":false,\"local_auth_enabled\":true}\n");

  has_user->store(true);
  Exchange after = co_await Send(handler, "GET", "/");
  EXPECT_EQ(after.Code, 200);
  EXPECT_EQ(after.Body, "{\"configured\":true,\"local_auth_enabled\":true}\n");
  co_await ExpectRecord(resource, R"({"configured":true,"local_auth_enabled":true})");
}

struct RefusedCase {
  const char* Method;
  const char* Target;
  int Code;
};

// Built outside the coroutine: g++ 12 miscompiles a braced list of literals inside one.
std::vector<RefusedCase> RefusedCases() {
  return {
      {"POST", "/", 405},
      {"PUT", "/", 405},
      {"DELETE", "/", 405},
      {"GET", "/other", 404},
      {"GET", "/other/", 404},
      {"POST", "/other", 404},
  };
}

BRINMOR_CO_TEST(AgentStatusTest, OnlyGetOfTheMountPointAnswers) {
  AgentStatusResource resource{AgentStatusResource::HasUsersFunc()};
  for (const RefusedCase& c : RefusedCases()) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    Exchange got = co_await Send(resource.Handler(), c.Method, c.Target);
    EXPECT_EQ(got.Code, c.Code);
    EXPECT_EQ(got.Body.find("configured"), std::string::npos) << got.Body;
  }
}

}  // namespace
}  // namespace brinmor::agent::management
