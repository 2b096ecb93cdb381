#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

class Loops;

struct ListenOptions {
  // Accepted connections are handed to these loops in turn: each socket is made on its loop
  // at accept, so its owner runs it there (Executor()). None: they stay on the listener's loop.
  Loops* loops = nullptr;
};

// Listens on `address` for `network`:
//   "tcp", "tcp4", "tcp6": "host:port"; an empty host listens on every address (IPv6 and
//     IPv4 where the host has both), port 0 picks a free port (Address() tells which).
//     SO_REUSEADDR is set. A host name is resolved, and its addresses are tried in order.
//   "unix": a socket path; the file is removed again when the listener is closed.
// Accept runs on `executor` (an event loop, or a strand over one). When the process runs out
// of descriptors (or of socket memory) Accept waits and tries again, from 5 ms doubling up to
// 1 s, instead of failing: the pending connections stay queued in the kernel until
// descriptors are free again. Cancelling the caller or closing the listener ends the wait.
Result<ListenerPtr> Listen(asio::any_io_executor executor, std::string_view network, std::string_view address,
                           ListenOptions options = {});

}  // namespace brinmor::platform::net
