#pragma once

// Per-connection counters: bytes read and written and the times of the first and the last read or
// write. Every byte of every tunnel stream passes through a metrics Conn, so a read or a write
// costs one short mutex section and allocates nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/conn/done_conn.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::common::conn::metrics {

namespace asio = boost::asio;

// Wall-clock time points; the zero time point means "not set".
using WallTime = std::chrono::system_clock::time_point;

class ConnMetrics {
 public:
  virtual ~ConnMetrics() = default;
  virtual uint64_t BytesRead() const = 0;
  virtual uint64_t BytesWritten() const = 0;
  // EndTime minus StartTime; zero before the first read or write.
  virtual brinmor::Duration Duration() const = 0;
  // The time of the last read or write (not of the close).
  virtual WallTime EndTime() const = 0;
  // Both counts to zero and both times unset; the next read or write sets both times.
  virtual void ResetMetrics() = 0;
  virtual WallTime StartTime() const = 0;
};

// A connection that counts. Close, Done and CloseWrite go to the done-aware connection it wraps
// (Wrapped()).
class Conn final : public platform::net::WrappedConn, public StatusCloser, public ConnMetrics {
 public:
  Conn(DoneConnPtr conn, WallTime start);

  // Forwarded, then counted whatever came back (a failed read counts 0 bytes but still moves the
  // end time; a write counts its bytes when it succeeds).
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override;
  asio::awaitable<Result<size_t>> ReadWhenReady(platform::net::MutableBytes buf) override;
  asio::awaitable<Status> Write(platform::net::Bytes data) override;
  asio::awaitable<Status> WriteBuffers(std::span<const platform::net::Bytes> buffers) override;
  // A metrics Conn over the moved connection that goes on from this one's counts and times.
  Result<platform::net::ConnPtr> MoveTo(const asio::any_io_executor& target) override;
  Status CloseConn() override;
  void Close() override { (void)CloseConn(); }
  const Context& Done() const;
  // A copy that moves bytes past this one counts them here, as its reads and writes would.
  bool PassesBytesOn() const override { return true; }
  void Forwarded(size_t read, size_t written) override;

  // Act on the TCP connection under the done-aware wrapper; on any other connection they do
  // nothing and succeed.
  Status SetKeepAlive(bool on);
  Status SetKeepAlivePeriod(brinmor::Duration period);

  uint64_t BytesRead() const override { return bytes_read_.load(std::memory_order_relaxed); }
  uint64_t BytesWritten() const override { return bytes_written_.load(std::memory_order_relaxed); }
  brinmor::Duration Duration() const override;
  WallTime EndTime() const override;
  void ResetMetrics() override;
  WallTime StartTime() const override;

 private:
  void Count(std::atomic<uint64_t>& counter, uint64_t n);

  DoneConn* conn_;  // Wrapped(), as the done-aware connection it is
  // The counters are reset in place under time_mutex_, as counts and times are updated, so a read
  // or write that races a reset counts wholly before or wholly after it.
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<uint64_t> bytes_written_{0};
  WallTime start_time_{};
  WallTime end_time_{};
  mutable std::mutex time_mutex_;
};

using ConnPtr = std::shared_ptr<Conn>;

// NewConnWithStartTime with the current time.
ConnPtr NewConn(platform::net::ConnPtr conn);
// A metrics Conn over NewDoneConn(conn) whose start time is `start`, with keep-alive on and a
// keep-alive period of one hour (errors of both ignored).
ConnPtr NewConnWithStartTime(platform::net::ConnPtr conn, WallTime start);
// common::conn::NewConnWithCloser over NewConn(conn).
DoneConnPtr NewConnWithCloser(platform::net::ConnPtr conn, CloseHook hook);
// NewConnWithCloser with the logging close hook over a copy of logger.
DoneConnPtr NewConnWithLogger(platform::net::ConnPtr conn, platform::log::Logger logger);

namespace internal {
// The logging close hook: closes conn, logs a close error that is not benign at error level
// ("connectionCloseError"), the statistics of the metrics Conn under it at info level
// ("connectionStats"), and "connectionClosed" at trace level.
void LogAndClose(const platform::log::Logger& logger, DoneConn& conn);
CloseHook LoggingCloseHook(platform::log::Logger logger);
}  // namespace internal

}  // namespace brinmor::common::conn::metrics
