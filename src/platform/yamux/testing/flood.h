#pragma once

// A hostile peer for tests and benchmarks: over raw frames, it opens streams as fast as the
// connection takes them, sends some bytes on each and never reads them, then finds out which
// streams the other side reset.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/yamux/session.h"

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

// Takes every stream of a session and holds it unread, as a server type whose target never
// answers does. Touched on the session's executor only.
class StreamHolder {
 public:
  // Starts taking the session's streams; it ends with the session.
  static std::shared_ptr<StreamHolder> Start(Session* session);
  // Waits until n streams are held.
  asio::awaitable<Status> WaitFor(size_t n, Context ctx);
  size_t Held() const { return held_.size(); }

 private:
  static asio::awaitable<void> Run(Session* session, std::shared_ptr<StreamHolder> self);
  std::vector<net::ConnPtr> held_;
  size_t want_ = 0;
  std::shared_ptr<Event> reached_;
};

// A flood in rounds of `round` streams, each once the other side holds every stream it admits
// of the rounds before (`admits`: its cap), so that only the cap, not a full accept backlog,
// decides which streams are reset. The results of the rounds, summed.
asio::awaitable<Result<FloodResult>> FloodInRounds(net::ConnPtr conn, FloodOptions options, uint32_t round,
                                                   StreamHolder* holder, size_t admits);

}  // namespace brinmor::platform::yamux::testing
