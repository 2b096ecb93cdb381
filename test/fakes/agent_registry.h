#pragma once

// A fake agent registry on 127.0.0.1: it records every request and answers each search with the
// body the test set, or with 503 while the test has it not ready.
//
//   TaskGroup tasks(ex);
//   auto registry = fakes::AgentRegistry::Start(tasks);
//   (*registry)->SetAnswer(R"([{"hostname": "app.example.test", ...}])");
//   (*registry)->SetReady(false);
//   co_await (*registry)->Stop();

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/header.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

struct RegistryRequest {
  std::string Method;
  std::string Target;  // as received: the escaped path and query
  platform::http::Header Header;
  std::string Body;
  int AnsweredStatus = 0;
};

class AgentRegistry {
 public:
  static Result<std::unique_ptr<AgentRegistry>> Start(TaskGroup& tasks);
  ~AgentRegistry();
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }

  // While not ready, every request is answered 503 with an error body.
  void SetReady(bool ready);
  // The status and body of the answers while ready (200 and "[]" at first).
  void SetAnswer(std::string body, int status = 200);

  // Every request, in arrival order.
  std::vector<RegistryRequest> Requests() const;

  asio::awaitable<void> Stop();

  struct State;

 private:
  AgentRegistry() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
