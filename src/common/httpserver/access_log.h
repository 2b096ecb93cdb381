#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::common::httpserver {

// What the access-log handler puts into every request's context. Its presence means the
// request has a logger of its own; FieldsInjected tells that the request fields (method, url,
// host, remote_addr, user_agent) are on that logger already.
struct RequestLogState {
  std::atomic<bool> FieldsInjected{false};
};
inline constexpr ContextKey<std::shared_ptr<RequestLogState>> kRequestFieldsInjectedKey{"requestFieldsInjected"};

// True when the request behind ctx has a logger of its own (put there by the access-log
// handler) and that logger is enabled.
bool HasRequestLogger(Context ctx);
// Adds fields to the request's own logger; does nothing for a request without one, so that a
// logger shared by the whole process is never changed.
void UpdateRequestLogger(Context ctx, const std::function<platform::log::Logger(const platform::log::Logger&)>& update);

// Builds the logger whose info line "accessLog" is the access-log line of a request.
using StructuredLoggerFormatter =
    std::function<platform::log::Logger(const platform::http::Request& r, int status, int64_t size, Duration duration)>;

// StructuredLogHandlerWithFormatter(logger, StandardLogger).
HandlerWrapper StructuredLogHandler(platform::log::Logger logger);
// Gives every request a copy of logger as its own (later stages add fields to it) and, when the
// request has been served, logs "accessLog" at info level on the formatter's logger.
HandlerWrapper StructuredLogHandlerWithFormatter(platform::log::Logger logger, StructuredLoggerFormatter formatter);

// The request's logger with status, size, duration (ms), referer, resolved_client_ip, proto;
// then, unless a mounted resource added them already, method, url, user_agent, remote_addr,
// host; then the forwarding headers that are present.
platform::log::Logger StandardLogger(const platform::http::Request& r, int status, int64_t size, Duration duration);

// "X-Forwarded-For" -> "x_forwarded_for".
std::string HeaderToSnakeCase(std::string_view name);

// The URL as logged: a password replaced by "xxxxx", and so are the values of the query
// parameters that carry credentials (code, state, token, access_token, id_token,
// refresh_token, client_secret, password).
std::string RedactedURL(const platform::http::URL& url);

}  // namespace brinmor::common::httpserver
