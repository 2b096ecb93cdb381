/*
 * Connects two in-memory ends through a pair of ring buffers, each carrying bytes one way: what
 * one end's Write puts in, the other's Read takes out. Both loop: they test the state, move what
 * they can, and otherwise park on a timer that the other end, a new deadline or a close cancels. A
 * wake-up carries no meaning of its own, so the state is tested again each time. Buffers and flags
 * have no lock and belong to the pipe's executor; Close may come from another thread and
 * dispatches its work there.
 */
#include "platform/net/pipe.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "platform/base/check.h"

namespace brinmor::platform::net {

namespace {

// One direction: a ring buffer with a waiting reader and a waiting writer. A timer serves as
// each side's wake-up: cancel() wakes the waiter, expiry is its deadline.
struct Half {
  Half(const asio::any_io_executor& ex, size_t capacity) : Buf(capacity), ReaderWait(ex), WriterWait(ex) {}

  size_t Space() const { return Buf.size() - Size; }

  // Copies what fits and returns that count, zero when full. The loop runs twice when the free
  // space wraps: with a capacity of 8, Head 6 and Size 1, three bytes go one to index 7 and two to
  // index 0, leaving Size 4.
  size_t Put(Bytes data) {
    size_t n = std::min(data.size(), Space());
    for (size_t done = 0; done < n;) {
      size_t tail = (Head + Size) % Buf.size();
      size_t chunk = std::min(n - done, Buf.size() - tail);
      std::memcpy(&Buf[tail], data.data() + done, chunk);
      Size += chunk;
      done += chunk;
    }
    return n;
  }

  size_t Take(MutableBytes out) {
    size_t n = std::min(out.size(), Size);
    for (size_t done = 0; done < n;) {
      size_t chunk = std::min(n - done, Buf.size() - Head);
      std::memcpy(out.data() + done, &Buf[Head], chunk);
      Head = (Head + chunk) % Buf.size();
      Size -= chunk;
      done += chunk;
    }
    return n;
  }

  std::vector<uint8_t> Buf;
  size_t Head = 0;
  size_t Size = 0;
  bool WriteClosed = false;  // the writer is done: the reader gets ErrEOF once empty
  bool ReadClosed = false;   // the reader is gone: the writer gets ErrBrokenPipe
  asio::steady_timer ReaderWait;
  asio::steady_timer WriterWait;
};

struct PipeState {
  PipeState(const asio::any_io_executor& ex, size_t capacity) : Executor(ex), Halves{{ex, capacity}, {ex, capacity}} {}
  asio::any_io_executor Executor;
  Half Halves[2];
};

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

class PipeConn final : public Conn, public std::enable_shared_from_this<PipeConn> {
 public:
  PipeConn(std::shared_ptr<PipeState> state, int side) : state_(std::move(state)), side_(side) {}
  // Dropping the last reference ends the pipe for the peer too. Shut is called directly because
  // shared_from_this, which Close uses, no longer works in a destructor.
  ~PipeConn() override { Shut(); }

  // Read copies into buf only once bytes are there, with no suspension after: it is safe
  // with a shared buffer as it stands.
  asio::awaitable<Result<size_t>> ReadWhenReady(MutableBytes buf) override { co_return co_await Read(buf); }

  asio::awaitable<Result<size_t>> Read(MutableBytes buf) override {
    auto cs = co_await asio::this_coro::cancellation_state;
    Half& in = In();
    for (;;) {
      if (closed_) co_return ErrClosed;
      // Buffered bytes come before the end of the stream, the deadline and cancellation, so what
      // the peer wrote before CloseWrite is still delivered, even past the deadline.
      if (in.Size > 0) {
        size_t n = in.Take(buf);
        in.WriterWait.cancel();
        co_return n;
      }
      if (in.WriteClosed) co_return ErrEOF;
      if (buf.empty()) co_return size_t{0};
      if (read_deadline_ && Clock::now() >= *read_deadline_) co_return ErrIOTimeout;
      if (Cancelled(cs)) co_return brinmor::ErrCanceled;
      in.ReaderWait.expires_at(read_deadline_.value_or(TimePoint::max()));
      co_await in.ReaderWait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<Status> Write(Bytes data) override {
    auto cs = co_await asio::this_coro::cancellation_state;
    Half& out = Out();
    size_t written = 0;
    for (;;) {
      if (closed_ || write_closed_) co_return ErrClosed;
      if (out.ReadClosed) co_return ErrBrokenPipe;
      if (written < data.size() && out.Space() > 0) {
        // These bytes stay readable if the write fails later, and the Status does not say how many
        // went in: with capacity 2, "abcdef" puts "ab" and may then time out.
        written += out.Put(data.subspan(written));
        out.ReaderWait.cancel();
      }
      if (written == data.size()) co_return Ok();
      if (write_deadline_ && Clock::now() >= *write_deadline_) co_return ErrIOTimeout;
      if (Cancelled(cs)) co_return brinmor::ErrCanceled;
      out.WriterWait.expires_at(write_deadline_.value_or(TimePoint::max()));
      co_await out.WriterWait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<Status> CloseWrite() override {
    if (closed_) co_return ErrClosed;
    write_closed_ = true;
    Out().WriteClosed = true;
    Out().ReaderWait.cancel();
    co_return Ok();
  }

  void Close() override {
    // Only the first call goes on. The flag is set at once, from whichever thread, while the
    // captured `self` keeps this end alive until Shut has run on the executor.
    if (closed_.exchange(true)) return;
    asio::dispatch(state_->Executor, [self = shared_from_this()] { self->Shut(); });
  }

  Addr LocalAddr() const override { return Addr{"pipe", "pipe"}; }
  Addr RemoteAddr() const override { return Addr{"pipe", "pipe"}; }

  void SetReadDeadline(std::optional<TimePoint> t) override {
    read_deadline_ = t;
    In().ReaderWait.cancel();  // a pending read looks at the new deadline
  }
  void SetWriteDeadline(std::optional<TimePoint> t) override {
    write_deadline_ = t;
    Out().WriterWait.cancel();
  }

  asio::any_io_executor Executor() const override { return state_->Executor; }

 private:
  Half& In() { return state_->Halves[side_]; }
  Half& Out() { return state_->Halves[1 - side_]; }

  // Ends both directions for the peer, and wakes every waiter so it sees why.
  void Shut() {
    // Both Close and the destructor lead here, so the second visit does nothing.
    if (shut_) return;
    shut_ = true;
    Half& in = In();
    Half& out = Out();
    out.WriteClosed = true;
    in.ReadClosed = true;
    in.Size = 0;
    for (Half* h : {&in, &out}) {
      h->ReaderWait.cancel();
      h->WriterWait.cancel();
    }
  }

  std::shared_ptr<PipeState> state_;
  const int side_;
  std::atomic<bool> closed_{false};
  bool shut_ = false;
  bool write_closed_ = false;
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(asio::any_io_executor executor, size_t capacity) {
  // With no capacity, a write of any bytes could never finish, and the ring's index arithmetic
  // would divide by zero.
  BRINMOR_CHECK(capacity > 0, "a pipe needs room for at least one byte");
  auto state = std::make_shared<PipeState>(executor, capacity);
  // Side 0 reads Halves[0] and writes Halves[1]; side 1 does the reverse.
  return {std::make_shared<PipeConn>(state, 0), std::make_shared<PipeConn>(state, 1)};
}

}  // namespace brinmor::platform::net
