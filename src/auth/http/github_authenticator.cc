/*
 * Checks a GitHub token in two stages: a POST with the application's credentials asks whether the
 * token belongs to the application, and after a 200 two GETs with the token itself fetch the
 * profile and the e-mail addresses. All three requests go through Call, which bounds their time
 * and size and turns an answer outside 2xx into an error. The base URL, client and application
 * credential are settled in the constructor and shared as const State from then on. The public
 * coroutines read members after suspending, so the Authenticator must outlive them.
 */
#include "auth/http/github_authenticator.h"

#include <nlohmann/json.hpp>

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/record/json.h"

namespace brinmor::auth::http::github {

namespace phttp = platform::http;
using json = nlohmann::ordered_json;

struct Authenticator::State {
  std::string Base;  // without a trailing "/"
  phttp::Client Client;
  // The ready-made Basic header value, built once. It contains the client secret unmasked, so keep
  // it out of logs and error texts.
  std::string AppAuthorization;
};

namespace {

// GitHub's answers are small; each call is bounded so that a stalled API cannot hold a request
// for ever.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr Duration kCallTimeout = 30 * Second;

// Call returns one for a 2xx answer and an error otherwise, so a caller compares Status just where
// one particular 2xx is needed.
struct Reply {
  int Status = 0;
  std::string StatusLine;
  std::string Body;
};

phttp::Client DefaultClient() {
  phttp::ClientConfig config;
  config.Timeout = kCallTimeout;
  config.UserAgent = "brinmor";
  return phttp::Client(config);
}

// Going through the JSON library escapes quotes and backslashes in a token, which pasted text
// would not.
std::string TokenCheckBody(const std::string& token) {
  json body = json::object();
  body["access_token"] = token;
  return body.dump();
}

// An absent key, a null and a value of another type all read as "". GitHub sends null for profile
// fields a user left blank, and get<std::string>() on a null would throw.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The type is tested before the value is read, so a missing flag or the string "true" counts as
// false instead of throwing.
bool Flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Fills the profile; an error when the answer is not an object.
Status FillUser(GitHubUserInfo& info, std::string_view answer) {
  BRINMOR_TRY_ASSIGN(json user, platform::record::ParseJson(answer));
  if (!user.is_object()) return Error("github: the user answer is not an object");
  info.Login = Text(user, "login");
  info.Name = Text(user, "name");
  info.Company = Text(user, "company");
  info.WebSite = Text(user, "blog");
  info.Location = Text(user, "location");
  // The plan is a nested object and optional: without it PlanName stays empty and the profile
  // still counts.
  if (auto plan = user.find("plan"); plan != user.end() && plan->is_object()) info.PlanName = Text(*plan, "name");
  return {};
}

// The first entry whose primary flag is set, verified or not.
Status FillPrimaryEmail(GitHubUserInfo& info, std::string_view answer) {
  BRINMOR_TRY_ASSIGN(json emails, platform::record::ParseJson(answer));
  if (!emails.is_array()) return Error("github: the e-mail answer is not a list");
  for (const json& e : emails) {
    // A malformed entry is passed over, so it does not spoil the rest of the list.
    if (!e.is_object() || !Flag(e, "primary")) continue;
    info.PrimaryEmail = Text(e, "email");
    info.PrimaryEmailVerified = Flag(e, "verified");
    return {};
  }
  // Reached for an empty list too. AuthenticateToken wraps this sentinel with %w, which keeps it
  // recognisable to callers that compare errors.
  return Error(ErrPrimaryEmailNotFound);
}

// Sends one request and reads the whole answer. The parameters are taken by value because the
// coroutine frame must own them: references to a caller's temporaries could dangle once it
// suspends.
asio::awaitable<Result<Reply>> Call(std::shared_ptr<const Authenticator::State> state, Context ctx, std::string method,
                                    std::string path, std::optional<std::string> body, std::string authorization) {
  // The limit is derived from the caller's context and covers connecting, waiting and reading the
  // body together. It also holds for a client passed in through Options, whatever timeout that
  // client has.
  auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
  // Runs on every co_return below, so an early error releases the timeout as well.
  Defer stop([cancel = cancel] { cancel(); });
  const std::string url = state->Base + path;
  auto request = phttp::Request::New(call_ctx, method, url, std::move(body));
  if (!request) co_return request.error();
  request->Header.Set("Authorization", authorization);
  request->Header.Set("Accept", "application/vnd.github+json");
  request->Header.Set("X-GitHub-Api-Version", "2022-11-28");
  // True for the token check, which has a body; the GETs pass nullopt and get no Content-Type.
  if (request->ContentLength > 0) request->Header.Set("Content-Type", "application/json");
  // The state is shared and const, so each call works on its own copy of the client.
  phttp::Client client = state->Client;
  Result<phttp::Response> response = co_await client.Do(call_ctx, std::move(*request));
  if (!response) co_return Errorf("%s %s: %w", method, url, response.error());
  // Read before the status is judged, so a refusal whose body cannot be read is reported as a read
  // error.
  Result<std::string> text = co_await response->ReadBody(kMaxAnswerBytes);
  if (!text) co_return Errorf("%s %s: reading the answer: %w", method, url, text.error());
  // The error names method, URL and status but not the body. The user's token cannot show up
  // through the URL, since it travels in the body or a header.
  if (response->StatusCode < 200 || response->StatusCode > 299)
    co_return Error(Sprintf("%s %s: %s", method, url, response->Status));
  co_return Reply{response->StatusCode, response->Status, std::move(*text)};
}

}  // namespace

asio::awaitable<Result<auth::Token>> TokenSource::Token(Context) {
  auth::Token t;
  t.AccessToken = AccessToken;
  co_return t;
}

// The parameter is moved into Config before the body runs, so the body must read Config and not
// the emptied `config`.
Authenticator::Authenticator(ServerConfig config, Options options) : Config(std::move(config)) {
  auto state = std::make_shared<State>();
  // Every path given to Call starts with "/", so a base ending in "/" would otherwise produce
  // "//user".
  state->Base = options.BaseURL.empty() ? std::string(kDefaultBaseURL) : options.BaseURL;
  while (state->Base.ends_with('/')) state->Base.pop_back();
  state->Client = options.Client ? *options.Client : DefaultClient();
  state->AppAuthorization = phttp::BasicAuth(Config.ClientID, Config.ClientSecret.UnmaskedString());
  state_ = std::move(state);
}

asio::awaitable<Result<GitHubUserInfo>> Authenticator::AuthenticateToken(Context ctx, std::string token) const {
  // Escaped so that a "/" or "?" in the client ID stays inside its path segment.
  const std::string path = "/applications/" + phttp::PathEscape(Config.ClientID) + "/token";
  // The token is copied into the body here because FetchUserInfo needs it again below.
  Result<Reply> check = co_await Call(state_, ctx, "POST", path, TokenCheckBody(token), state_->AppAuthorization);
  if (!check) co_return check.error();
  // Call has already refused everything outside 2xx, so this catches other successes: a 202 gives
  // "failed to authenticate token: 202 Accepted".
  if (check->Status != 200) co_return Errorf("failed to authenticate token: %s", check->StatusLine);
  Result<GitHubUserInfo> info = co_await FetchUserInfo(ctx, token);
  if (!info) co_return Errorf("failed to fetch user info: %w", info.error());
  co_return info;
}

// The two requests run one after the other and both must succeed; a failure in either yields an
// error and no partial profile.
asio::awaitable<Result<GitHubUserInfo>> Authenticator::FetchUserInfo(Context ctx, std::string token) const {
  TokenSource source(std::move(token));
  Result<auth::Token> bearer = co_await source.Token(ctx);
  if (!bearer) co_return Errorf("failed to create github client: %w", bearer.error());
  const std::string authorization = "Bearer " + bearer->AccessToken.UnmaskedString();

  Result<Reply> user = co_await Call(state_, ctx, "GET", "/user", std::nullopt, authorization);
  if (!user) co_return user.error();
  Result<Reply> emails = co_await Call(state_, ctx, "GET", "/user/emails?page=1&per_page=10", std::nullopt, authorization);
  if (!emails) co_return emails.error();

  GitHubUserInfo info;
  BRINMOR_CO_TRY(FillUser(info, user->Body));
  BRINMOR_CO_TRY(FillPrimaryEmail(info, emails->Body));
  co_return info;
}

std::unique_ptr<Authenticator> NewGitHubAuthenticator(ServerConfig config, Options options) {
  return std::make_unique<Authenticator>(std::move(config), std::move(options));
}

}  // namespace brinmor::auth::http::github
