#pragma once

// A client of a JSON service: every request carries the system's user agent, a JSON content
// type when it has a body that does not say what it is, and whatever the configured modifier
// adds (credentials, for example).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace brinmor::common::httpserver {

namespace asio = boost::asio;

// "QuarnClient/" and the version the build recorded, or "QuarnClient/dev" when it recorded none.
// Computed once.
const std::string& ClientToken();

struct ClientConfig {
  // What ResolveRelativeRequestPath resolves against; may be absent.
  std::optional<platform::http::URL> BaseURL;
  // Sends the requests.
  platform::http::Client Client;
  // Put in front of the client token in "User-Agent"; may be empty.
  std::string UserAgent;
  // Called with each outgoing request before it is sent; its error stops the request. May be
  // null.
  std::function<Status(platform::http::Request&)> RequestModifier;
};

class Client {
 public:
  explicit Client(std::shared_ptr<ClientConfig> config);

  std::shared_ptr<ClientConfig> Config;  // shared with copies of the client; read on every request

  // Sets "User-Agent" (replacing any) to the configured UserAgent, a blank and ClientToken(), or
  // to ClientToken() alone; sets "Content-Type: application/json" when the request has a body of
  // non-zero declared length and no content type; runs the RequestModifier; then sends the
  // request. A status of any value is no error; nothing is retried.
  asio::awaitable<Result<platform::http::Response>> Request(Context ctx, platform::http::Request request) const;

  // The path resolved against BaseURL; fails with "no base url configured for client" without
  // one, or with the parse error of the path.
  Result<platform::http::URL> ResolveRelativeRequestPath(std::string_view path) const;
};

}  // namespace brinmor::common::httpserver
