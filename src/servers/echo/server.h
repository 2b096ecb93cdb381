#pragma once

// The example server type "echo": answers every request with the request itself, as text in
// HTTP/1.1 wire form without its body, after an optional ?delay= of at most 30 s.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/types/server_type.h"
#include "platform/base/duration.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "servers/basic/basic.h"

namespace brinmor::servers::echo {

namespace asio = boost::asio;

using Config = servers::basic::Config;

// The longest ?delay= honoured; a longer one is answered 400.
inline constexpr Duration kMaxDelay = 30 * Second;

// Registered without defaults.
agent::types::ServerTypePtr NewServerType(std::string name);

namespace internal {
// The request line as received, the Host header, the other header fields, each line ending in
// CR LF, and an empty line.
std::string DumpRequestHead(const platform::http::Request& r);
}  // namespace internal

}  // namespace brinmor::servers::echo
