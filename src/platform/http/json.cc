/*
 * Makes JSON calls over a Client. GetJSON and PostJSON only build a request and pass it to DoJSON,
 * which sends it, reads the body, checks the status and decodes, in that order. Failures come back
 * as an Error in the Result, prefixed with the method and URL once an answer has arrived.
 */
#include "platform/http/json.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::platform::http {

std::string StatusError::Message() const {
  if (Body.empty()) return Sprintf("unexpected status %s", Status);
  return Sprintf("unexpected status %s: %s", Status, Body);
}

asio::awaitable<Result<nlohmann::ordered_json>> DoJSON(Context ctx, Client client, Request request) {
  // An Accept header set by the caller wins.
  if (!request.Header.Has("Accept")) request.Header.Set("Accept", "application/json");
  // Built now because the request is moved into Do on the next line, while the errors below still
  // need its method and URL.
  std::string what = Sprintf("%s %s", request.Method, request.URL.Redacted());
  BRINMOR_CO_TRY_ASSIGN(auto resp, co_await client.Do(ctx, std::move(request)));
  // Read before the status is checked, so that a StatusError can quote the start of the body. If
  // the read fails on a non-2xx answer, the status is still what gets reported, with an empty
  // body.
  auto body = co_await resp.ReadBody(kMaxJSONBody);
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    std::string start = body ? body->substr(0, 512) : std::string();
    co_return Errorf("%s: %w", what,
                     Error::FromDetail(std::make_shared<const StatusError>(resp.StatusCode, resp.Status, std::move(start))));
  }
  if (!body) co_return Errorf("%s: reading body: %w", what, body.error());
  if (body->empty()) co_return nlohmann::ordered_json();
  // record's parser, not nlohmann's: the ordered object type searches every key on insertion, so
  // an answer with many keys would take quadratic time.
  auto parsed = record::ParseJson(*body);
  if (!parsed) co_return Errorf("%s: decoding JSON: %s", what, parsed.error());
  co_return std::move(*parsed);
}

asio::awaitable<Result<nlohmann::ordered_json>> GetJSON(Context ctx, Client client, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(auto req, Request::New(ctx, "GET", url));
  co_return co_await DoJSON(std::move(ctx), std::move(client), std::move(req));
}

asio::awaitable<Result<nlohmann::ordered_json>> PostJSON(Context ctx, Client client, std::string url,
                                                         nlohmann::ordered_json body) {
  BRINMOR_CO_TRY_ASSIGN(auto req, Request::New(ctx, "POST", url, body.dump()));
  req.Header.Set("Content-Type", "application/json");
  co_return co_await DoJSON(std::move(ctx), std::move(client), std::move(req));
}

}  // namespace brinmor::platform::http
