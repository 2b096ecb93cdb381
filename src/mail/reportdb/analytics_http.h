#pragma once

// What the report APIs share: the JSON answer, the time parameters `from` and `to`, and `limit`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"

namespace brinmor::mail::reportdb {

namespace asio = boost::asio;

using TimePoint = std::chrono::system_clock::time_point;

namespace internal {
asio::awaitable<void> WriteJSONValue(platform::http::ResponseWriter& w, platform::http::Request& r,
                                     const platform::record::TypeInfo& type, const void* value);
}  // namespace internal

// Answers 200 with the value as compact JSON and a newline, "Content-Type: application/json". A
// value that cannot be encoded is logged on the request's logger as "encoding analytics response".
template <class T>
asio::awaitable<void> WriteJSON(platform::http::ResponseWriter& w, platform::http::Request& r, const T& value) {
  return internal::WriteJSONValue(w, r, platform::record::TypeOf<T>(), &value);
}

// RFC 3339 with seconds and a "Z" or numeric zone (fractions accepted), else a bare date
// YYYY-MM-DD, meaning midnight UTC; when both fail, the date's error.
Result<TimePoint> ParseTimeParam(std::string_view text);

// Whole seconds since the Unix epoch, rounded down.
int64_t UnixSeconds(TimePoint t);

// The query parameter `limit`: 10 when absent or empty, else a decimal integer (sign allowed),
// passed on unchanged. A malformed one is answered 400 "invalid limit" and gives none: the
// handler stops.
asio::awaitable<std::optional<int64_t>> ParseLimit(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace brinmor::mail::reportdb
