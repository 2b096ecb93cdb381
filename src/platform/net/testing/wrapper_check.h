#pragma once

// A scripted connection that records how it is called, and a check that a connection wrapper
// passes the gathered write, the ready read and the move on to the connection it wraps.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"

namespace brinmor::platform::net::testing {

// What a RecordingConn, and the connection it moved to, were asked; shared between them.
struct ConnCalls {
  // Each read returns the next chunk (as much of it as fits); then ErrEOF.
  std::deque<std::string> Input;
  int Reads = 0;
  int ReadyReads = 0;
  int Writes = 0;
  // The buffers of each WriteBuffers call.
  std::vector<std::vector<std::string>> Gathered;
  int Moves = 0;
};

// A connection that answers from ConnCalls and counts. It moves once (ErrMovedOnce after); the
// connection moved away from is spent: its operations fail with ErrClosed and are not counted.
class RecordingConn final : public Conn {
 public:
  RecordingConn(asio::any_io_executor executor, std::shared_ptr<ConnCalls> calls, bool moved);

  asio::awaitable<Result<size_t>> Read(MutableBytes buf) override;
  asio::awaitable<Result<size_t>> ReadWhenReady(MutableBytes buf) override;
  asio::awaitable<Status> Write(Bytes data) override;
  asio::awaitable<Status> WriteBuffers(std::span<const Bytes> buffers) override;
  asio::awaitable<Status> CloseWrite() override;
  void Close() override { spent_ = true; }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1001"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:1002"}; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  asio::any_io_executor Executor() const override { return executor_; }
  Result<ConnPtr> MoveTo(const asio::any_io_executor& target) override;

 private:
  Result<size_t> Next(MutableBytes buf);

  const asio::any_io_executor executor_;
  std::shared_ptr<ConnCalls> calls_;
  const bool moved_;
  bool spent_ = false;
};

struct WrapperCase {
  const char* Name;  // shown in a failure's trace
  // The wrapper under test, around `inner`.
  std::function<ConnPtr(ConnPtr inner)> Wrap;
  // What the wrapped connection sends first that the wrapper consumes itself (a PROXY header);
  // each chunk comes in one read.
  std::vector<std::string> Consumed = {};
  // Bytes the wrapper holds (or takes from `consumed`) and hands out before the connection's own.
  std::string Held = {};
  // The wrapper's remote address, when not that of the connection underneath.
  std::string Remote = {};
};

// Checks, on a RecordingConn under c.wrap: the first held byte is read before the move; the
// move moves the connection underneath once and spends the wrapper; through the moved wrapper
// the rest of the held bytes come first, then the connection's own bytes through its ready read,
// and a gathered write arrives as one gathered write; a second move fails with ErrMovedOnce.
// `target` is where the move goes (an io_context executor); run it on another loop.
asio::awaitable<void> ExpectPassesOn(WrapperCase c, asio::any_io_executor target);

// ExpectPassesOn for each case, on a fresh loop, moving to a second one.
void ExpectEachPassesOn(const std::vector<WrapperCase>& cases);

}  // namespace brinmor::platform::net::testing
