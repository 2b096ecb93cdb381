#pragma once

// A refusal of a tunnel request that says which HTTP status the agent gets: 4xx tells the agent
// its request will never pass as it stands, so it stops retrying.

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace brinmor::server::http {

class TunnelRequestError final : public ErrorDetail {
 public:
  TunnelRequestError(int status_code, std::string message)
      : StatusCode(status_code), message_(std::move(message)) {}
  // "HTTP %d: %s".
  std::string Message() const override;
  // The message without the status.
  // The message without the status.
  const std::string& Reason() const { return message_; }

  int StatusCode;  // the answer's status: 400 for a malformed request, 403 for a refused one

 private:
  std::string message_;
};

// A TunnelRequestError with the status and message; `causes` stay findable through it.
Error NewTunnelRequestError(int status_code, std::string message, std::vector<Error> causes = {});
// Status 400 and 403.
Error BadRequestError(std::string message, std::vector<Error> causes = {});
Error ForbiddenError(std::string message, std::vector<Error> causes = {});

// Whether a TunnelRequestError is anywhere in the chain.
bool IsTunnelRequestError(const Error& err);
// The status of the first TunnelRequestError in the chain; 500 without one.
int TunnelRequestErrorStatus(const Error& err);

}  // namespace brinmor::server::http
