#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::yamux {

namespace asio = boost::asio;

// Why a session ended. Every error of a session that has ended (from Accept, Open, Ping and the
// streams' reads and writes) holds ErrSessionShutdown and net::ErrClosed in its chain, and the
// cause below when there is one: "session shutdown: keepalive timeout".
inline constexpr Sentinel ErrSessionShutdown{"session shutdown"};
// The peer sent a go-away: it accepts no new streams.
inline constexpr Sentinel ErrRemoteGoAway{"remote end is not accepting connections"};
// No stream ids are left, or the stream limit is reached.
inline constexpr Sentinel ErrStreamsExhausted{"streams exhausted"};
// Protocol faults of the peer; each ends the session after a go-away that says so.
inline constexpr Sentinel ErrInvalidVersion{"invalid protocol version"};
inline constexpr Sentinel ErrInvalidMsgType{"invalid message type"};
inline constexpr Sentinel ErrInvalidStreamID{"invalid stream id"};
inline constexpr Sentinel ErrDuplicateStream{"duplicate stream initiated"};
inline constexpr Sentinel ErrRecvWindowExceeded{"recv window exceeded"};
inline constexpr Sentinel ErrWindowOverflow{"send window overflow"};
// The peer's go-away reported a fault of ours or of its own.
inline constexpr Sentinel ErrRemoteProtocolError{"remote end reported a protocol error"};
inline constexpr Sentinel ErrRemoteInternalError{"remote end reported an internal error"};
inline constexpr Sentinel ErrUnexpectedGoAway{"unexpected go away received"};
// A stream that the peer (or a close with unread data) reset.
inline constexpr Sentinel ErrConnectionReset{"connection reset"};
// A keep-alive ping got no answer within the connection write time-out.
inline constexpr Sentinel ErrKeepAliveTimeout{"keepalive timeout"};
// A write to the connection did not finish within the connection write time-out.
inline constexpr Sentinel ErrConnectionWriteTimeout{"connection write timeout"};
// A stream we opened was not acknowledged within the stream open time-out.
inline constexpr Sentinel ErrStreamOpenTimeout{"stream open timeout"};
// A ping got no answer within the connection write time-out.
inline constexpr Sentinel ErrPingTimeout{"ping timeout"};

struct Options {
  // Streams opened by the peer and not yet accepted; a new one beyond is reset. It also bounds
  // the streams this side has opened and the peer has not acknowledged yet: Open waits.
  size_t AcceptBacklog = 256;
  // Open streams at most (both directions, the accept backlog and the streams closed by us that
  // the peer has not closed yet included); zero for no limit. Beyond, Open fails with
  // ErrStreamsExhausted and the peer's new streams are reset. Each stream may hold up to its
  // window of received bytes, so this times MaxStreamWindowSize bounds what a peer can make the
  // session hold (256 MiB with the defaults); a stream is also a socket on the side that
  // serves it, and 1,024 is the usual limit of a process's open files.
  size_t MaxStreams = 1024;
  // Whether the peer may open streams at all. A side that never accepts (the server's end of a
  // reverse tunnel) sets false: each stream the peer opens is reset at once and its data dropped,
  // so none holds a window or a place in the backlog.
  bool AcceptStreams = true;
  bool EnableKeepAlive = true;
  Duration KeepAliveInterval = 30 * Second;
  // How long a write of the connection may take, and a ping may wait for its answer.
  Duration ConnectionWriteTimeout = 10 * Second;
  // The receive window each stream grows to (at least the initial 256 KiB).
  uint32_t MaxStreamWindowSize = 256 * 1024;
  // A stream this side opened must be acknowledged within this, or the session ends.
  Duration StreamOpenTimeout = 75 * Second;
  // After Close of a stream, how long the peer may take to close its half before the stream
  // is reset; zero waits for ever.
  Duration StreamCloseTimeout = 5 * Minute;
  // The session's own log lines (protocol faults, reset streams); none discards them. A line
  // the peer can repeat at will (a refused stream) is written once per log::kRepeatInterval,
  // with the count of those held back.
  std::function<void(std::string_view)> LogOutput;
  // The time those intervals are counted on; none: the steady clock.
  std::function<TimePoint()> LogClock;
};

class SessionState;

// A session of the stream multiplexer over one connection. The session, its tasks and its
// streams run on the connection's executor. Open, Accept and Ping may be awaited from any
// executor; the streams' operations are made on the connection's executor (as on any Conn,
// except Close, which may come from any thread). Each stream is a net::Conn: CloseWrite sends a
// FIN, Close sends a FIN (a reset when unread data is left) and forgets the stream's input.
// As a listener (the server role's view) it accepts the peer's streams; Close ends the session.
class Session final : public net::Listener {
 public:
  explicit Session(std::shared_ptr<SessionState> state);
  // Closes the session.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream towards the peer. Returns once the opening is queued; waits only while
  // AcceptBacklog opened streams are still unacknowledged.
  asio::awaitable<Result<net::ConnPtr>> Open(Context ctx);
  // Waits for a stream that the peer opened and acknowledges it.
  asio::awaitable<Result<net::ConnPtr>> Accept() override;
  // One ping; the round trip. Fails with ErrPingTimeout after the connection write time-out.
  asio::awaitable<Result<Duration>> Ping(Context ctx);
  // Tells the peer that no more of its streams will be accepted; its new ones are reset.
  void GoAway();
  // Ends the session: a go-away to the peer, then the connection is closed; every stream and
  // waiter fails with ErrSessionShutdown. Idempotent; may be called from any thread.
  void Close() override;
  // Waits until the session has ended and its connection is closed; returns why (the
  // shutdown error).
  asio::awaitable<Error> Wait();

  bool IsClosed() const;
  // The loop the session and its streams run on (its connection's).
  asio::any_io_executor Executor() const;
  // Why the session ended; no error while it runs. Any thread.
  Error Err() const;
  size_t NumStreams() const;
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;
  net::Addr Address() const override { return LocalAddr(); }

 private:
  std::shared_ptr<SessionState> state_;
};

// Starts a session over conn: Client opens odd stream ids, Server even ones. The session owns
// the connection and closes it when it ends. Fails on options out of range.
Result<std::unique_ptr<Session>> Client(net::ConnPtr conn, Options options = {});
Result<std::unique_ptr<Session>> Server(net::ConnPtr conn, Options options = {});

}  // namespace brinmor::platform::yamux
