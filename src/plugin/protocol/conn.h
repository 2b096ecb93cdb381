#pragma once

// A byte-stream connection over one ServeConn stream of frames, the same at both ends: data frames
// of at most 32 KiB, a close-write frame for a half-close and a close frame for the end. The
// agent dials one for each tunnel connection and each extension connection; a plug-in wraps the
// server side of each stream it serves in the same way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "plugin/protocol/client.h"
#include "plugin/protocol/frame_stream.h"

namespace brinmor::plugin::protocol {

namespace asio = boost::asio;

// A write after this side's half-close or after the peer closed.
inline constexpr Sentinel ErrClosedPipe{"io: read/write on closed pipe"};

// The most bytes one data frame carries; longer writes are cut into frames of this size.
inline constexpr size_t kMaxDataFrame = 32 * 1024;

// A failed operation ("read" or "write") on a connection: its peer and the cause, which stays
// findable by Is. The text reads "write plugin agent-management: io: read/write on closed pipe"
// (the operation, the peer's network and address when known, then the cause).
class OpError final : public ErrorDetail {
 public:
  OpError(std::string op, platform::net::Addr peer, Error cause);
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const platform::net::Addr& Peer() const { return peer_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string op_;
  platform::net::Addr peer_;
  Error cause_;
};

Error NewOpError(std::string op, platform::net::Addr peer, Error cause);

// Optional actions of one connection's end, each run at most once, on the connection's executor.
struct Hooks {
  std::function<void()> CloseSend;  // right after the close frame went out (the agent half-closes the call)
  std::function<void()> Terminate;  // by Close, once the write loop ended or a second passed
};

// One connection. Reads and writes follow platform::net::Conn: one read and one write (Write or
// CloseWrite) at a time, on the executor. Nothing is queued beyond one chunk per direction: a
// write returns once the write loop took its last frame, and the receive loop holds one chunk
// until a read takes it, so the stream's flow control reaches both callers. Close may come from any
// thread; its work runs on the executor and ends with Done(). Dropping the last reference closes.
class Conn final : public platform::net::Conn {
 public:
  struct State;
  explicit Conn(std::shared_ptr<State> state);  // made by New and Dial
  ~Conn() override;

  // The header given to New (on the agent's side, the one Dial sent).
  const std::optional<ConnOpen>& Open() const;
  // Set once Close's work is finished.
  const Event& Done() const;
  // Set once the peer closed the connection or the stream ended.
  const Event& PeerClosed() const;
  // Set once the receive loop has ended, with the stream.
  const Event& Ended() const;

  // Returns what one data chunk holds, as much as fits; the rest comes with the next reads. An empty
  // data frame from the peer gives 0 bytes. After Close: net::ErrClosed, also with data pending.
  // Once the peer half-closed or closed: net::ErrEOF after the data before it; a failed stream: an
  // "read" OpError around the failure. A passed read deadline: net::ErrIOTimeout.
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override;
  // After CloseWrite, or once the peer closed: a "write" OpError around ErrClosedPipe; after Close:
  // net::ErrClosed; a passed write deadline: net::ErrIOTimeout; a failed send of an earlier frame:
  // the "write" OpError around that failure. A write of no bytes sends nothing.
  asio::awaitable<Status> Write(platform::net::Bytes data) override;
  // Sends one close-write frame; later calls succeed without sending.
  asio::awaitable<Status> CloseWrite() override;
  // Sends the close frame (waiting at most a second for the write loop), then runs Terminate.
  void Close() override;

  platform::net::Addr LocalAddr() const override;
  platform::net::Addr RemoteAddr() const override;
  void SetReadDeadline(std::optional<TimePoint> t) override;
  void SetWriteDeadline(std::optional<TimePoint> t) override;
  asio::any_io_executor Executor() const override;

 private:
  std::shared_ptr<State> state_;
};

using ConnPtr = std::shared_ptr<Conn>;

// A connection over stream, whose receive and write loops run on executor from now on. The caller
// has already sent or received the open frame; New sends none. Without a header both addresses are
// empty.
ConnPtr New(asio::any_io_executor executor, std::shared_ptr<FrameStream> stream, std::optional<ConnOpen> open,
            Hooks hooks = {});

// The agent's side: opens a ServeConn stream under a context of its own derived from ctx, sends the
// header and returns the connection on the caller's executor. Its CloseSend half-closes the call's
// request side; its Terminate cancels the call once the receive loop ended, or 10 s later at most.
// Fails with "open plugin conn stream: %w" or "send plugin conn header: %w". client must outlive
// the returned awaitable.
asio::awaitable<Result<ConnPtr>> Dial(Context ctx, TunnelPluginClient& client, ConnOpen open);

}  // namespace brinmor::plugin::protocol
