#pragma once

// A fake of the endpoints that hand machine identities out: the AWS instance metadata service and
// STS, the Fly.io machine API (on a Unix socket), the GitHub Actions runner's token endpoint.
// Each answer is set by the test per method and path; every request is recorded.
//
//   TaskGroup tasks(ex);
//   auto api = fakes::PlatformIdentity::Start(tasks, "unix", dir + "/api");
//   (*api)->SetAnswer("POST /v1/tokens/oidc", {.Body = token});
//   ...
//   co_await (*api)->Stop();

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/header.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

struct PlatformAnswer {
  int Status = 200;
  std::string Body = {};
  std::string ContentType = "application/json";
  // Held until Release (or the client goes away) before it is written.
  bool Hold = false;
};

struct PlatformRequest {
  std::string Method;
  std::string Target;  // the escaped path and query, as received
  std::string Host;
  platform::http::Header Header;
  std::string Body;
};

class PlatformIdentity {
 public:
  // Serves on network ("tcp" on 127.0.0.1:0 by default, or "unix" at a socket path).
  static Result<std::unique_ptr<PlatformIdentity>> Start(TaskGroup& tasks, std::string network = "tcp",
                                                         std::string address = "127.0.0.1:0");
  ~PlatformIdentity();
  PlatformIdentity(const PlatformIdentity&) = delete;
  PlatformIdentity& operator=(const PlatformIdentity&) = delete;

  // "http://127.0.0.1:<port>" on TCP; the socket path on a Unix socket.
  const std::string& URL() const { return url_; }

  // The answer to "METHOD /path" (the query is not part of the key); others get 404.
  void SetAnswer(std::string route, PlatformAnswer answer);
  void Release();

  std::vector<PlatformRequest> Requests() const;

  asio::awaitable<void> Stop();

  struct State;

 private:
  PlatformIdentity() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
