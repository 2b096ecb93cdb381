/*
 * Builds requests and gives access to their path values, query and body. New validates the method
 * and parses the URL before it fills in a Request, so a failure returns no half-built one.
 */
#include "platform/http/request.h"

#include <algorithm>

#include "platform/base/format.h"

namespace brinmor::platform::http {

Result<Request> Request::New(brinmor::Context ctx, std::string method, std::string_view url,
                             std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  // A method follows the same token rule as a header name, so that check is reused.
  if (!ValidHeaderName(method)) return Errorf("net/http: invalid method %s", Quote(method));
  BRINMOR_TRY_ASSIGN(auto u, URL::Parse(url));
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(u);
  r.Host = r.URL.Host;
  r.ctx_ = ctx;
  if (body) r.SetBody(std::move(*body));
  return r;
}

Request Request::WithContext(brinmor::Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // Replaces an existing value, so each name set here is held once.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::string Request::QueryValue(std::string_view name) const {
  // The query is parsed anew on each call, so changes to URL.RawQuery are seen.
  return ParseQuery(URL.RawQuery).Values.Get(name);
}

asio::awaitable<Result<std::string>> Request::ReadBody(size_t limit) const {
  co_return co_await ReadAll(Body, limit);
}

void Request::SetBody(std::string body) {
  // The size must be taken before body is moved from.
  ContentLength = static_cast<int64_t>(body.size());
  Body = std::make_shared<StringBody>(std::move(body));
}

}  // namespace brinmor::platform::http
