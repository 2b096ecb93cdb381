#include "common/httpserver/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <string>

#include "platform/base/defer.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"

namespace brinmor::common::httpserver {

namespace http = platform::http;
namespace log = platform::log;
namespace net = platform::net;

namespace {

class PlainEventWriter final : public EventWriter {
 public:
  explicit PlainEventWriter(http::ResponseWriter& w) : w_(w), can_flush_(SupportsFlush(w)) {}

  asio::awaitable<Status> Flush() override {
    if (!can_flush_) {
      log::Default().Error().Msg("Response writer does not support flushing");
      co_return Ok();
    }
    co_return co_await w_.Flush();
  }

  asio::awaitable<Status> Write(net::Bytes data) override { co_return co_await w_.Write(data); }

 private:
  http::ResponseWriter& w_;
  bool can_flush_;
};

class StreamController final : public ResponseController {
 public:
  explicit StreamController(const http::Request& r) : r_(r) {}
  Status SetWriteDeadline(Duration timeout) override {
    http::StreamResponse(r_, timeout);
    return Ok();
  }
  Status ClearWriteDeadline() override {
    // A zero limit is none at all.
    http::StreamResponse(r_, Duration());
    return Ok();
  }

 private:
  const http::Request& r_;
};

}  // namespace

bool SupportsFlush(const http::ResponseWriter& w) { return dynamic_cast<const FlushUnsupported*>(&w) == nullptr; }

std::unique_ptr<EventWriter> NewEventWriter(http::ResponseWriter& w) { return std::make_unique<PlainEventWriter>(w); }

std::unique_ptr<ResponseController> NewResponseController(const http::Request& r) {
  return std::make_unique<StreamController>(r);
}

// The writer's fields. The answer's task and the automatic flush both run on Executor; Locked
// keeps one of them at a time in a push, which awaits the connection.
struct BufferedEventWriter::State {
  State(asio::any_io_executor executor, std::unique_ptr<EventWriter> underlying, std::unique_ptr<ResponseController> rc,
        size_t size, Duration max_delay, Duration write_timeout)
      : Executor(executor),
        Underlying(std::move(underlying)),
        Size(size),
        LockWake(executor, asio::steady_timer::time_point::max()),
        FlushTimer(executor, asio::steady_timer::time_point::max()),
        MaxDelay(max_delay),
        Rc(std::move(rc)),
        WriteTimeout(write_timeout) {
    Buf.reserve(Size);
  }

