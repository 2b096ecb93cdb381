#pragma once

#include <string>

#include "platform/http/handler.h"

namespace brinmor::common::httpserver {

// A random UUID (version 4) from the cryptographic source, in its 36-character text form.
std::string NewUUID();

// Gives each request a fresh identifier: the answer's "X-Request-Id" header (set before next
// runs, so every answer has it; one sent by the client is ignored) and the field request_id on
// the request's own logger.
platform::http::HandlerPtr RequestIDMiddleware(platform::http::HandlerPtr next);

}  // namespace brinmor::common::httpserver
