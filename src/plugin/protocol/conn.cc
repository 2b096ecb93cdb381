/*
 * Turns a stream of frames into a byte connection with deadlines, half-close and an ordered
 * shutdown. Two coroutines run per connection: ReceiveLoop parks one data chunk in `offered` until
 * ReadOn takes it, and WriteLoop sends the one frame HandOver left in `handoff`. Both sides share
 * State and signal by changing a field first and then cancelling the timer the other side sleeps
 * on. Close raises a flag and spawns CloseWork, which wakes all waiters, gives the write loop time
 * to finish and then runs the Terminate hook. Dial sends the header before the loops start and
 * supplies the hooks that end the call.
 */
#include "plugin/protocol/conn.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "platform/base/check.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"

namespace brinmor::plugin::protocol {

namespace net = platform::net;

namespace {

// How long Close waits for the write loop to send the close frame.
constexpr Duration kCloseFrameWait = Second;
// How long Dial's Terminate lets the plug-in take to end the call before cancelling it.
constexpr Duration kCallEndWait = 10 * Second;

bool Passed(const std::optional<TimePoint>& deadline) { return deadline && Clock::now() >= *deadline; }

// The timer waits below ignore their error code, so a cancelled coroutine is told apart from an
// ordinary wake-up by polling this state.
bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

OpError::OpError(std::string op, net::Addr peer, Error cause)
    : op_(std::move(op)), peer_(std::move(peer)), cause_(std::move(cause)) {}

// An empty part is left out together with its space, so a connection without a header gives "read:
// stream broke".
std::string OpError::Message() const {
  std::string text = op_;
  if (!peer_.Network.empty()) text += " " + peer_.Network;
  if (!peer_.Address.empty()) text += " " + peer_.Address;
  return text + ": " + cause_.Message();
}

Error NewOpError(std::string op, net::Addr peer, Error cause) {
  // Copied before cause is moved into the OpError, since it is needed twice: inside the detail and
  // in the list beside it.
  Error kept = cause;
  return Error::FromDetail(std::make_shared<const OpError>(std::move(op), std::move(peer), std::move(cause)),
                           {std::move(kept)});
}

// Everything of one connection; the loops and Close's work share it, so it outlives the handle
// until they end. Every member but `closed` and `close_started` is touched on the executor only.
// Waiting parties park on a timer of their own: cancelling it wakes them to look again, and its
// expiry is their deadline.
struct Conn::State {
  State(asio::any_io_executor ex, std::shared_ptr<FrameStream> s, std::optional<ConnOpen> header, Hooks h)
      : executor(ex),
        stream(std::move(s)),
        open(std::move(header)),
        hooks(std::move(h)),
        reader_wake(ex),
        receive_wake(ex),
        writer_wake(ex),
        write_loop_wake(ex),
        tasks(ex) {
    if (open) {
      local = net::Addr{open->local_network(), open->local_addr()};
      remote = net::Addr{open->remote_network(), open->remote_addr()};
    }
  }

  // The first end wins: once a close-write frame has recorded ErrEOF, a later stream failure does
  // not turn the reader's end of file into an error.
  void EndRead(Error err) {
    if (recv_done) return;
    recv_err = std::move(err);
    recv_done = true;
    reader_wake.cancel();
  }

  void MarkPeerClosed() {
    if (peer_closed.IsSet()) return;
    peer_closed.Set();
    writer_wake.cancel();
  }

  // Wakes but decides nothing: each waiter looks at the fields again and sleeps on if none has
  // changed, so the change must come before this call.
  void WakeAll() {
    reader_wake.cancel();
    receive_wake.cancel();
    writer_wake.cancel();
    write_loop_wake.cancel();
  }

  Error ClosedPipe() const { return NewOpError("write", remote, ErrClosedPipe); }

  asio::any_io_executor executor;
  std::shared_ptr<FrameStream> stream;
  std::optional<ConnOpen> open;
  net::Addr local;
  net::Addr remote;
  Hooks hooks;

  // Reading.
  bool reading = false;
  std::string pending;  // what the last chunk taken still holds past pending_at
  size_t pending_at = 0;
  std::optional<std::string> offered;  // the chunk the receive loop waits to hand to a reader
  bool recv_done = false;
  Error recv_err;
  std::optional<TimePoint> read_deadline;
  asio::steady_timer reader_wake;
  asio::steady_timer receive_wake;

  // Writing.
  bool writing = false;
  // Set only after the write loop took the close-write frame, so a CloseWrite that timed out can
  // be tried again.
  bool write_shut = false;
  std::optional<ConnFrame> handoff;  // the frame a writer waits for the write loop to take
  bool writer_done = false;
  // Holds the reason once writer_done is true; each way out of WriteLoop sets it first.
  Error write_err;
  std::optional<TimePoint> write_deadline;
  asio::steady_timer writer_wake;
  asio::steady_timer write_loop_wake;

