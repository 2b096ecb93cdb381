#pragma once

// The example server type "dummy": answers "/" with one line naming the time, the host it was
// reached under and the platform the program was built for; every other path is 404.

#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/types/server_type.h"
#include "platform/http/handler.h"
#include "servers/basic/basic.h"

namespace brinmor::servers::dummy {

namespace asio = boost::asio;

using Config = servers::basic::Config;

// Registered without defaults.
agent::types::ServerTypePtr NewServerType(std::string name);

namespace internal {
// "2006-01-02 15:04:05.999999999 +0000 UTC": fraction digits without trailing zeros.
std::string FormatUTC(std::chrono::system_clock::time_point t);
}  // namespace internal

}  // namespace brinmor::servers::dummy
