#pragma once

// A fake of the parts of GitHub's REST API that token authentication uses: an OAuth
// application's token check (Basic credentials of the application), the authenticated user and
// the user's e-mail addresses (the user's token as a bearer token). Every request is recorded.
//
//   auto api = fakes::GitHubAPI::Start(tasks, "app-id", "app-secret");
//   (*api)->AddUser("gho_alice", {.Login = "alice"}, {{"alice@example.com", true, true}});

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

struct GitHubUser {
  std::string Login = {};
  std::optional<std::string> Name = {};
  std::optional<std::string> Company = {};
  std::optional<std::string> Blog = {};
  std::optional<std::string> Location = {};
  std::optional<std::string> PlanName = {};  // none: no "plan" member
};

struct GitHubEmail {
  std::string Email;
  bool Primary = false;
  bool Verified = false;
};

class GitHubAPI {
 public:
  static Result<std::unique_ptr<GitHubAPI>> Start(TaskGroup& tasks, std::string client_id, std::string client_secret);
  ~GitHubAPI();
  GitHubAPI(const GitHubAPI&) = delete;
  GitHubAPI& operator=(const GitHubAPI&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& URL() const { return url_; }

  // A token issued to the application for this user, with the addresses in GitHub's order.
  void AddUser(std::string token, GitHubUser user, std::vector<GitHubEmail> emails);
  // Answer the token check with this status (and an empty object) instead.
  void SetCheckStatus(int status);

  // "METHOD /path?query" of each request, in order.
  std::vector<std::string> Requests() const;

  asio::awaitable<void> Stop();

  struct State;

 private:
  GitHubAPI() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
