#pragma once

// A connection whose first reads return bytes already taken from it: what a hijacked or upgraded
// connection hands over. Internal to this package.

#include <string>

#include "platform/net/conn.h"

namespace brinmor::platform::http::internal {

// The connection itself when nothing is buffered, else a wrapper that reads `buffered` first.
net::ConnPtr WithBuffered(net::ConnPtr conn, std::string buffered);

}  // namespace brinmor::platform::http::internal