  asio::any_io_executor Executor;
  std::unique_ptr<EventWriter> Underlying;  // where pushed bytes go
  std::string Buf;                          // at most Size bytes waiting
  size_t Size;
  bool Locked = false;         // a Write, Flush, Close or the automatic flush is under way
  asio::steady_timer LockWake;  // never expires; cancelled to wake those waiting for the lock
  // The automatic flush waits on it; it is set to fire at FlushDue while one is pending.
  asio::steady_timer FlushTimer;
  bool FlushPending = false;
  asio::steady_timer::time_point FlushDue{};
  bool TimerStarted = false;
  bool Stopping = false;  // the automatic flush is to end
  Duration MaxDelay;
  bool Closed = false;
  std::unique_ptr<ResponseController> Rc;  // null: no deadlines
  Duration WriteTimeout;                   // zero: no deadline
  Error LastErr;                           // the first failed push, for good
};

namespace {

using State = BufferedEventWriter::State;

asio::awaitable<void> Lock(State& s) {
  while (s.Locked) {
    auto [ec] = co_await s.LockWake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  s.Locked = true;
}

void Unlock(State& s) {
  s.Locked = false;
  s.LockWake.cancel();
}

// Runs one push within the write deadline: data is handed to the underlying writer, and when
// flush is set the underlying writer is flushed too. The caller holds the lock.
asio::awaitable<Status> PushLocked(State& s, net::Bytes data, bool flush) {
  bool deadline = false;
  if (s.Rc && s.WriteTimeout > Duration()) {
    Status set = s.Rc->SetWriteDeadline(s.WriteTimeout);
    if (set)
      deadline = true;
    else
      log::Default().Debug().Err(set.error()).Msg("Failed to set write deadline");
  }
  Status pushed = Ok();
  if (!data.empty()) pushed = co_await s.Underlying->Write(data);
  // The server sends bytes it still holds (the head, a small first write) only now, so the
  // push to the client is part of the flush and of its deadline.
  if (pushed && flush) pushed = co_await s.Underlying->Flush();
  if (deadline) {
    Status cleared = s.Rc->ClearWriteDeadline();
    if (!cleared) {
      if (!pushed)
        log::Default().Debug().Err(pushed.error()).AnErr("clearErr", cleared.error())
            .Msg("Flush failed and unable to clear write deadline - connection likely dead");
      else
        log::Default().Debug().Err(cleared.error()).Msg("Failed to clear write deadline");
    }
  }
  if (!pushed) s.LastErr = pushed.error();
  co_return pushed;
}

// Pushes the buffer to the client; the caller holds the lock. After a failure every flush fails
// again with the first failure.
asio::awaitable<Status> FlushLocked(State& s) {
  s.FlushPending = false;
  if (s.LastErr) co_return s.LastErr;
  Status flushed = co_await PushLocked(s, net::AsBytes(s.Buf), true);
  s.Buf.clear();
  co_return flushed;
}

// The automatic flush: waits for the due time of a pending flush and pushes the buffer.
asio::awaitable<void> AutoFlush(std::shared_ptr<State> s) {
  for (;;) {
    auto [ec] = co_await s->FlushTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s->Stopping) co_return;
    if (ec) continue;  // moved to an earlier due time
    if (!s->FlushPending) {
      s->FlushTimer.expires_at(asio::steady_timer::time_point::max());
      continue;
    }
    if (asio::steady_timer::clock_type::now() < s->FlushDue) {
      s->FlushTimer.expires_at(s->FlushDue);
      continue;
    }
    co_await Lock(*s);
    if (s->Stopping || s->Closed) {
      Unlock(*s);
      co_return;
    }
    if (s->FlushPending) {
      Status flushed = co_await FlushLocked(*s);
      if (!flushed) log::Default().Error().Err(flushed.error()).Msg("Auto-flush failed, connection may be dead");
    }
    Unlock(*s);
    s->FlushTimer.expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace

BufferedEventWriter::BufferedEventWriter(asio::any_io_executor executor, std::shared_ptr<State> state)
    : state_(std::move(state)), tasks_(std::move(executor)) {}

BufferedEventWriter::~BufferedEventWriter() {
  // Without Close: the automatic flush ends without touching the answer again.
  state_->Closed = true;
  state_->Stopping = true;
  state_->FlushTimer.cancel();
  state_->LockWake.cancel();
}

asio::awaitable<Result<size_t>> BufferedEventWriter::Write(net::Bytes data) {
  std::shared_ptr<State> s = state_;
  co_await Lock(*s);
  Defer unlock([&s] { Unlock(*s); });
  if (s->Closed) co_return Error("writer closed");
  if (s->LastErr) co_return Errorf("writer failed: %w", s->LastErr);
  size_t accepted = 0;
  // As a buffered writer: what does not fit pushes the buffer first; a write larger than an
  // empty buffer goes straight through. Both are bounded by the write deadline as a flush is.
  while (!data.empty()) {
    if (s->Buf.empty() && data.size() >= s->Size) {
      Status wrote = co_await PushLocked(*s, data, false);
      if (!wrote) co_return wrote.error();
      accepted += data.size();
      break;
    }
    size_t n = std::min(s->Size - s->Buf.size(), data.size());
    s->Buf.append(net::AsText(data.first(n)));
    accepted += n;
    data = data.subspan(n);
    if (!data.empty()) {
      Status wrote = co_await PushLocked(*s, net::AsBytes(s->Buf), false);
      s->Buf.clear();
      if (!wrote) co_return wrote.error();
    }
  }
  if (s->Size - s->Buf.size() < s->Size / 10) {
    Status flushed = co_await FlushLocked(*s);
    if (!flushed) co_return Errorf("flush failed: %w", flushed.error());
  } else if (!s->FlushPending && !s->Buf.empty()) {
    s->FlushPending = true;
    s->FlushDue = asio::steady_timer::clock_type::now() + s->MaxDelay.Chrono();
    if (!s->TimerStarted) {
      s->TimerStarted = true;
      s->FlushTimer.expires_at(s->FlushDue);
      tasks_.Spawn(AutoFlush(s));
    } else if (s->FlushTimer.expiry() > s->FlushDue) {
      s->FlushTimer.expires_at(s->FlushDue);
    }
  }
  co_return accepted;
}

asio::awaitable<void> BufferedEventWriter::Flush() {
  std::shared_ptr<State> s = state_;
  co_await Lock(*s);
  Status flushed = co_await FlushLocked(*s);
  Unlock(*s);
  if (!flushed) log::Default().Error().Err(flushed.error()).Msg("Failed to flush SSE buffer");
}

Error BufferedEventWriter::Err() const { return state_->LastErr; }

asio::awaitable<Status> BufferedEventWriter::Close() {
  std::shared_ptr<State> s = state_;
  co_await Lock(*s);
  if (s->Closed) {
    Unlock(*s);
    co_return Ok();
  }
  s->Closed = true;
  Status flushed = co_await FlushLocked(*s);
  (void)flushed;
  s->Stopping = true;
  s->FlushTimer.cancel();
  Unlock(*s);
  bool ended = co_await tasks_.Stop(5 * Second);
  (void)ended;
  co_return Ok();
}

size_t BufferedEventWriter::BufferSize() const { return state_->Size; }
Duration BufferedEventWriter::MaxDelay() const { return state_->MaxDelay; }
Duration BufferedEventWriter::WriteTimeout() const { return state_->WriteTimeout; }

std::unique_ptr<BufferedEventWriter> NewBufferedEventWriterWithDeadline(asio::any_io_executor executor,
                                                                        std::unique_ptr<EventWriter> underlying,
                                                                        std::unique_ptr<ResponseController> rc,
                                                                        int buffer_size, Duration max_delay,
                                                                        Duration write_timeout) {
  size_t size = buffer_size < 1 ? BufferedEventWriter::kDefaultBufferSize : static_cast<size_t>(buffer_size);
  if (max_delay < Nanosecond) max_delay = BufferedEventWriter::kDefaultMaxDelay;
  if (write_timeout.IsZero())
    write_timeout = BufferedEventWriter::kDefaultWriteTimeout;
  else if (write_timeout < Duration())
    write_timeout = Duration();
  auto state = std::make_shared<State>(executor, std::move(underlying), std::move(rc), size, max_delay, write_timeout);
  return std::unique_ptr<BufferedEventWriter>(new BufferedEventWriter(executor, std::move(state)));
}

void SetHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
}

}  // namespace brinmor::common::httpserver
