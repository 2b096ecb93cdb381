#pragma once

#include <string>

#include "platform/http/request.h"

namespace brinmor::common::httpserver {

// The client address of a request as its forwarding headers name it, first rule that applies:
// the first element of "X-Forwarded-For"; the for value of the first element of "Forwarded";
// "X-Real-IP"; else the peer address without its port. Only the first value of each header is
// read, and no list of trusted proxies is applied: the result is for the access log only, never
// for a decision. May be empty (an empty first X-Forwarded-For element, a Forwarded header
// without a for pair); never fails.
std::string GetClientIP(const platform::http::Request& request);

}  // namespace brinmor::common::httpserver
