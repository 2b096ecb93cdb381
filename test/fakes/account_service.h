#pragma once

// A fake account service on 127.0.0.1: every request is recorded and given the answer the test
// set last (status, body, "Retry-After"), or held until the test releases it or the client goes
// away (a slow service).
//
//   TaskGroup tasks(ex);
//   auto service = fakes::AccountService::Start(tasks);
//   (*service)->SetAnswer({.Body = R"({"allowed":true})"});
//   ...
//   co_await (*service)->Stop();

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/tls/config.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

struct AccountAnswer {
  int Status = 200;
  std::string Body = R"({"allowed":true,"capabilities":{}})";
  // Sent as "Retry-After" when not empty.
  std::string RetryAfter;
  // Held until Release (or the client goes away) before it is written.
  bool Hold = false;
};

// An answer of this status and body (and "Retry-After", and held when hold).
inline AccountAnswer Answered(int status, std::string body = "{}", std::string retry_after = "", bool hold = false) {
  return AccountAnswer{.Status = status, .Body = std::move(body), .RetryAfter = std::move(retry_after), .Hold = hold};
}

// One request as the service saw it.
struct AccountRequest {
  std::string Method;
  std::string Target;  // as received: the escaped path and query
  std::string UserAgent;
  std::string ContentType;
  int64_t ContentLength = 0;
  std::string Body;
  std::string Authorization;
};

class AccountService {
 public:
  static Result<std::unique_ptr<AccountService>> Start(TaskGroup& tasks);
  // The same behind TLS: URL() is "https://127.0.0.1:<port>".
  static Result<std::unique_ptr<AccountService>> Start(TaskGroup& tasks, std::shared_ptr<const platform::tls::ServerContext> tls);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }

  void SetAnswer(AccountAnswer answer);
  // Lets every held answer go.
  void Release();

  std::vector<AccountRequest> Requests() const;
  int RequestCount() const;

  asio::awaitable<void> Stop();

  struct State;

 private:
  AccountService() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
