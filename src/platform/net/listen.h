#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// Listens on `address` for `network`:
//   "tcp", "tcp4", "tcp6": "host:port"; an empty host listens on every address (IPv6 and
//     IPv4 where the host has both), port 0 picks a free port (Address() tells which).
//     SO_REUSEADDR is set. A host name is resolved, and its addresses are tried in order.
//   "unix": a socket path; the file is removed again when the listener is closed.
// Accept runs on `executor`; every accepted connection gets a strand of its own over the
// executor's io_context (its Executor()), on which its owner should run it.
Result<ListenerPtr> Listen(asio::any_io_executor executor, std::string_view network, std::string_view address);

}  // namespace brinmor::platform::net
