#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <utility>

#include "platform/net/conn.h"

namespace brinmor::platform::net {

// A write to a pipe end whose peer has closed.
inline constexpr Sentinel ErrBrokenPipe{"broken pipe"};

// Two connected in-memory connections, for protocol tests: what one writes the other reads.
// Each direction holds up to `capacity` bytes; a write waits for room, so a reader that stops
// reading holds the writer back as a socket would. CloseWrite lets the peer read ErrEOF after
// the buffered bytes while it may still write; Close makes the peer's reads end with ErrEOF
// and its writes with ErrBrokenPipe. Deadlines and Close behave as on sockets. Both ends run
// on `executor` (their operations must be called there, except Close); addresses are
// {"pipe", "pipe"}.
std::pair<ConnPtr, ConnPtr> Pipe(asio::any_io_executor executor, size_t capacity = 64 * 1024);

}  // namespace brinmor::platform::net
