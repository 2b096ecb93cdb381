#pragma once

// JSON answers of HTTP handlers: a Response wraps the writer and the request's logger, and one
// status method writes the whole answer.
//
//   auto resp = json::NewResponseFromRequest(w, r);
//   co_await resp.BadRequest(json::PublicMessage("missing name"), json::LogErr(err));

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"

namespace brinmor::common::httpserver {

namespace asio = boost::asio;

// "application/json; charset=utf-8" and "application/problem+json; charset=utf-8".
inline constexpr std::string_view kContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kProblemContentType = "application/problem+json; charset=utf-8";

namespace internal {
struct ResponseConfig;
}  // namespace internal

// One setting of an answer, made by Data, LogErr, LogMessage or PublicMessage.
class ResponseOption {
 public:
  void Apply(internal::ResponseConfig& config) const;

  struct Value;
  explicit ResponseOption(std::shared_ptr<const Value> v) : v_(std::move(v)) {}

 private:
  std::shared_ptr<const Value> v_;
};

// The payload of the answer, encoded now. A JSON object (nlohmann::ordered_json) or a
// std::map<std::string, nlohmann::ordered_json> is an open object into which the public message
// is merged; any other value (a record, a list, a string, a number, a map of one fixed value
// type) is written unchanged. An absent value (JSON null, empty optional or pointer) is none.
ResponseOption DataValue(const platform::record::TypeInfo& type, const void* payload);
template <class T>
ResponseOption Data(const T& payload) {
  return DataValue(platform::record::TypeOf<T>(), &payload);
}
ResponseOption Data(const char* text);
// The error logged (at error level) when the answer is written.
ResponseOption LogErr(Error err);
// The message of that log line; the status method's default message when empty.
ResponseOption LogMessage(std::string text);
// The message the client sees, replacing the status method's default.
ResponseOption PublicMessage(std::string text);

// The input of Problem: an RFC 7807 problem document.
struct ProblemDetails {
  std::string Type = {};  // "type"; empty: "about:blank"
  std::string Title = {};  // "title", also the log message of LogErr by default; empty: not sent
  int Status = 0;  // "status"; 0: the answer's HTTP status
  std::string Detail = {};  // "detail": this occurrence, for the client; empty: not sent
  std::string Instance = {};  // "instance": a URI of this occurrence; empty: not sent
  // more members; the standard members above win over any of the same name
  std::map<std::string, nlohmann::ordered_json> Extensions = {};
};

// The answer of one handler. Writer must outlive it; it is used for one answer only.
class Response {
 public:
  Response(platform::http::ResponseWriter& writer, platform::log::Logger logger)
      : Writer(writer), logger_(std::move(logger)) {}

  platform::http::ResponseWriter& Writer;  // the handler's writer; the answer's bytes go through it

  template <class... O>
  asio::awaitable<void> OK(O... options) {
    return RespondWithStatus(200, "", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> Created(O... options) {
    return RespondWithStatus(201, "created", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> NoContent(O... options) {
    return RespondWithStatus(204, "", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> BadRequest(O... options) {
    return RespondWithStatus(400, "bad request", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> Unauthorized(O... options) {
    return RespondWithStatus(401, "unauthorized", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> Forbidden(O... options) {
    return RespondWithStatus(403, "forbidden", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> NotFound(O... options) {
    return RespondWithStatus(404, "not found", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> UnprocessableEntity(O... options) {
    return RespondWithStatus(422, "unprocessable entity", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> InternalServerError(O... options) {
    return RespondWithStatus(500, "internal server error", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> ServiceUnavailable(O... options) {
    return RespondWithStatus(503, "service unavailable", {ResponseOption(std::move(options))...});
  }
  template <class... O>
  asio::awaitable<void> WithStatus(int status, O... options) {
    return RespondWithStatus(status, "", {ResponseOption(std::move(options))...});
  }

  // Writes the JSON content type and the status, then the encoded body, when one is given, in
  // one piece. An encoding failure writes no body and is logged as "error encoding response".
  asio::awaitable<void> Data(int status, std::optional<nlohmann::ordered_json> body);

  // Writes an RFC 7807 problem document; only LogErr and LogMessage apply.
  template <class... O>
  asio::awaitable<void> Problem(int status, ProblemDetails details, O... options) {
    return Problem(status, std::move(details), {ResponseOption(std::move(options))...});
  }

  // The common routine of the status methods.
  asio::awaitable<void> RespondWithStatus(int status, std::string default_message,
                                          std::vector<ResponseOption> options);

 private:
  asio::awaitable<void> Problem(int status, ProblemDetails details, std::vector<ResponseOption> options);
  asio::awaitable<void> Write(int status, std::string_view content_type,
                              std::optional<nlohmann::ordered_json> body);

  platform::log::Logger logger_;
};

// A Response on the writer with the logger of the request's context (the process logger when
// the context carries none).
Response NewResponseFromRequest(platform::http::ResponseWriter& writer, const platform::http::Request& request);

// The encoder's text of a value: compact, members in ascending key order, "<", ">" and "&" in
// strings as \u003c, \u003e and \u0026, and a newline. Text that is not UTF-8 is written with
// replacement characters; NaN and the infinities fail.
Result<std::string> Encode(const nlohmann::ordered_json& value);
// The same escaping and replacement appended to out, with the members in their own order and no
// newline: for answers whose key order is part of their form.
void AppendJSONText(std::string& out, const nlohmann::ordered_json& value);

}  // namespace brinmor::common::httpserver
