#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/client.h"

namespace brinmor::platform::http {

// A JSON call answered with a status outside 2xx: the status and the start of the body.
struct StatusError final : ErrorDetail {
  StatusError(int code, std::string status, std::string body)
      : StatusCode(code), Status(std::move(status)), Body(std::move(body)) {}
  std::string Message() const override;
  int StatusCode;  // the answer's status code, not 2xx
  std::string Status;  // the status line's text ("404 Not Found")
  std::string Body;  // at most 512 bytes
};

// The largest JSON answer read.
inline constexpr size_t kMaxJSONBody = 10 << 20;

// Sends the request with "Accept: application/json" and decodes a 2xx answer's body (an empty
// body is null). Other statuses fail with a StatusError.
asio::awaitable<Result<nlohmann::ordered_json>> DoJSON(Context ctx, Client client, Request request);
asio::awaitable<Result<nlohmann::ordered_json>> GetJSON(Context ctx, Client client, std::string url);
// Sends body as "application/json".
asio::awaitable<Result<nlohmann::ordered_json>> PostJSON(Context ctx, Client client, std::string url,
                                                         nlohmann::ordered_json body);

}  // namespace brinmor::platform::http
