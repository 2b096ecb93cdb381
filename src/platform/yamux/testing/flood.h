#pragma once

// A hostile peer for tests and benchmarks: over raw frames, it opens streams as fast as the
// connection takes them, sends some bytes on each and never reads them, then finds out which
// streams the other side reset.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::yamux::testing {

namespace asio = boost::asio;

struct FloodOptions {
  // The first stream id: 1 for a peer in the client role, 2 in the server role.
  uint32_t FirstId = 1;
  // Streams to open.
  uint32_t Streams = 0;
  // Bytes sent on each stream right after its opening, at most the initial window.
  uint32_t BytesEach = 0;
};

struct FloodResult {
  // Streams the other side reset.
  uint32_t Reset = 0;
  // The lowest id among them; zero when none was reset.
  uint32_t FirstResetId = 0;
  // The other side ended the session (a go-away, or the connection's end).
  bool Ended = false;
};

// Runs the flood on conn, the far end of a session. Returns once every reset that the other
// side sent for the flood has been read: the peer pings until a ping's answer comes with no
// reset before it, which the other side's writing order (control frames of a batch first, the
// pings' answers among them) makes the sign that nothing is left. Fails when conn fails.
asio::awaitable<Result<FloodResult>> Flood(net::ConnPtr conn, FloodOptions options);

}  // namespace brinmor::platform::yamux::testing
