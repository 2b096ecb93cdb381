#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// Connects to `address` over `network` ("tcp", "tcp4", "tcp6": "host:port", a host name is
// resolved and its addresses are tried in order; "unix": a socket path). The connection runs
// on the calling coroutine's loop (its io_context, also under a strand). Ends early when ctx ends ("dial tcp <address>: " and
// the context's error) or when `timeout` (zero: none) passes ("dial tcp <address>: i/o
// timeout", ErrIOTimeout); other failures read "dial tcp 127.0.0.1:1: connect:
// connection refused".
asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string network, std::string address,
                                      Duration timeout = Duration());

}  // namespace brinmor::platform::net
