/*
 * Answers a token check, a user lookup and an e-mail listing from accounts that the test registers
 * by token. The handler reads the body, Route records the request and picks the answer by method
 * and path, and the JSON reply is written at the end. Accounts, the forced status and the record
 * sit in Data under one mutex, which the routing functions lock for themselves, one after the
 * other. The application's credentials are set before the server starts and are read without the
 * lock.
 */
#include "test/fakes/github_api.h"

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/http/proxy.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"
#include "test/fakes/serve.h"

namespace brinmor::test::fakes {

namespace http = platform::http;
using json = nlohmann::ordered_json;

namespace {

struct Account {
  GitHubUser user;
  std::vector<GitHubEmail> emails;
};

struct Data {
  std::string client_id;
  std::string client_secret;
  mutable std::mutex mu;
  std::map<std::string, Account> accounts;  // by token
  // 0 means the token check looks the token up; any other value is sent as the status.
  int check_status = 0;
  std::vector<std::string> requests;
};

struct Reply {
  int status;
  json body;
};

json Message(const char* text) { return {{"message", text}}; }

// Returns a copy of the account, so the reply can be built after the lock is released. A missing
// header, another scheme and an unknown token all give nothing, which Route turns into 401.
std::optional<Account> Bearer(const Data& data, const http::Request& r) {
  std::string auth = r.Header.Get("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(data.mu);
  auto it = data.accounts.find(auth.substr(7));
  if (it == data.accounts.end()) return std::nullopt;
  return it->second;
}

Reply CheckToken(Data& data, const http::Request& r, const std::string& body) {
  if (r.Header.Get("Authorization") != http::BasicAuth(data.client_id, data.client_secret))
    return {401, Message("Bad credentials")};
  // With exceptions off, malformed JSON yields a discarded value that is no object, so it ends as
  // an empty token instead of a throw.
  json in = json::parse(body, nullptr, false);
  std::string token = in.is_object() && in.contains("access_token") && in["access_token"].is_string()
                          ? in["access_token"].get<std::string>()
                          : "";
  std::lock_guard lock(data.mu);
  // Comes after the credentials check, so wrong application credentials get 401 even while a
  // status is forced, and before the lookup, so the token does not matter then.
  if (data.check_status != 0) return {data.check_status, json::object()};
  auto it = data.accounts.find(token);
  if (it == data.accounts.end()) return {404, Message("Not Found")};
  return {200, {{"token", token}, {"user", {{"login", it->second.user.Login}}}}};
}

Reply User(const Account& account) {
  const GitHubUser& u = account.user;
  json out = {{"login", u.Login}, {"id", 1}};
  // An unset field is sent as null with its key present, unlike "plan", which is left out
  // altogether.
  auto put = [&out](const char* key, const std::optional<std::string>& v) { out[key] = v ? json(*v) : json(nullptr); };
  put("name", u.Name);
  put("company", u.Company);
  put("blog", u.Blog);
  put("location", u.Location);
  if (u.PlanName) out["plan"] = {{"name", *u.PlanName}, {"space", 976562499}};
  return {200, out};
}

Reply Emails(const Account& account, const http::Request& r) {
  size_t per_page = 30;
  size_t page = 1;
  if (std::string v = r.QueryValue("per_page"); !v.empty()) per_page = std::stoul(v);
  if (std::string v = r.QueryValue("page"); !v.empty()) page = std::stoul(v);
  json out = json::array();
  // Pages count from 1. With 5 addresses, per_page=2 and page=2, i runs over 2 and 3; page=3 gives
  // only index 4, and page=4 an empty array.
  for (size_t i = (page - 1) * per_page; i < account.emails.size() && i < page * per_page; ++i) {
    const GitHubEmail& e = account.emails[i];
    out.push_back({{"email", e.Email}, {"primary", e.Primary}, {"verified", e.Verified}, {"visibility", nullptr}});
  }
  return {200, out};
}

Reply Route(Data& data, const http::Request& r, const std::string& body) {
  {
    // Recorded before any check, so refused and unknown requests show up too. The inner block must
    // end here, because CheckToken and Bearer lock the same mutex, which is not recursive.
    std::lock_guard lock(data.mu);
    data.requests.push_back(r.Method + " " + r.RequestURI);
  }
  if (r.Method == "POST" && r.URL.Path == "/applications/" + data.client_id + "/token") return CheckToken(data, r, body);
  if (r.Method == "GET" && (r.URL.Path == "/user" || r.URL.Path == "/user/emails")) {
    auto account = Bearer(data, r);
    if (!account) return {401, Message("Bad credentials")};
    return r.URL.Path == "/user" ? User(*account) : Emails(*account, r);
  }
  return {404, Message("Not Found")};
}

asio::awaitable<void> Serve(std::shared_ptr<Data> data, http::ResponseWriter& w, http::Request& r) {
  auto body = co_await r.ReadBody(1 << 20);
  // An unreadable body is treated as empty text, so the request is still recorded and answered.
  std::string text = body ? *body : std::string();
  Reply reply = Route(*data, r, text);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(reply.status);
  std::string out = reply.body.dump();
  (void)co_await w.WriteString(std::move(out));
}

}  // namespace

struct GitHubAPI::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

Result<std::unique_ptr<GitHubAPI>> GitHubAPI::Start(TaskGroup& tasks, std::string client_id, std::string client_secret) {
  BRINMOR_TRY_ASSIGN(auto listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  std::unique_ptr<GitHubAPI> fake(new GitHubAPI());
  fake->state_ = std::make_shared<State>();
  // Port 0 lets the system pick a free port, so the address is known only from the listener.
  fake->url_ = "http://" + listener->Address().Address;
  auto& s = *fake->state_;
  // Must be set before ServeHTTP, since the handlers read both without the lock.
  s.data->client_id = std::move(client_id);
  s.data->client_secret = std::move(client_secret);
  BRINMOR_TRY(s.mux->HandleFunc("/", std::bind_front(&Serve, s.data)));
  s.server = ServeHTTP(tasks, std::move(listener), s.mux);
  return fake;
}

GitHubAPI::~GitHubAPI() {
  // Start can fail before the server exists, and the half-built object is then destroyed with a
  // null server.
  if (state_ && state_->server) state_->server->Close();
}

void GitHubAPI::AddUser(std::string token, GitHubUser user, std::vector<GitHubEmail> emails) {
  std::lock_guard lock(state_->data->mu);
  // Adding a token again replaces its user and addresses.
  state_->data->accounts[std::move(token)] = Account{std::move(user), std::move(emails)};
}

void GitHubAPI::SetCheckStatus(int status) {
  std::lock_guard lock(state_->data->mu);
  // Stays in force for later checks until set back to 0.
  state_->data->check_status = status;
}

std::vector<std::string> GitHubAPI::Requests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->requests;
}

asio::awaitable<void> GitHubAPI::Stop() {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
