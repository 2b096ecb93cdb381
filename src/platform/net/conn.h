#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::platform::net {

namespace asio = boost::asio;

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The end of a stream: a read returns it once the peer has closed its writing side and every
// byte before has been read.
inline constexpr Sentinel ErrEOF{"EOF"};
// A stream that ended in the middle of a message or frame.
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};
// An operation on a connection or listener that was closed.
inline constexpr Sentinel ErrClosed{"use of closed network connection"};
// A read or write that passed its deadline.
inline constexpr Sentinel ErrIOTimeout{"i/o timeout"};

// A network address: its network ("tcp", "unix", "pipe") and its text ("127.0.0.1:80",
// "[::1]:443", "/run/x.sock").
struct Addr {
  std::string Network;
  std::string Address;
  const std::string& String() const { return Address; }
  bool operator==(const Addr&) const = default;
};

// A connection that was moved to another loop once may not move again.
inline constexpr Sentinel ErrMovedOnce{"net: connection was already moved to another loop"};
// A connection that cannot move between loops (an in-memory pipe, a wrapper that does not
// pass the move on).
inline constexpr Sentinel ErrNotMovable{"net: connection cannot move to another loop"};

// A byte stream. One read and one write may be outstanding at once (a copy in each direction);
// calls are made on the connection's executor (the single-threaded io_context of its loop),
// except Close, which may come from any thread. An operation whose coroutine is cancelled (a
// task group's stop) ends with brinmor::ErrCanceled and leaves the connection open.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf; ErrEOF at the end of the stream.
  virtual asio::awaitable<Result<size_t>> Read(MutableBytes buf) = 0;
  // Waits until input is ready without holding a buffer, then reads what is there into buf
  // with no suspension in between. So buf may be the thread's LentBuffer(), shared by every
  // connection of the loop, and an idle connection holds no buffer: its bytes stay valid until
  // the caller next suspends. The default reads through a buffer of its own and copies.
  virtual asio::awaitable<Result<size_t>> ReadWhenReady(MutableBytes buf);
  // Writes all of data.
  virtual asio::awaitable<Status> Write(Bytes data) = 0;
  // Writes every buffer, in order, as one write: one system call on a socket, one batch of
  // records on TLS. The default writes them one after another.
  virtual asio::awaitable<Status> WriteBuffers(std::span<const Bytes> buffers);
  // Ends the writing side; the peer reads ErrEOF, and may still write.
  virtual asio::awaitable<Status> CloseWrite() = 0;
  // Closes both directions; pending operations end with ErrClosed. Idempotent.
  virtual void Close() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Deadlines apply to pending and later operations; none means no deadline.
  virtual void SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> t) = 0;
  void SetDeadline(std::optional<TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual asio::any_io_executor Executor() const = 0;

  // Moves the connection to the loop of `target` (an io_context executor), once: the routing
  // point hands a connection to the loop that serves it. Call it on the connection's executor
  // with no operation pending. The returned connection runs on target, keeps the addresses,
  // deadlines and unread input, and cannot move again (ErrMovedOnce); this one is spent (its
  // operations fail with ErrClosed; Close does nothing). ErrNotMovable where not supported.
  virtual Result<std::shared_ptr<Conn>> MoveTo(const asio::any_io_executor& target);
};

using ConnPtr = std::shared_ptr<Conn>;

// A read buffer of 128 KiB per thread, for ReadWhenReady: bytes read into it are valid until
// the calling coroutine next suspends.
MutableBytes LentBuffer();

// Accepts connections until closed; Accept then fails with ErrClosed.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual asio::awaitable<Result<ConnPtr>> Accept() = 0;
  virtual void Close() = 0;
  virtual Addr Address() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace brinmor::platform::net