  // Picks the one Close call that does the work, while `closed` is the flag the loops and
  // operations look at.
  std::atomic<bool> close_started{false};
  std::atomic<bool> closed{false};
  Event writer_done_event;
  Event peer_closed;
  Event done;
  Event ended;

  TaskGroup tasks;
};

namespace {

using State = Conn::State;

// With "abcdefg" pending and 3-byte buffers, pending_at goes 3, 6, 7, and at 7 the chunk is let
// go. An empty chunk gives 0 and is let go at once.
size_t TakePending(State& s, net::MutableBytes buf) {
  size_t n = std::min(buf.size(), s.pending.size() - s.pending_at);
  if (n > 0) std::memcpy(buf.data(), s.pending.data() + s.pending_at, n);
  s.pending_at += n;
  if (s.pending_at == s.pending.size()) {
    std::string().swap(s.pending);  // an idle connection holds no buffer
    s.pending_at = 0;
  }
  return n;
}

asio::awaitable<Result<size_t>> ReadOn(std::shared_ptr<State> s, net::MutableBytes buf) {
  BRINMOR_CHECK(!s->reading, "plug-in conn: one read at a time");
  s->reading = true;
  // Runs on every way out, so a failed or cancelled read does not block the next one. The
  // reference is to this coroutine's own parameter, which outlives its locals.
  Defer not_reading([&s] { s->reading = false; });
  auto cs = co_await asio::this_coro::cancellation_state;
  if (s->closed) co_return net::ErrClosed;
  if (s->pending_at < s->pending.size()) co_return TakePending(*s, buf);
  // On entry a passed deadline wins even over a chunk already offered or an ended read side; only
  // pending bytes come before it.
  if (Passed(s->read_deadline)) co_return net::ErrIOTimeout;
  for (;;) {
    if (s->closed) co_return net::ErrClosed;
    if (s->offered) {
      s->pending = std::move(*s->offered);
      s->pending_at = 0;
      s->offered.reset();
      // Lets the receive loop go on to its next frame now that the slot is empty.
      s->receive_wake.cancel();
      co_return TakePending(*s, buf);
    }
    // The receive loop fetches no further frame while a chunk is offered, so a reader meets the
    // end only after the data that came before it.
    if (s->recv_done) co_return s->recv_err;
    if (Passed(s->read_deadline)) co_return net::ErrIOTimeout;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    // Without a deadline the expiry is the clock's far end, so only a cancel ends the wait.
    // Nothing suspends between the checks above and the wait, so no wake-up on the executor is
    // missed.
    s->reader_wake.expires_at(s->read_deadline.value_or(TimePoint::max()));
    co_await s->reader_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Hands one frame to the write loop and waits until it took it.
asio::awaitable<Status> HandOver(std::shared_ptr<State> s, ConnFrame frame) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (s->closed) co_return net::ErrClosed;
  if (s->peer_closed.IsSet()) co_return s->ClosedPipe();
  if (Passed(s->write_deadline)) co_return net::ErrIOTimeout;
  // A write loop that has already stopped is not checked for above; the loop below then finds
  // writer_done and takes the frame back.
  s->handoff = std::move(frame);
  s->write_loop_wake.cancel();
  for (;;) {
    // Looked at before any failure, because a frame that was taken will be sent even if the
    // deadline passed meanwhile. An empty slot means this very frame only because there is one
    // writer at a time.
    if (!s->handoff) co_return Ok();
    Error failed;
    if (s->peer_closed.IsSet()) {
      failed = s->ClosedPipe();
    } else if (s->writer_done) {
      failed = s->write_err;
    } else if (s->closed) {
      failed = net::ErrClosed;
    } else if (Passed(s->write_deadline)) {
      failed = net::ErrIOTimeout;
    } else if (Cancelled(cs)) {
      failed = brinmor::ErrCanceled;
    }
    if (failed) {
      s->handoff.reset();  // not taken: it is not sent
      co_return failed;
    }
    s->writer_wake.expires_at(s->write_deadline.value_or(TimePoint::max()));
    co_await s->writer_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Status> WriteOn(std::shared_ptr<State> s, net::Bytes data) {
  BRINMOR_CHECK(!s->writing, "plug-in conn: one write at a time");
  s->writing = true;
  Defer not_writing([&s] { s->writing = false; });
  // Comes before HandOver's look at `closed`, so a write after both a half-close and Close still
  // reports the closed pipe.
  if (s->write_shut) co_return s->ClosedPipe();
  // For 70000 bytes, `at` goes 0, 32768, 65536 and the frames hold 32768, 32768 and 4464 bytes. An
  // empty write skips the loop.
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min(kMaxDataFrame, data.size() - at);
    ConnFrame frame;
    frame.set_data(data.data() + at, n);  // a copy of its own: the caller may reuse its bytes
    Status handed = co_await HandOver(s, std::move(frame));
    // Earlier frames of the same write may already be out; the Status does not tell how many.
    if (!handed) co_return handed;
    at += n;
  }
  co_return Ok();
}

asio::awaitable<Status> CloseWriteOn(std::shared_ptr<State> s) {
  // Shares the flag with Write because both use the single handoff slot.
  BRINMOR_CHECK(!s->writing, "plug-in conn: one write at a time");
  s->writing = true;
  Defer not_writing([&s] { s->writing = false; });
  if (s->write_shut) co_return Ok();
  ConnFrame frame;
  frame.set_close_write(true);
  Status handed = co_await HandOver(s, std::move(frame));
  if (!handed) co_return handed;
  s->write_shut = true;
  co_return Ok();
}

asio::awaitable<void> ReceiveLoop(std::shared_ptr<State> s) {
  auto cs = co_await asio::this_coro::cancellation_state;
  bool dropping = false;  // after Close or the peer's close frame, data goes nowhere
  for (;;) {
    Result<ConnFrame> received = co_await s->stream->Recv();
    if (!received) {
      Error err = received.error();
      // A clean end, also a wrapped one, reaches the reader as it is; any other failure is wrapped
      // with the peer's name.
      if (!err.Is(net::ErrEOF)) err = NewOpError("read", s->remote, err);
      s->EndRead(std::move(err));
      s->MarkPeerClosed();
      break;
    }
    ConnFrame& frame = *received;
    switch (frame.kind_case()) {
      case ConnFrame::kData:
        // Leaves the switch only. The loop keeps receiving after Close so that it notices the
        // stream's end and can set `ended`, which Dial's Terminate waits for.
        if (dropping) break;
        if (s->closed) {
          dropping = true;
          break;
        }
        s->offered = std::move(*frame.mutable_data());
        s->reader_wake.cancel();
        while (s->offered) {
          if (s->closed || Cancelled(cs)) {
            s->offered.reset();
            dropping = true;
            break;
          }
          s->receive_wake.expires_at(TimePoint::max());
          co_await s->receive_wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        break;
      case ConnFrame::kCloseWrite:
        s->EndRead(net::ErrEOF);
        break;
      case ConnFrame::kClose:
        s->EndRead(net::ErrEOF);
        s->MarkPeerClosed();
        dropping = true;
        break;
      default:  // an open frame, or none set
        break;
    }
  }
  s->ended.Set();
}

asio::awaitable<void> WriteLoop(std::shared_ptr<State> s) {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Looked at before handoff, so a frame still waiting when Close comes is not sent and its
    // writer gets ErrClosed.
    if (s->closed) {
      ConnFrame close;
      close.set_close("");
      (void)co_await s->stream->Send(std::move(close));
      // Runs whatever the send above returned, but not when the loop ended through an earlier
      // failed send or a cancellation.
      if (s->hooks.CloseSend) s->hooks.CloseSend();
      s->write_err = net::ErrClosed;
      break;
    }
    if (s->handoff) {
      ConnFrame frame = std::move(*s->handoff);
      // The slot is emptied before the send, so the writer returns while its frame is still on the
      // way. A failure of that send therefore shows up in a later write.
      s->handoff.reset();
      s->writer_wake.cancel();
      Status sent = co_await s->stream->Send(std::move(frame));
      if (!sent) {
        s->write_err = NewOpError("write", s->remote, sent.error());
        break;
      }
      continue;
    }
    if (Cancelled(cs)) {
      s->write_err = net::ErrClosed;
      break;
    }
    s->write_loop_wake.expires_at(TimePoint::max());
    co_await s->write_loop_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s->writer_done = true;
  s->writer_done_event.Set();
  s->writer_wake.cancel();
}

asio::awaitable<void> CloseWork(std::shared_ptr<State> s) {
  // Done here and not in Close, because the timers may be touched on the executor only.
  s->WakeAll();
  auto [wait_ctx, stop_wait] = WithTimeout(Background(), kCloseFrameWait);
  (void)co_await s->writer_done_event.Wait(wait_ctx);
  stop_wait();
  // Also runs when the wait timed out and the write loop still hangs in a send.
  if (s->hooks.Terminate) s->hooks.Terminate();
  s->done.Set();
}

std::shared_ptr<State> Start(asio::any_io_executor executor, std::shared_ptr<FrameStream> stream,
                             std::optional<ConnOpen> open, Hooks hooks) {
  auto s = std::make_shared<State>(std::move(executor), std::move(stream), std::move(open), std::move(hooks));
  s->tasks.Spawn(ReceiveLoop(s));
  s->tasks.Spawn(WriteLoop(s));
  return s;
}

// Dial's Terminate: the call is cancelled once the receive loop has ended, or after kCallEndWait.
struct DialLink {
  // Weak because State owns the hooks, the Terminate hook owns this link, and a strong pointer
  // back would keep all of them alive for good.
  std::weak_ptr<State> state;
  CancelFunc cancel_call;
};

asio::awaitable<void> CancelWhenEnded(asio::awaitable<Status> ended, CancelFunc stop_wait, CancelFunc cancel_call) {
  (void)co_await std::move(ended);
  stop_wait();
  cancel_call();
}

void Terminate(const std::shared_ptr<DialLink>& link) {
  auto s = link->state.lock();
  if (!s) {
    link->cancel_call();
    return;
  }
  auto [wait_ctx, stop_wait] = WithTimeout(Background(), kCallEndWait);
  auto ended = s->ended.Wait(wait_ctx);
  // Spawned because the hook cannot wait itself. Done() is therefore set while the call may still
  // be open.
  s->tasks.Spawn(CancelWhenEnded(std::move(ended), std::move(stop_wait), link->cancel_call));
}

asio::awaitable<Result<ConnPtr>> DialOver(asio::awaitable<Result<std::shared_ptr<ClientFrameStream>>> opening,
                                          CancelFunc cancel_call, ConnOpen open) {
  Result<std::shared_ptr<ClientFrameStream>> opened = co_await std::move(opening);
  if (!opened) {
    // No connection exists yet to run the Terminate hook, so each failure here must cancel the
    // call itself.
    cancel_call();
    co_return Errorf("open plugin conn stream: %w", opened.error());
  }
  std::shared_ptr<ClientFrameStream> stream = std::move(*opened);
  ConnFrame header;
  *header.mutable_open() = open;
  // Sent before the loops start, so no other frame can get ahead of the header.
  Status sent = co_await stream->Send(std::move(header));
  if (!sent) {
    cancel_call();
    co_return Errorf("send plugin conn header: %w", sent.error());
  }
  auto link = std::make_shared<DialLink>();
  link->cancel_call = std::move(cancel_call);
  Hooks hooks;
  hooks.CloseSend = [stream] { stream->CloseSend(); };
  hooks.Terminate = [link] { Terminate(link); };
  auto s = Start(co_await asio::this_coro::executor, stream, std::move(open), std::move(hooks));
  // Early enough, since the hooks run only after Close, and nobody holds the Conn before the next
  // line.
  link->state = s;
  co_return std::make_shared<Conn>(std::move(s));
}

}  // namespace

Conn::Conn(std::shared_ptr<State> state) : state_(std::move(state)) {}

Conn::~Conn() { Close(); }

const std::optional<ConnOpen>& Conn::Open() const { return state_->open; }
const Event& Conn::Done() const { return state_->done; }
const Event& Conn::PeerClosed() const { return state_->peer_closed; }
const Event& Conn::Ended() const { return state_->ended; }

// The coroutine holds its own reference to the State, but only a view of buf, whose memory must
// last until the read ends.
asio::awaitable<Result<size_t>> Conn::Read(net::MutableBytes buf) { return ReadOn(state_, buf); }
asio::awaitable<Status> Conn::Write(net::Bytes data) { return WriteOn(state_, data); }
asio::awaitable<Status> Conn::CloseWrite() { return CloseWriteOn(state_); }

void Conn::Close() {
  if (state_->close_started.exchange(true)) return;
  // Set at once, so operations that start after Close fail without waiting for CloseWork to run.
  state_->closed = true;
  state_->tasks.Spawn(CloseWork(state_));
}

net::Addr Conn::LocalAddr() const { return state_->local; }
net::Addr Conn::RemoteAddr() const { return state_->remote; }

void Conn::SetReadDeadline(std::optional<TimePoint> t) {
  state_->read_deadline = t;
  state_->reader_wake.cancel();  // a waiting read looks at the new deadline
}

void Conn::SetWriteDeadline(std::optional<TimePoint> t) {
  state_->write_deadline = t;
  state_->writer_wake.cancel();
}

asio::any_io_executor Conn::Executor() const { return state_->executor; }

ConnPtr New(asio::any_io_executor executor, std::shared_ptr<FrameStream> stream, std::optional<ConnOpen> open,
            Hooks hooks) {
  return std::make_shared<Conn>(Start(std::move(executor), std::move(stream), std::move(open), std::move(hooks)));
}

asio::awaitable<Result<ConnPtr>> Dial(Context ctx, TunnelPluginClient& client, ConnOpen open) {
  // This is no coroutine: the context and the ServeConn awaitable are made during the call itself,
  // and DialOver then owns what it needs by value.
  auto [call_ctx, cancel_call] = WithCancel(std::move(ctx));
  return DialOver(client.ServeConn(call_ctx), std::move(cancel_call), std::move(open));
}

}  // namespace brinmor::plugin::protocol
