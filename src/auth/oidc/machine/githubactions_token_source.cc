/*
 * Gets a token over HTTP from the endpoint named by two environment variables and turns the answer
 * into an auth::Token. The constructor fills in the variable reader and the client where the
 * options leave them out, so Token uses both without a check. A Token call reads the variables
 * afresh, sends one GET and passes the answer's "value" to TokenFromJWT. The source keeps no token
 * between calls, so a caller that wants to reuse one must hold it.
 */
#include "auth/oidc/machine/githubactions_token_source.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "auth/oidc/machine/oidcutil.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/http/url.h"

namespace brinmor::auth::oidc::machine::githubactions {

namespace asio = boost::asio;
namespace http = platform::http;
using json = nlohmann::ordered_json;

namespace {

// Copies name because getenv needs a terminating null, which a string_view does not promise. An
// unset variable reads as empty, so Token reports both cases alike.
std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

class TokenSource final : public auth::TokenSource {
 public:
  explicit TokenSource(Options options) : options_(std::move(options)) {
    if (!options_.Getenv) options_.Getenv = &ProcessGetenv;
    if (!options_.Client) {
      http::ClientConfig config;
      config.Timeout = options_.Timeout;
      options_.Client.emplace(config);
    }
  }

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    const std::string request_token = options_.Getenv("ACTIONS_ID_TOKEN_REQUEST_TOKEN");
    if (request_token.empty()) co_return Error("ACTIONS_ID_TOKEN_REQUEST_TOKEN environment variable not set");
    const std::string request_url = options_.Getenv("ACTIONS_ID_TOKEN_REQUEST_URL");
    if (request_url.empty()) co_return Error("ACTIONS_ID_TOKEN_REQUEST_URL environment variable not set");
    auto url = http::URL::Parse(request_url);
    if (!url) co_return Errorf("failed to parse request URL: %w", url.error());
    if (!options_.Audience.empty()) {
      http::Values query = url->Query();
      // Set replaces an audience the URL already carries. Re-encoding can reorder the parameters,
      // so it is done only when there is an audience to send.
      query.Set("audience", options_.Audience);
      url->RawQuery = query.Encode();
    }
    auto request = http::Request::New(ctx, "GET", url->String());
    if (!request) co_return Errorf("failed to create token request: %w", request.error());
    request->Header.Set("Authorization", "Bearer " + request_token);
    auto [call_ctx, cancel] = WithTimeout(ctx, options_.Timeout);
    Defer end_call(cancel);
    auto response = co_await options_.Client->Do(call_ctx, std::move(*request));
    if (!response) co_return Errorf("failed to get token: %w", response.error());
    // The body is read before the status is checked so that a refusal can quote it in the error.
    auto body = co_await response->ReadBody(kMaxAnswerBody);
    if (response->StatusCode != 200) {
      if (!body)
        co_return Errorf("failed to get token: status=%d (could not read response body: %w)", response->StatusCode,
                         body.error());
      co_return Error(Sprintf("failed to get token: status=%d, body=%s", response->StatusCode, *body));
    }
    if (!body) co_return Errorf("failed to decode token response: %w", body.error());
    json answer = json::parse(*body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
      co_return Errorf("failed to decode token response: %w", Error("the answer is not a JSON object"));
    auto value = answer.find("value");
    // A number such as 5 is a decoding error here; a missing, null or empty value falls through to
    // the empty-token error below.
    if (value != answer.end() && !value->is_string() && !value->is_null())
      co_return Errorf("failed to decode token response: %w", Error("\"value\" is not a string"));
    if (value == answer.end() || !value->is_string() || value->get_ref<const std::string&>().empty())
      co_return Error("empty token received from GitHub Actions");
    co_return auth::oidc::machine::TokenFromJWT(value->get_ref<const std::string&>());
  }

 private:
  Options options_;
};

}  // namespace

std::shared_ptr<auth::TokenSource> NewTokenSource(Options options) {
  return std::make_shared<TokenSource>(std::move(options));
}

}  // namespace brinmor::auth::oidc::machine::githubactions
