/*
 * Attaches an HTTP status to an error as a typed detail and reads it back through layers of
 * wrapping, so a handler can choose its answer's code without parsing text.
 */
#include "server/http/tunnel_request_error.h"

#include <memory>

#include "platform/base/format.h"

namespace brinmor::server::http {

std::string TunnelRequestError::Message() const { return Sprintf("HTTP %d: %s", StatusCode, message_); }

Error NewTunnelRequestError(int status_code, std::string message, std::vector<Error> causes) {
  return Error::FromDetail(std::make_shared<const TunnelRequestError>(status_code, std::move(message)),
                           std::move(causes));
}

Error BadRequestError(std::string message, std::vector<Error> causes) {
  return NewTunnelRequestError(400, std::move(message), std::move(causes));
}

Error ForbiddenError(std::string message, std::vector<Error> causes) {
  return NewTunnelRequestError(403, std::move(message), std::move(causes));
}

bool IsTunnelRequestError(const Error& err) { return err.As<TunnelRequestError>() != nullptr; }

int TunnelRequestErrorStatus(const Error& err) {
  const auto* found = err.As<TunnelRequestError>();
  // A 403 wrapped in further context still yields 403; an error without such a detail counts as
  // the server's own failure, 500.
  return found != nullptr ? found->StatusCode : 500;
}

}  // namespace brinmor::server::http
