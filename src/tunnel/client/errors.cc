/*
 * Turns a refused upgrade into a typed error and words each type's message. ClassifyRefusal
 * chooses the type by status, taking a reason from a 4xx body and a delay from the Retry-After of
 * a 429 or 503. The two parsers answer none or an empty text for input they cannot read, so a
 * malformed answer still gets its error.
 */
#include "tunnel/client/errors.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::tunnel::client {

std::string RateLimitError::Message() const {
  if (!RetryAfter) return Text;
  return Sprintf("%s (retry after: %v)", Text, *RetryAfter);
}

std::string ConfigurationError::Message() const {
  return Sprintf("configuration error (HTTP %d): %s", StatusCode, Text);
}

std::string DeniedError::Message() const { return Sprintf("request denied (HTTP %d): %s", StatusCode, Text); }

std::string ServerError::Message() const { return Sprintf("server error (HTTP %d): %s", StatusCode, Text); }

bool IsConfigurationError(const Error& err) { return err.As<ConfigurationError>() != nullptr; }
bool IsDeniedError(const Error& err) { return err.As<DeniedError>() != nullptr; }
bool IsServerError(const Error& err) { return err.As<ServerError>() != nullptr; }

namespace {

bool DeniedStatus(int status) {
  return status == 401 || status == 403 || status == 408 || status == 423 || status == 425;
}

}  // namespace

Error ClassifyRefusal(int status, const platform::http::Header& header, std::string_view body, WallTime now) {
  // Tested first because 429 also lies in the 4xx range below and would otherwise become a
  // permanent configuration error.
  if (status == 429) {
    return Error::Make<RateLimitError>("rate limited by server (HTTP 429)",
                                       internal::ParseRetryAfter(header.Get("Retry-After"), now));
  }
  std::string base = Sprintf("unexpected HTTP status response, expected %d; received %d", 101, status);
  std::string message = body.empty() ? base : base + ": " + std::string(body);
  if (status >= 400 && status <= 499) {
    std::string reason = internal::ParseErrorReason(body);
    // The reason can override the status: a 409 with the reason "quota_exceeded" is a denial and
    // retried slowly, while a 409 without it is permanent.
    if (DeniedStatus(status) || reason == "quota_exceeded")
      return Error::Make<DeniedError>(status, std::move(message), std::move(reason));
    return Error::Make<ConfigurationError>(status, std::move(message), std::move(reason));
  }
  std::optional<brinmor::Duration> delay;
  if (status == 503) delay = internal::ParseRetryAfter(header.Get("Retry-After"), now);
  return Error::Make<ServerError>(status, std::move(message), delay);
}

namespace internal {

std::optional<brinmor::Duration> ParseRetryAfter(std::string_view value, WallTime now) {
  if (value.empty()) return std::nullopt;
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  constexpr int64_t kMaxSeconds = 365LL * 24 * 3600;
  int64_t seconds = 0;
  bool digits = false;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    digits = true;
    // Once past the limit of 31,536,000 the value stops growing, so it never exceeds 315,360,009
    // and cannot overflow however many digits follow. The minimum below then brings it down to a
    // year.
    if (seconds <= kMaxSeconds) seconds = seconds * 10 + (value[i] - '0');
  }
  // Any digit settles the form: "120abc" gives 120 seconds, while "0" and "-5" give none without
  // being tried as a date.
  if (digits) {
    if (negative || seconds <= 0) return std::nullopt;
    return std::min(seconds, kMaxSeconds) * Second;
  }
  // "Mon, 02 Jan 2006 15:04:05 GMT"; the zone abbreviation is read as UTC.
  std::string text(value);
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end || *end != ' ') return std::nullopt;
  std::string_view zone(end + 1);
  // One to five capital letters pass, such as "GMT"; a numeric zone such as "+0000" is refused.
  if (zone.empty() || zone.size() > 5) return std::nullopt;
  for (char c : zone)
    if (c < 'A' || c > 'Z') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the machine's own zone.
  time_t at = timegm(&tm);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  auto when = std::chrono::system_clock::from_time_t(at);
  if (when <= now) return std::nullopt;
  return brinmor::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(when - now));
}

std::string ParseErrorReason(std::string_view body) {
  // The false argument makes a syntax error give a discarded value instead of an exception, so an
  // HTML error page simply has no reason.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The first matching key decides, even when its value is not text: the result is then empty
    // and the search ends.
    if (EqualFold(it.key(), "reason")) return it.value().is_string() ? it.value().get<std::string>() : "";
  }
  return "";
}

}  // namespace internal
}  // namespace brinmor::tunnel::client
