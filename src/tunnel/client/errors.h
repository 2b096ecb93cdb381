#pragma once

// What a refused tunnel upgrade means for the next attempt. Every answer but 101 becomes one of
// four typed errors, each telling the retry policy how to go on: a rate limit (wait as asked), a
// configuration error (stop), a denial (retry slowly), a server error (retry slowly, or after
// the delay the server asked for).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/header.h"
#include "tunnel/model/retry.h"

namespace brinmor::tunnel::client {

class RateLimitError final : public tunnel::model::RetryAfterError {
 public:
  RateLimitError(std::string message, std::optional<brinmor::Duration> retry_after)
      : Text(std::move(message)), RetryAfter(retry_after) {}
  std::string Message() const override;
  std::optional<brinmor::Duration> RetryAfterDelay() const override { return RetryAfter; }

  std::string Text;                             // the whole message
  std::optional<brinmor::Duration> RetryAfter;  // the answer's Retry-After; none: absent or unreadable
};

class ConfigurationError final : public tunnel::model::PermanentError {
 public:
  ConfigurationError(int status_code, std::string message, std::string reason)
      : StatusCode(status_code), Text(std::move(message)), Reason(std::move(reason)) {}
  std::string Message() const override;
  bool IsPermanent() const override { return true; }

  int StatusCode;      // the answer's, 400 to 499
  std::string Text;    // the whole message, with the answer's body
  std::string Reason;  // the body's "reason"; empty: none
};

class DeniedError final : public tunnel::model::SlowRetryError {
 public:
  DeniedError(int status_code, std::string message, std::string reason)
      : StatusCode(status_code), Text(std::move(message)), Reason(std::move(reason)) {}
  std::string Message() const override;
  bool IsSlowRetry() const override { return true; }

  int StatusCode;      // 401, 403, 408, 423 or 425, or another 4xx whose reason is "quota_exceeded"
  std::string Text;    // the whole message, with the answer's body
  std::string Reason;  // the body's "reason"; empty: none
};

class ServerError final : public tunnel::model::SlowRetryError, public tunnel::model::RetryAfterError {
 public:
  ServerError(int status_code, std::string message, std::optional<brinmor::Duration> retry_after)
      : StatusCode(status_code), Text(std::move(message)), RetryAfter(retry_after) {}
  std::string Message() const override;
  bool IsSlowRetry() const override { return true; }
  std::optional<brinmor::Duration> RetryAfterDelay() const override { return RetryAfter; }

  int StatusCode;    // any status but 101, 429 and 4xx
  std::string Text;  // the whole message, with the answer's body
  std::optional<brinmor::Duration> RetryAfter;  // read only on a 503; none otherwise
};

// Whether the chain (wrapped and joined errors, depth first) holds an error of the type.
bool IsConfigurationError(const Error& err);
bool IsDeniedError(const Error& err);
bool IsServerError(const Error& err);

using WallTime = std::chrono::system_clock::time_point;

// The error that stands for a non-101 answer, from its status, its Retry-After header and its
// body (429 never looks at the body). A body that could not be read is passed as empty: the
// answer is then classified by its status alone.
Error ClassifyRefusal(int status, const platform::http::Header& header, std::string_view body, WallTime now);

namespace internal {

// The delay a Retry-After value asks for: a positive count of seconds at its start (leading
// blanks, a sign, digits, the rest ignored), else an RFC 1123 date in the future; none otherwise.
// A count beyond a year is held at a year: the retry policy caps every delay far below that.
std::optional<brinmor::Duration> ParseRetryAfter(std::string_view value, WallTime now);

// The text value of the key "reason" (in any letter case) of a JSON object body; else empty.
std::string ParseErrorReason(std::string_view body);

}  // namespace internal
}  // namespace brinmor::tunnel::client
