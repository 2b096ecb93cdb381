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
// An operation on a connection or listener that was closed.
inline constexpr Sentinel ErrClosed{"use of closed network connection"};
// A read or write that passed its deadline.
inline constexpr Sentinel ErrDeadlineExceeded{"i/o timeout"};

// A network address: its network ("tcp", "unix", "pipe") and its text ("127.0.0.1:80",
// "[::1]:443", "/run/x.sock").
struct Addr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
  bool operator==(const Addr&) const = default;
};

// A byte stream. One read and one write may be outstanding at once (a copy in each direction);
// calls are made on the connection's executor (a strand or a single-threaded io_context),
// except Close, which may come from any thread. An operation whose coroutine is cancelled (a
// task group's stop) ends with brinmor::ErrCanceled and leaves the connection open.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf; ErrEOF at the end of the stream.
  virtual asio::awaitable<Result<size_t>> Read(MutableBytes buf) = 0;
  // Writes all of data.
  virtual asio::awaitable<Status> Write(Bytes data) = 0;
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
};

using ConnPtr = std::shared_ptr<Conn>;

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
