/*
 * Fetches a token by POSTing a small JSON body over a Unix socket and decoding the answer as a
 * JWT. The HTTP client is an ordinary one whose dial function is replaced, so the host in the URL
 * only fills the Host header.
 */
#include "auth/oidc/machine/flyio_token_source.h"

#include <nlohmann/json.hpp>

#include "auth/oidc/machine/oidcutil.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/dial.h"

namespace brinmor::auth::oidc::machine::flyio {

namespace asio = boost::asio;
namespace http = platform::http;
using json = nlohmann::ordered_json;

namespace {

// The two unnamed strings are the client's own dial target and are ignored. The path is taken by
// value so that the coroutine frame owns it across suspension.
asio::awaitable<Result<platform::net::ConnPtr>> DialSocket(std::string path, Context ctx, std::string,
                                                           std::string) {
  co_return co_await platform::net::Dial(std::move(ctx), "unix", std::move(path));
}

class TokenSource final : public auth::TokenSource {
 public:
  explicit TokenSource(Options options)
      : options_(std::move(options)), client_(NewUnixSocketClient(options_.SocketPath)) {}

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    json payload = json::object();
    if (!options_.Audience.empty()) payload["aud"] = options_.Audience;
    auto request = http::Request::New(ctx, "POST", "http://localhost/v1/tokens/oidc", payload.dump());
    if (!request) co_return Errorf("failed to create token request: %w", request.error());
    request->Header.Set("Content-Type", "application/json");
    // The deferred cancel runs when the coroutine ends, so the call's context stays live until the
    // body has been read.
    auto [call_ctx, cancel] = WithTimeout(ctx, options_.Timeout);
    Defer end_call(cancel);
    auto response = co_await client_.Do(call_ctx, std::move(*request));
    if (!response) co_return Errorf("failed to get token: %w", response.error());
    // The status is not looked at: an error answer is no JWT and fails to decode.
    auto body = co_await response->ReadBody(kMaxAnswerBody);
    if (!body) co_return Errorf("failed to read response body: %w", body.error());
    co_return auth::oidc::machine::TokenFromJWT(*body);
  }

 private:
  // Must stay declared before client_, whose initializer reads options_.SocketPath; members are
  // initialized in declaration order.
  Options options_;
  http::Client client_;
};

}  // namespace

http::Client NewUnixSocketClient(std::string path) {
  http::ClientConfig config;
  config.Proxy = nullptr;
  config.Dial = std::bind_front(&DialSocket, std::move(path));
  return http::Client(config);
}

std::shared_ptr<auth::TokenSource> NewTokenSource(Options options) {
  return std::make_shared<TokenSource>(std::move(options));
}

}  // namespace brinmor::auth::oidc::machine::flyio
