#pragma once

// Connected pairs of platform/net's socket connections: over loopback TCP, and with small kernel
// buffers for tests of what a writer does when its socket is full.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net::testing {

// A connected pair over loopback TCP on the calling coroutine's loop: the dialled end first.
asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> TcpPair();

// A connected pair of unix-domain socket connections on the calling coroutine's loop: the
// dialled end first. With send_buffer > 0 the dialled end's send buffer is set to that (the
// kernel doubles it); on a unix socket that bounds everything written and not yet read.
asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> UnixPair(int send_buffer);

}  // namespace brinmor::platform::net::testing
