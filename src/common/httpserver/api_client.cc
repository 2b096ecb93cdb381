#include "common/httpserver/api_client.h"

#include <utility>

#include "platform/base/check.h"

namespace brinmor::common::httpserver {
namespace {

// The build passes the program's version in when it records one.
#ifdef BRINMOR_BUILD_VERSION
constexpr std::string_view kBuildVersion = BRINMOR_BUILD_VERSION;
#else
constexpr std::string_view kBuildVersion = "";
#endif

// A named coroutine holding the configuration by value, so that the Client may go away while a
// request is on its way.
asio::awaitable<Result<platform::http::Response>> Send(std::shared_ptr<ClientConfig> config, Context ctx,
                                                       platform::http::Request request) {
  auto& h = request.Header;
  h.Set("User-Agent", config->UserAgent.empty() ? ClientToken() : config->UserAgent + " " + ClientToken());
  if (request.Body != nullptr && request.ContentLength != 0 && !h.Has("Content-Type"))
    h.Set("Content-Type", "application/json");
  if (config->RequestModifier) {
    if (Status st = config->RequestModifier(request); !st) co_return st.error();
  }
  co_return co_await config->Client.Do(std::move(ctx), std::move(request));
}

}  // namespace

const std::string& ClientToken() {
  static const std::string token =
      "QuarnClient/" + std::string(kBuildVersion.empty() ? std::string_view("dev") : kBuildVersion);
  return token;
}

Client::Client(std::shared_ptr<ClientConfig> config) : Config(std::move(config)) {
  BRINMOR_CHECK(Config != nullptr, "an API client needs a configuration");
}

asio::awaitable<Result<platform::http::Response>> Client::Request(Context ctx, platform::http::Request request) const {
  return Send(Config, std::move(ctx), std::move(request));
}

Result<platform::http::URL> Client::ResolveRelativeRequestPath(std::string_view path) const {
  if (!Config->BaseURL) return Error("no base url configured for client");
  BRINMOR_TRY_ASSIGN(auto ref, platform::http::URL::Parse(path));
  return Config->BaseURL->ResolveReference(ref);
}

}  // namespace brinmor::common::httpserver
