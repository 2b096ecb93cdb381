/*
 * Counts the bytes and times of a connection by forwarding each read or write to the done-aware
 * connection underneath and recording the result when it returns. Reads, writes and bulk copies
 * meet in one counting step that updates a count and the times under a single mutex. Closing goes
 * straight down and records nothing. The factories stack the layers from the bottom up:
 * done-aware, metrics, done-aware, closer. The logging hook runs from the top of that stack,
 * closes what lies under it first and then reports the statistics.
 */
#include "common/conn/metrics_conn.h"

#include <utility>

#include "platform/net/tcp.h"

namespace brinmor::common::conn::metrics {

namespace log = platform::log;

namespace {
constexpr brinmor::Duration kKeepAlivePeriod = 3600 * Second;
}  // namespace

// Ownership stays with the base class, and conn_ is a plain pointer to the same object. The base
// must get a copy of conn: moving it there would leave conn.get() null for the next initializer.
Conn::Conn(DoneConnPtr conn, WallTime start) : WrappedConn(conn), conn_(conn.get()), start_time_(start) {}

// A call with n = 0 still moves the end time. When the start is unset, both times take the same
// `now`, so the duration after a first read or write is exactly zero.
void Conn::Count(std::atomic<uint64_t>& counter, uint64_t n) {
  std::lock_guard lock(time_mutex_);
  counter.fetch_add(n, std::memory_order_relaxed);
  WallTime now = std::chrono::system_clock::now();
  if (start_time_ == WallTime{}) start_time_ = now;
  end_time_ = now;
}

// Unlike a read that returns nothing, a side with 0 bytes is skipped entirely and leaves the times
// alone.
void Conn::Forwarded(size_t read, size_t written) {
  if (read > 0) Count(bytes_read_, read);
  if (written > 0) Count(bytes_written_, written);
}

asio::awaitable<Result<size_t>> Conn::Read(platform::net::MutableBytes buf) {
  Result<size_t> n = co_await conn_->Read(buf);
  // Counted after the wait, so with no start time set, a first read that waits five seconds sets
  // the start to the end of that wait.
  Count(bytes_read_, n.has_value() ? *n : 0);
  co_return n;
}

asio::awaitable<Result<size_t>> Conn::ReadWhenReady(platform::net::MutableBytes buf) {
  Result<size_t> n = co_await conn_->ReadWhenReady(buf);
  Count(bytes_read_, n.has_value() ? *n : 0);
  co_return n;
}

asio::awaitable<Status> Conn::Write(platform::net::Bytes data) {
  const size_t size = data.size();
  Status st = co_await conn_->Write(data);
  Count(bytes_written_, st.has_value() ? size : 0);
  co_return st;
}

asio::awaitable<Status> Conn::WriteBuffers(std::span<const platform::net::Bytes> buffers) {
  size_t size = 0;
  for (platform::net::Bytes b : buffers) size += b.size();
  Status st = co_await conn_->WriteBuffers(buffers);
  Count(bytes_written_, st.has_value() ? size : 0);
  co_return st;
}

Result<platform::net::ConnPtr> Conn::MoveTo(const asio::any_io_executor& target) {
  // A failed move returns here, before any count or time has been touched.
  BRINMOR_TRY_ASSIGN(DoneConnPtr inner, MoveDone(*conn_, target));
  // The constructor is used directly because inner is done-aware already; the factories would add
  // another layer and set keep-alive again. The zero start time is replaced below.
  auto moved = std::make_shared<Conn>(std::move(inner), WallTime{});
  // Only this object's mutex is needed, since nobody else can reach `moved` yet.
  std::lock_guard lock(time_mutex_);
  moved->bytes_read_.store(bytes_read_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  moved->bytes_written_.store(bytes_written_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  moved->start_time_ = start_time_;
  moved->end_time_ = end_time_;
  return moved;
}

Status Conn::CloseConn() { return conn_->CloseConn(); }

const Context& Conn::Done() const { return conn_->Done(); }

Status Conn::SetKeepAlive(bool on) {
  // The search starts below conn_, which is itself a wrapper and not the TCP connection.
  auto* tcp = platform::net::TopLayer<platform::net::TcpConn>(conn_->Wrapped());
  if (tcp == nullptr) return Ok();
  return tcp->SetKeepAlive(on);
}

Status Conn::SetKeepAlivePeriod(brinmor::Duration period) {
  auto* tcp = platform::net::TopLayer<platform::net::TcpConn>(conn_->Wrapped());
  if (tcp == nullptr) return Ok();
  return tcp->SetKeepAlivePeriod(period);
}

brinmor::Duration Conn::Duration() const {
  std::lock_guard lock(time_mutex_);
  // With a start time given and nothing read or written yet, the subtraction would come out
  // negative: a start one hour after the zero time point would give minus one hour.
  if (end_time_ == WallTime{}) return brinmor::Duration();
  return brinmor::Duration(end_time_ - start_time_);
}

WallTime Conn::EndTime() const {
  std::lock_guard lock(time_mutex_);
  return end_time_;
}

WallTime Conn::StartTime() const {
  std::lock_guard lock(time_mutex_);
  return start_time_;
}

void Conn::ResetMetrics() {
  std::lock_guard lock(time_mutex_);
  bytes_read_.store(0, std::memory_order_relaxed);
  bytes_written_.store(0, std::memory_order_relaxed);
  start_time_ = WallTime{};
  end_time_ = WallTime{};
}

ConnPtr NewConnWithStartTime(platform::net::ConnPtr conn, WallTime start) {
  auto c = std::make_shared<Conn>(NewDoneConn(std::move(conn)), start);
  (void)c->SetKeepAlive(true);
  (void)c->SetKeepAlivePeriod(kKeepAlivePeriod);
  return c;
}

ConnPtr NewConn(platform::net::ConnPtr conn) { return NewConnWithStartTime(std::move(conn), std::chrono::system_clock::now()); }

DoneConnPtr NewConnWithCloser(platform::net::ConnPtr conn, CloseHook hook) {
  // The metrics layer goes under the closer, so the hook can still find it and read its counts.
  return common::conn::NewConnWithCloser(NewConn(std::move(conn)), std::move(hook));
}

DoneConnPtr NewConnWithLogger(platform::net::ConnPtr conn, log::Logger logger) {
  // Fully qualified because argument-dependent lookup through CloseHook would also find the
  // function of the same name in common::conn and make the call ambiguous.
  return common::conn::metrics::NewConnWithCloser(std::move(conn), internal::LoggingCloseHook(std::move(logger)));
}

namespace internal {

void LogAndClose(const log::Logger& logger, DoneConn& conn) {
  // An error is logged and not returned, so the statistics below follow a failed close too.
  if (Status st = conn.CloseConn(); !st && !IsBenignConnCloseError(st.error()))
    logger.Error().Err(st.error()).Msg("connectionCloseError");
  // Without a metrics layer under conn the statistics are left out. The layer is read after the
  // close, which does not change its counts or times.
  if (const Conn* m = platform::net::FindLayer<Conn>(conn)) {
    logger.Info()
        .Str("localAddr", m->LocalAddr().String())
        .Str("remoteAddr", m->RemoteAddr().String())
        .Uint("bytesRead", m->BytesRead())
        .Uint("bytesWritten", m->BytesWritten())
        .Time("startTime", m->StartTime())
        .Time("endTime", m->EndTime())
        .Dur("duration", m->Duration())
        .Msg("connectionStats");
  }
  logger.Trace().Msg("connectionClosed");
}

CloseHook LoggingCloseHook(log::Logger logger) {
  // The hook owns its logger, so it can run long after the caller's logger is gone.
  return [logger = std::move(logger)](DoneConn& conn) { LogAndClose(logger, conn); };
}

}  // namespace internal

}  // namespace brinmor::common::conn::metrics
