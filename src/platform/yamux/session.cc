#include "platform/yamux/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/base/check.h"
#include "platform/base/fifo.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/log/repeat_limiter.h"
#include "platform/net/copy.h"
#include "platform/yamux/frame.h"
#include "platform/yamux/wake.h"

namespace brinmor::platform::yamux {

namespace {

// One write of the connection carries up to this much payload, in at most this many frames:
// headers and payloads go out as one gathered write, payloads straight from the writers' buffers.
constexpr size_t kMaxBatch = 256 * 1024;
constexpr size_t kMaxFrames = 256;
// Room for frames that a new session starts with: an idle session holds little, and a busy one
// doubles its room (between batches) whenever a batch filled it, up to kMaxFrames.
constexpr size_t kFirstFrames = 16;
// A data frame carries at most this much, so that busy streams take turns within a batch.
constexpr uint32_t kMaxFrame = 64 * 1024;
// Received bytes wait for their reader in chunks of a session-wide pool; an idle stream holds none.
constexpr size_t kChunkBytes = 16 * 1024 - 2 * sizeof(void*);
constexpr size_t kMaxFreeChunks = 64;
// Answers to the peer's pings, and resets of refused streams, waiting to be written.
constexpr size_t kMaxPendingControl = 4096;

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Chunk {
  Chunk* Next = nullptr;
  uint32_t Begin = 0;
  uint32_t End = 0;
  uint8_t data[kChunkBytes];
};

Error ShutdownError(const Error& cause) {
  if (!cause) return Error::Wrap("session shutdown", {Error(ErrSessionShutdown), Error(net::ErrClosed)});
  return Error::Wrap("session shutdown: " + cause.Message(), {Error(ErrSessionShutdown), Error(net::ErrClosed), cause});
}

}  // namespace

struct StreamCore;

struct Link {
  StreamCore* Prev = nullptr;
  StreamCore* Next = nullptr;
  bool Linked = false;
};

// An intrusive list of streams: linking and unlinking never allocate.
class StreamList {
 public:
  explicit StreamList(Link StreamCore::*link) : link_(link) {}
  bool Empty() const { return head_ == nullptr; }
  StreamCore* Front() const { return head_; }
  void PushBack(StreamCore* s);
  void Remove(StreamCore* s);
  StreamCore* PopFront() {
    StreamCore* s = head_;
    if (s) Remove(s);
    return s;
  }

 private:
  Link StreamCore::*link_;
  StreamCore* head_ = nullptr;
  StreamCore* tail_ = nullptr;
};

// The state of one stream, owned by the session's table while the stream is open and by the
// user's handle. Touched only on the session's executor.
struct StreamCore {
  StreamCore(uint32_t stream_id, bool ours, const asio::any_io_executor& ex, WakeQueue& wakes)
      : Id(stream_id), Outbound(ours), ReadWait(ex), Reader(wakes), WriteWait(ex), Writer(wakes) {}
  // Chunks still held when the session has gone go back to the heap.
  ~StreamCore() {
    while (Head) {
      Chunk* next = Head->Next;
      delete Head;
      Head = next;
    }
  }
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  const uint32_t Id;
  const bool Outbound;
  bool Acked = false;        // outbound: the peer acknowledged it
  bool UserClosed = false;  // Close was called: input is no longer wanted
  bool WriteShut = false;   // CloseWrite or Close: no more writes
  bool FinQueued = false;
  bool FinSent = false;
  bool RemoteFin = false;
  bool Reset = false;  // reset by either side
  bool RstQueued = false;
  bool InTable = true;
  bool InBatch = false;  // part of the batch being written: `pending` is still in use

  // Receiving. `held` counts bytes received and not yet returned by Read, in the chunks or
  // already copied into the waiting reader's buffer.
  uint32_t RecvWindow = kInitialWindow;
  size_t Held = 0;
  Chunk* Head = nullptr;
  Chunk* Tail = nullptr;
  net::MutableBytes Target;  // empty while a reader waits for input without a buffer
  size_t TargetGot = 0;
  bool ReaderWaiting = false;
  std::optional<TimePoint> ReadDeadline;
  // A wait with a deadline is on the timer; one without (the data path) on the waiter.
  asio::steady_timer ReadWait;
  Waiter Reader;

  // Sending.
  uint64_t SendWindow = kInitialWindow;
  net::Bytes Pending;
  bool WriterWaiting = false;
  std::optional<TimePoint> WriteDeadline;
  asio::steady_timer WriteWait;
  Waiter Writer;
  uint16_t SendFlags = 0;  // SYN or ACK to put on the next frame
  uint32_t SendDelta = 0;  // window increase to announce

  Link Ready;     // in the session's list of streams with frames to write
  Link Unacked;   // outbound and waiting for the peer's ACK
  Link Closing;   // closed by us and waiting for the peer's FIN
  TimePoint UnackedAt;
  TimePoint ClosingAt;
};

void StreamList::PushBack(StreamCore* s) {
  Link& l = s->*link_;
  if (l.Linked) return;
  l.Linked = true;
  l.Prev = tail_;
  l.Next = nullptr;
  if (tail_) (tail_->*link_).Next = s;
  else head_ = s;
  tail_ = s;
}

void StreamList::Remove(StreamCore* s) {
  Link& l = s->*link_;
  if (!l.Linked) return;
  if (l.Prev) (l.Prev->*link_).Next = l.Next;
  else head_ = l.Next;
  if (l.Next) (l.Next->*link_).Prev = l.Prev;
  else tail_ = l.Prev;
  l = Link{};
}

namespace {
struct PendingPing {
  explicit PendingPing(const asio::any_io_executor& ex) : Timer(ex) {}
  uint32_t Id = 0;
  bool Answered = false;
  bool CtxDone = false;
  TimePoint Sent;
  Duration Rtt;
  asio::steady_timer Timer;
};
}  // namespace

class SessionState : public std::enable_shared_from_this<SessionState> {
 public:
  SessionState(net::ConnPtr conn, Options options, bool client)
      : conn_(std::move(conn)),
        ex_(conn_->Executor()),
        options_(std::move(options)),
        client_(client),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()),
        next_id_(client ? 1 : 2),
        wakes_(WakeQueue::Of(ex_)),
        accept_wait_(ex_),
        open_wait_(ex_),
        writer_wake_(wakes_),
        house_timer_(ex_),
        keepalive_timer_(ex_),
        done_wait_(ex_),
        refusal_lines_(log::kRepeatInterval, options_.LogClock) {
    ReserveFrames(kFirstFrames);
  }

  ~SessionState() { FreePool(); }

  void Start();

  // Stream operations (the handle's), on the executor.
  asio::awaitable<Result<size_t>> StreamRead(StreamCore* c, net::MutableBytes buf);
  asio::awaitable<Status> StreamWrite(StreamCore* c, net::Bytes data);
  Status StreamCloseWrite(StreamCore* c);
  void StreamClose(StreamCore* c);
  void SetReadDeadline(StreamCore* c, std::optional<TimePoint> t) {
    c->ReadDeadline = t;
    WakeReader(c);
  }
  void SetWriteDeadline(StreamCore* c, std::optional<TimePoint> t) {
    c->WriteDeadline = t;
    WakeStreamWriter(c);
  }
  // A stream read that waits without holding a buffer, then reads what came (ReadWhenReady).
  asio::awaitable<Result<size_t>> StreamReadWhenReady(StreamCore* c, net::MutableBytes buf);
  // The stream's received bytes lent from its chunks (net::InputLender).
  asio::awaitable<Result<size_t>> StreamAwaitInput(StreamCore* c) { return Read(c, {}, ReadMode::kAwait); }
  size_t StreamLendInput(StreamCore* c, std::span<net::Bytes> out) const;
  void StreamTakeInput(StreamCore* c, size_t n);

  asio::awaitable<Result<net::ConnPtr>> OpenHere(Context ctx);
  asio::awaitable<Result<net::ConnPtr>> AcceptHere();
  asio::awaitable<Result<Duration>> PingHere(Context ctx);
  asio::awaitable<Error> WaitHere();

  void GoAway() {
    if (shut_ || local_goaway_) return;
    local_goaway_ = true;
    goaway_pending_ = GoAwayCode::kNormal;
    WakeWriter();
  }
  // Ends the session once: `cause` says why (none for a local close); with a go-away code
  // that frame is written before the connection is closed.
  void Shutdown(Error cause, std::optional<GoAwayCode> goaway);

  const asio::any_io_executor& Executor() const { return ex_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  Error Err() const { return Closed() ? err_ : Error(); }
  size_t NumStreams() const { return num_streams_.load(std::memory_order_relaxed); }
  const net::Addr& LocalAddr() const { return local_; }
  const net::Addr& RemoteAddr() const { return remote_; }

  // The session's tasks.
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> HouseLoop();
  asio::awaitable<void> KeepAliveLoop();

 private:
  net::ConnPtr NewHandle(std::shared_ptr<StreamCore> core);
  template <class... A>
  void Log(FormatString<std::type_identity_t<A>...> format, const A&... args) {
    if (options_.LogOutput) options_.LogOutput(Sprintf(format, args...));
  }

  // Reading frames.
  asio::awaitable<Error> Receive();
  Error Process(net::Bytes data);
  Error BeginFrame(const FrameHeader& h);
  Error BeginStreamFrame(const FrameHeader& h);
  void EndStreamFrame();
  void TakePayload(net::Bytes data);
  Error HandleGoAway(const FrameHeader& h);
  void HandlePing(const FrameHeader& h);
  Error Fault(const Sentinel& s) {
    fault_goaway_ = GoAwayCode::kProtocolError;
    return Error(s);
  }
  void Deliver(StreamCore* c, net::Bytes data);
  void RefuseStream(uint32_t id);

  // Receive buffers.
  Chunk* NewChunk();
  void FreeChunk(Chunk* c);
  void FreeChunks(StreamCore* c);
  void FreePool();
  size_t TakeChunks(StreamCore* c, net::MutableBytes out);
  // Drops the first n held bytes (read or lent and taken).
  void DropChunks(StreamCore* c, size_t n);
  void Consumed(StreamCore* c);

  // Writing frames.
  bool HasWork(const StreamCore* c) const {
    return c->RstQueued || c->SendFlags || c->SendDelta || (!c->Pending.empty() && c->SendWindow > 0) ||
           (c->FinQueued && !c->FinSent && c->Pending.empty());
  }
  void Schedule(StreamCore* c) {
    if (shut_ || !c->InTable || c->Ready.Linked || !HasWork(c)) return;
    ready_.PushBack(c);
    WakeWriter();
  }
  void WakeWriter() {
    if (writer_idle_) wakes_.Wake(writer_wake_);
  }
  void WakeReader(StreamCore* c) {
    if (!c->ReaderWaiting) return;
    c->ReadWait.cancel();
    wakes_.Wake(c->Reader);
  }
  void WakeStreamWriter(StreamCore* c) {
    if (!c->WriterWaiting) return;
    c->WriteWait.cancel();
    wakes_.Wake(c->Writer);
  }
  // kCopy: into buf, straight from the frames when the reader waits; kLend: waits with no buffer
  // (input waits in the chunks), then takes into buf with no suspension in between, so buf may be
  // the loop's lent buffer; kAwait: waits as kLend does and takes nothing (the count held).
  enum class ReadMode { kCopy, kLend, kAwait };
  asio::awaitable<Result<size_t>> Read(StreamCore* c, net::MutableBytes buf, ReadMode mode);
  void Put(const FrameHeader& h) {
    headers_.emplace_back();
    EncodeHeader(h, headers_.back().data());
    iov_.emplace_back(headers_.back().data(), kHeaderSize);
  }
  // The batch's arrays hold `frames` headers and their payloads without reallocating: iov_
  // points into headers_.
  void ReserveFrames(size_t frames) {
    frame_room_ = frames;
    headers_.reserve(frames);
    iov_.reserve(2 * frames);
  }
  bool BatchFull(size_t frames) const {
    return headers_.size() + frames > frame_room_ || batch_bytes_ >= kMaxBatch;
  }
  void BuildBatch();
  void Emit(StreamCore* c);
  void FinishBatch();
  void DrainControl(std::vector<uint32_t>& values, FrameType type, uint16_t flags, bool on_stream);

  // Stream table.
  bool Finished(const StreamCore* c) const { return c->Reset ? !c->RstQueued : c->FinSent && c->RemoteFin; }
  void MaybeRemove(StreamCore* c);
  void ResetStream(StreamCore* c, bool tell_peer);
  void ArmHouseTimer(TimePoint at) {
    if (at < house_timer_.expiry()) house_timer_.expires_at(at);
  }

  const net::ConnPtr conn_;
  const asio::any_io_executor ex_;
  const Options options_;
  const bool client_;
  const net::Addr local_;
  const net::Addr remote_;

  uint32_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamCore>> streams_;
  std::atomic<size_t> num_streams_{0};
  Fifo<std::shared_ptr<StreamCore>> backlog_;  // no room held while no stream waits
  size_t unacked_count_ = 0;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;

  // Reading: bytes are parsed out of the loop's lent buffer as they come, so the session keeps
  // no read buffer of its own, only a header cut short by the end of a read, and where the
  // current frame's payload goes.
  uint8_t part_[kHeaderSize];
  size_t part_size_ = 0;
  FrameHeader frame_;
  uint32_t payload_left_ = 0;
  StreamCore* payload_to_ = nullptr;  // null: the payload is dropped
  std::optional<GoAwayCode> fault_goaway_;
  Chunk* free_chunks_ = nullptr;
  size_t free_count_ = 0;

  // Writing.
  StreamList ready_{&StreamCore::Ready};
  std::vector<std::array<uint8_t, kHeaderSize>> headers_;  // never reallocated within a batch
  std::vector<net::Bytes> iov_;
  size_t frame_room_ = 0;         // frames a batch may hold now
  bool frames_ran_short_ = false;  // the last batch filled its room: more for the next one
  size_t batch_bytes_ = 0;
  std::vector<StreamCore*> batch_;
  std::vector<uint32_t> ping_answers_;
  std::vector<uint32_t> ping_requests_;
  std::vector<uint32_t> refused_;
  std::optional<GoAwayCode> goaway_pending_;
  bool writer_idle_ = false;

  // Pings and time-outs.
  uint32_t next_ping_id_ = 1;
  std::vector<PendingPing*> pings_;
  StreamList unacked_{&StreamCore::Unacked};
  StreamList closing_{&StreamCore::Closing};

  // Waiters: the hot ones resume through the loop's wake-ups, the rest by a timer's cancel().
  WakeQueue& wakes_;
  asio::steady_timer accept_wait_;
  asio::steady_timer open_wait_;
  Waiter writer_wake_;
  asio::steady_timer house_timer_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer done_wait_;

  // A peer may open streams at will: their refusals are logged once an interval.
  log::RepeatLimiter refusal_lines_;

  bool shut_ = false;
  bool quiet_end_ = false;  // the peer hung up in order: nothing to log
  bool finished_ = false;  // the connection is closed and the tasks are done with the streams
  Error err_;
  std::atomic<bool> closed_{false};
};

namespace {

// What a user holds: the stream's Conn. Dropping the last handle closes the stream.
class Stream final : public net::Conn, public net::InputLender {
 public:
  Stream(std::shared_ptr<SessionState> session, std::shared_ptr<StreamCore> core)
      : session_(std::move(session)), core_(std::move(core)) {}
  ~Stream() override { Close(); }

  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    return session_->StreamRead(core_.get(), buf);
  }
  asio::awaitable<Result<size_t>> ReadWhenReady(net::MutableBytes buf) override {
    return session_->StreamReadWhenReady(core_.get(), buf);
  }
  asio::awaitable<Status> Write(net::Bytes data) override { return session_->StreamWrite(core_.get(), data); }
  asio::awaitable<Result<size_t>> AwaitInput() override { return session_->StreamAwaitInput(core_.get()); }
  size_t LendInput(std::span<net::Bytes> out) override { return session_->StreamLendInput(core_.get(), out); }
  void TakeInput(size_t n) override { session_->StreamTakeInput(core_.get(), n); }
  asio::awaitable<Status> CloseWrite() override { return Done(session_->StreamCloseWrite(core_.get())); }
  void Close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(session_->Executor(), [s = session_, c = core_] { s->StreamClose(c.get()); });
  }
  net::Addr LocalAddr() const override { return session_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->RemoteAddr(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { session_->SetReadDeadline(core_.get(), t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { session_->SetWriteDeadline(core_.get(), t); }
  asio::any_io_executor Executor() const override { return session_->Executor(); }

 private:
  static asio::awaitable<Status> Done(Status s) { co_return s; }

  std::shared_ptr<SessionState> session_;
  std::shared_ptr<StreamCore> core_;
  std::atomic<bool> closed_{false};
};

asio::awaitable<void> RunReadLoop(std::shared_ptr<SessionState> s) { co_await s->ReadLoop(); }
asio::awaitable<void> RunWriteLoop(std::shared_ptr<SessionState> s) { co_await s->WriteLoop(); }
asio::awaitable<void> RunHouseLoop(std::shared_ptr<SessionState> s) { co_await s->HouseLoop(); }
asio::awaitable<void> RunKeepAliveLoop(std::shared_ptr<SessionState> s) { co_await s->KeepAliveLoop(); }

void ReportException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "yamux session task ended with an exception: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "yamux session task ended with an unknown exception\n");
  }
}

}  // namespace

net::ConnPtr SessionState::NewHandle(std::shared_ptr<StreamCore> core) {
  return std::make_shared<Stream>(shared_from_this(), std::move(core));
}

void SessionState::Start() {
  // The tasks end by themselves once the session is shut down: each holds the state until then.
  auto self = shared_from_this();
  asio::co_spawn(ex_, RunReadLoop(self), ReportException);
  asio::co_spawn(ex_, RunWriteLoop(self), ReportException);
  asio::co_spawn(ex_, RunHouseLoop(self), ReportException);
  if (options_.EnableKeepAlive) asio::co_spawn(ex_, RunKeepAliveLoop(self), ReportException);
}

// ---- Shutdown ----

void SessionState::Shutdown(Error cause, std::optional<GoAwayCode> goaway) {
  if (shut_) return;
  shut_ = true;
  err_ = ShutdownError(cause);
  closed_.store(true, std::memory_order_release);
  if (cause && !quiet_end_) Log("[ERR] yamux: session ended: %s", cause.Message());
  while (ready_.PopFront()) {
  }
  while (unacked_.PopFront()) {
  }
  while (closing_.PopFront()) {
  }
  for (auto& [id, c] : streams_) {
    WakeReader(c.get());
    WakeStreamWriter(c.get());
  }
  for (PendingPing* p : pings_) p->Timer.cancel();
  accept_wait_.cancel();
  open_wait_.cancel();
  house_timer_.cancel();
  keepalive_timer_.cancel();
  goaway_pending_ = goaway;
  ping_answers_.clear();
  ping_requests_.clear();
  refused_.clear();
  // The writer writes the go-away, if any, and then closes the connection.
  if (!goaway) conn_->Close();
  WakeWriter();
}

// ---- Reading ----

asio::awaitable<void> SessionState::ReadLoop() {
  Error err = co_await Receive();
  if (!shut_) {
    // The connection's end must not read as a stream's end: a stream cut short would look
    // complete to a reader that stops at ErrEOF. After the peer's go-away it is an orderly close.
    if (err.Is(net::ErrEOF)) {
      // A peer that hangs up between frames, or after its go-away, ends the session in order: an
      // agent that stops would otherwise log an error on the server for each of its tunnels.
      quiet_end_ = remote_goaway_ || (part_size_ == 0 && payload_left_ == 0);
      err = remote_goaway_ ? Error(ErrRemoteGoAway) : Error(net::ErrUnexpectedEOF);
    }
    Shutdown(err, fault_goaway_);
  }
  // Streams keep what they received for their readers; the pool goes.
  FreePool();
}

asio::awaitable<Error> SessionState::Receive() {
  for (;;) {
    net::MutableBytes buf = net::LentBuffer();
    auto n = co_await conn_->ReadWhenReady(buf);
    if (!n) co_return n.error();
    if (shut_) co_return Error();
    // The bytes are valid until the next suspension: all of them are dealt with now. The
    // streams' readers (and the writer) that they wake run once the whole read is dealt with.
    Error e;
    {
      WakeScope scope(wakes_);
      e = Process(buf.first(*n));
    }
    if (e) co_return e;
  }
}

Error SessionState::Process(net::Bytes data) {
  // A payload that goes on from the last read: its stream may have gone meanwhile.
  if (payload_left_ > 0 && payload_to_) {
    auto it = streams_.find(frame_.StreamId);
    payload_to_ = it == streams_.end() ? nullptr : it->second.get();
  }
  while (!data.empty()) {
    if (payload_left_ > 0) {
      size_t n = std::min<size_t>(payload_left_, data.size());
      TakePayload(data.first(n));
      data = data.subspan(n);
      payload_left_ -= static_cast<uint32_t>(n);
      if (payload_left_ == 0) EndStreamFrame();
      continue;
    }
    if (part_size_ > 0 || data.size() < kHeaderSize) {
      size_t n = std::min(kHeaderSize - part_size_, data.size());
      std::memcpy(part_ + part_size_, data.data(), n);
      part_size_ += n;
      data = data.subspan(n);
      if (part_size_ < kHeaderSize) break;
      part_size_ = 0;
      frame_ = DecodeHeader(part_);
    } else {
      frame_ = DecodeHeader(data.data());
      data = data.subspan(kHeaderSize);
    }
    if (Error e = BeginFrame(frame_)) return e;
  }
  return Error();
}

Error SessionState::BeginFrame(const FrameHeader& h) {
  if (h.Version != kProtocolVersion) {
    Log("[ERR] yamux: invalid protocol version %d", h.Version);
    return Fault(ErrInvalidVersion);
  }
  switch (static_cast<FrameType>(h.Type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return BeginStreamFrame(h);
    case FrameType::kPing:
      HandlePing(h);
      return Error();
    case FrameType::kGoAway:
      return HandleGoAway(h);
  }
  Log("[ERR] yamux: invalid message type %d", h.Type);
  return Fault(ErrInvalidMsgType);
}

void SessionState::RefuseStream(uint32_t id) {
  if (refused_.size() < kMaxPendingControl) refused_.push_back(id);
  WakeWriter();
}

Error SessionState::BeginStreamFrame(const FrameHeader& h) {
  const bool data = h.Type == static_cast<uint8_t>(FrameType::kData);
  payload_left_ = data ? h.Length : 0;
  payload_to_ = nullptr;
  StreamCore* c = nullptr;
  if (h.Flags & kFlagSYN) {
    // The peer's streams have the other parity: odd ids are the client's.
    bool peer_parity = (h.StreamId % 2 == 1) != client_;
    if (h.StreamId == 0 || !peer_parity) {
      Log("[ERR] yamux: stream id %d of the wrong side", h.StreamId);
      return Fault(ErrInvalidStreamID);
    }
    if (streams_.contains(h.StreamId)) {
      Log("[ERR] yamux: duplicate stream declared %d", h.StreamId);
      return Fault(ErrDuplicateStream);
    }
    if (!options_.AcceptStreams || local_goaway_ || backlog_.size() >= options_.AcceptBacklog ||
        (options_.MaxStreams && streams_.size() >= options_.MaxStreams)) {
      if (options_.LogOutput) {
        if (auto held = refusal_lines_.Admit())
          options_.LogOutput(log::RepeatLimiter::WithCount(
              Sprintf("[WARN] yamux: refusing stream %d (backlog %d)", h.StreamId, backlog_.size()), *held));
      }
      RefuseStream(h.StreamId);
      return Error();  // its payload is dropped
    }
    auto core = std::make_shared<StreamCore>(h.StreamId, false, ex_, wakes_);
    c = core.get();
    streams_.emplace(h.StreamId, core);
    num_streams_.store(streams_.size(), std::memory_order_relaxed);
    backlog_.push_back(std::move(core));
    accept_wait_.cancel();
  } else {
    auto it = streams_.find(h.StreamId);
    if (it == streams_.end()) return Error();  // a stream that ended already: drop its payload
    c = it->second.get();
  }

  if ((h.Flags & kFlagACK) && c->Outbound && !c->Acked) {
    c->Acked = true;
    unacked_.Remove(c);
    --unacked_count_;
    open_wait_.cancel();
  }
  if (!data) {
    c->SendWindow += h.Length;
    if (c->SendWindow > std::numeric_limits<uint32_t>::max()) {
      Log("[ERR] yamux: window of stream %d overflows", h.StreamId);
      return Fault(ErrWindowOverflow);
    }
    if (!c->Pending.empty()) Schedule(c);
  } else if (h.Length > 0) {
    if (h.Length > c->RecvWindow) {
      Log("[ERR] yamux: receive window exceeded on stream %d (%d > %d)", h.StreamId, h.Length, c->RecvWindow);
      return Fault(ErrRecvWindowExceeded);
    }
    c->RecvWindow -= h.Length;
  }
  payload_to_ = c;
  if (payload_left_ == 0) EndStreamFrame();
  return Error();
}

void SessionState::TakePayload(net::Bytes data) {
  StreamCore* c = payload_to_;
  if (!c || c->Reset) return;
  if (c->UserClosed) {
    // Nobody reads this stream any more: tell the peer to stop.
    ResetStream(c, true);
    return;
  }
  Deliver(c, data);
}

// The flags take effect after the payload: data, then the end.
void SessionState::EndStreamFrame() {
  StreamCore* c = payload_to_;
  payload_to_ = nullptr;
  if (!c) return;
  if (frame_.Flags & kFlagRST) {
    if (!c->Reset) ResetStream(c, false);  // may free c
  } else if ((frame_.Flags & kFlagFIN) && !c->RemoteFin) {
    c->RemoteFin = true;
    WakeReader(c);
    if (c->FinSent) closing_.Remove(c);
    MaybeRemove(c);  // may free c
  }
}

void SessionState::HandlePing(const FrameHeader& h) {
  if (h.Flags & kFlagSYN) {
    if (ping_answers_.size() < kMaxPendingControl) ping_answers_.push_back(h.Length);
    WakeWriter();
    return;
  }
  if (h.Flags & kFlagACK) {
    for (PendingPing* p : pings_) {
      if (p->Id != h.Length || p->Answered) continue;
      p->Answered = true;
      p->Rtt = Duration(Clock::now() - p->Sent);
      p->Timer.cancel();
      return;
    }
  }
}

Error SessionState::HandleGoAway(const FrameHeader& h) {
  switch (static_cast<GoAwayCode>(h.Length)) {
    case GoAwayCode::kNormal:
      remote_goaway_ = true;
      open_wait_.cancel();
      return Error();
    case GoAwayCode::kProtocolError:
      Log("[ERR] yamux: received protocol error go away");
      return Error(ErrRemoteProtocolError);
    case GoAwayCode::kInternalError:
      Log("[ERR] yamux: received internal error go away");
      return Error(ErrRemoteInternalError);
  }
  Log("[ERR] yamux: received unexpected go away %d", h.Length);
  return Error(ErrUnexpectedGoAway);
}

Chunk* SessionState::NewChunk() {
  if (!free_chunks_) return new Chunk;
  Chunk* c = free_chunks_;
  free_chunks_ = c->Next;
  --free_count_;
  // Only the bookkeeping: the bytes are written before they are read.
  c->Next = nullptr;
  c->Begin = 0;
  c->End = 0;
  return c;
}

void SessionState::FreeChunk(Chunk* c) {
  if (free_count_ >= kMaxFreeChunks || shut_) {
    delete c;
    return;
  }
  c->Next = free_chunks_;
  free_chunks_ = c;
  ++free_count_;
}

void SessionState::FreePool() {
  while (free_chunks_) {
    Chunk* f = free_chunks_;
    free_chunks_ = f->Next;
    delete f;
  }
  free_count_ = 0;
}

void SessionState::FreeChunks(StreamCore* c) {
  while (c->Head) {
    Chunk* next = c->Head->Next;
    c->Held -= c->Head->End - c->Head->Begin;
    FreeChunk(c->Head);
    c->Head = next;
  }
  c->Tail = nullptr;
}

void SessionState::Deliver(StreamCore* c, net::Bytes data) {
  if (c->ReaderWaiting && !c->Head && c->TargetGot < c->Target.size()) {
    size_t n = std::min(data.size(), c->Target.size() - c->TargetGot);
    std::memcpy(c->Target.data() + c->TargetGot, data.data(), n);
    if (c->TargetGot == 0) WakeReader(c);
    c->TargetGot += n;
    c->Held += n;
    data = data.subspan(n);
  }
  // A reader without a buffer of its own takes the bytes from the chunks once it runs.
  const bool wake_lender = !data.empty() && c->ReaderWaiting && c->Target.empty();
  while (!data.empty()) {
    if (!c->Tail || c->Tail->End == kChunkBytes) {
      Chunk* fresh = NewChunk();
      if (c->Tail) c->Tail->Next = fresh;
      else c->Head = fresh;
      c->Tail = fresh;
    }
    size_t n = std::min(data.size(), kChunkBytes - c->Tail->End);
    std::memcpy(c->Tail->data + c->Tail->End, data.data(), n);
    c->Tail->End += static_cast<uint32_t>(n);
    c->Held += n;
    data = data.subspan(n);
  }
  if (wake_lender) WakeReader(c);
}

size_t SessionState::TakeChunks(StreamCore* c, net::MutableBytes out) {
  size_t done = 0;
  for (const Chunk* h = c->Head; h && done < out.size(); h = h->Next) {
    size_t n = std::min<size_t>(out.size() - done, h->End - h->Begin);
    std::memcpy(out.data() + done, h->data + h->Begin, n);
    done += n;
  }
  DropChunks(c, done);
  return done;
}

void SessionState::DropChunks(StreamCore* c, size_t n) {
  c->Held -= n;
  while (n > 0) {
    Chunk* h = c->Head;
    size_t m = std::min<size_t>(n, h->End - h->Begin);
    h->Begin += static_cast<uint32_t>(m);
    n -= m;
    if (h->Begin == h->End) {
      c->Head = h->Next;
      if (!c->Head) c->Tail = nullptr;
      FreeChunk(h);
    }
  }
}

// Reading made room: announce it once half the window is free again.
void SessionState::Consumed(StreamCore* c) {
  if (c->RemoteFin || c->Reset || !c->InTable) return;
  const uint32_t max = options_.MaxStreamWindowSize;
  // The rest of a frame that is still arriving was counted against the window when its header
  // came: it is as good as held.
  uint64_t used = c->Held + (payload_to_ == c ? payload_left_ : 0);
  uint64_t free = max > used ? max - used : 0;
  if (free <= c->RecvWindow) return;
  uint32_t delta = static_cast<uint32_t>(free - c->RecvWindow);
  if (delta < max / 2) return;
  c->RecvWindow += delta;
  c->SendDelta += delta;
  Schedule(c);
}

// ---- Writing ----

asio::awaitable<void> SessionState::WriteLoop() {
  for (;;) {
    BuildBatch();
    if (iov_.empty()) {
      if (shut_) break;
      writer_idle_ = true;
      co_await writer_wake_.Wait();
      writer_idle_ = false;
      continue;
    }
    conn_->SetWriteDeadline(Clock::now() + options_.ConnectionWriteTimeout.Chrono());
    Status st = co_await conn_->WriteBuffers(iov_);
    {
      // The streams' writers whose bytes went out run before the next batch is built.
      WakeScope scope(wakes_);
      FinishBatch();
    }
    if (!st) {
      if (!shut_) {
        Error cause = st.error().Is(net::ErrIOTimeout) ? Error(ErrConnectionWriteTimeout) : st.error();
        Shutdown(cause, std::nullopt);
      }
      break;
    }
  }
  conn_->Close();
  // No task touches the streams any more: drop the table's references.
  for (auto& [id, c] : streams_) {
    c->InTable = false;
    WakeReader(c.get());
    WakeStreamWriter(c.get());
  }
  streams_.clear();
  backlog_.clear();
  num_streams_.store(0, std::memory_order_relaxed);
  headers_ = {};
  iov_ = {};
  finished_ = true;
  done_wait_.cancel();
}

void SessionState::BuildBatch() {
  headers_.clear();
  iov_.clear();
  batch_bytes_ = 0;
  batch_.clear();
  if (frames_ran_short_ && frame_room_ < kMaxFrames) ReserveFrames(std::min(2 * frame_room_, kMaxFrames));
  frames_ran_short_ = false;
  if (goaway_pending_) {
    Put(MakeHeader(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(*goaway_pending_)));
    goaway_pending_.reset();
  }
  if (shut_) return;
  // Control frames first, as many as fit; the rest go with the next batch.
  DrainControl(ping_answers_, FrameType::kPing, kFlagACK, false);
  DrainControl(ping_requests_, FrameType::kPing, kFlagSYN, false);
  DrainControl(refused_, FrameType::kWindowUpdate, kFlagRST, true);
  // Then the streams, in turns.
  while (!ready_.Empty() && !BatchFull(2)) {
    StreamCore* c = ready_.PopFront();
    Emit(c);
    if (HasWork(c)) ready_.PushBack(c);
    else if (!c->InBatch) MaybeRemove(c);
  }
  if (headers_.size() + 2 > frame_room_) frames_ran_short_ = true;
}

void SessionState::DrainControl(std::vector<uint32_t>& values, FrameType type, uint16_t flags, bool on_stream) {
  size_t n = std::min(values.size(), frame_room_ - headers_.size());
  for (size_t i = 0; i < n; ++i)
    Put(on_stream ? MakeHeader(type, flags, values[i], 0) : MakeHeader(type, flags, 0, values[i]));
  values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
}

void SessionState::Emit(StreamCore* c) {
  if (c->RstQueued) {
    Put(MakeHeader(FrameType::kWindowUpdate, kFlagRST, c->Id, 0));
    c->RstQueued = false;
    c->SendFlags = 0;
    c->SendDelta = 0;
    return;
  }
  uint16_t flags = c->SendFlags;
  c->SendFlags = 0;
  // An opening goes out as a window update of its own, as peers expect it.
  if (c->SendDelta || (flags & kFlagSYN)) {
    Put(MakeHeader(FrameType::kWindowUpdate, flags, c->Id, c->SendDelta));
    c->SendDelta = 0;
    flags = 0;
  }
  size_t room = kMaxBatch - std::min(kMaxBatch, batch_bytes_);
  size_t n = std::min({c->Pending.size(), static_cast<size_t>(c->SendWindow), static_cast<size_t>(kMaxFrame), room});
  bool fin = c->FinQueued && !c->FinSent && n == c->Pending.size();
  if (fin) {
    flags |= kFlagFIN;
    c->FinSent = true;
  }
  if (n > 0) {
    Put(MakeHeader(FrameType::kData, flags, c->Id, static_cast<uint32_t>(n)));
    iov_.push_back(c->Pending.first(n));
    batch_bytes_ += n;
    c->Pending = c->Pending.subspan(n);
    c->SendWindow -= n;
    if (!c->InBatch) {
      c->InBatch = true;
      batch_.push_back(c);
    }
  } else if (flags) {
    Put(MakeHeader(FrameType::kWindowUpdate, flags, c->Id, 0));
  }
  if (fin && c->RemoteFin) closing_.Remove(c);
}

void SessionState::FinishBatch() {
  for (StreamCore* c : batch_) {
    c->InBatch = false;
    if (c->Pending.empty()) WakeStreamWriter(c);
    if (!c->Ready.Linked) MaybeRemove(c);
  }
  batch_.clear();
}

void SessionState::MaybeRemove(StreamCore* c) {
  if (!c->InTable || c->InBatch || c->Ready.Linked || !Finished(c)) return;
  if (c->Outbound && !c->Acked) {
    unacked_.Remove(c);
    --unacked_count_;
    open_wait_.cancel();
  }
  closing_.Remove(c);
  c->InTable = false;
  // Bytes that came before the peer's end are still the reader's, though both sides are done.
  if (c->UserClosed || c->Reset) FreeChunks(c);
  streams_.erase(c->Id);  // may free c
  num_streams_.store(streams_.size(), std::memory_order_relaxed);
}

void SessionState::ResetStream(StreamCore* c, bool tell_peer) {
  c->Reset = true;
  c->Pending = {};
  FreeChunks(c);
  WakeReader(c);
  WakeStreamWriter(c);
  if (tell_peer) {
    c->RstQueued = true;
    Schedule(c);
  }
  MaybeRemove(c);
}

// ---- Stream operations ----

asio::awaitable<Result<size_t>> SessionState::StreamRead(StreamCore* c, net::MutableBytes buf) {
  return Read(c, buf, ReadMode::kCopy);
}

asio::awaitable<Result<size_t>> SessionState::StreamReadWhenReady(StreamCore* c, net::MutableBytes buf) {
  return Read(c, buf, ReadMode::kLend);
}

// With `lend` the reader waits with no buffer (input waits in the chunks) and takes what came
// without suspending after the wait: buf may be the loop's lent buffer.
asio::awaitable<Result<size_t>> SessionState::Read(StreamCore* c, net::MutableBytes buf, ReadMode mode) {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (c->UserClosed) co_return net::ErrClosed;
    if (c->Head) {
      if (mode == ReadMode::kAwait) co_return c->Held;
      size_t n = TakeChunks(c, buf);
      {
        WakeScope scope(wakes_);
        Consumed(c);
      }
      co_return n;
    }
    if (c->RemoteFin) co_return net::ErrEOF;
    if (c->Reset) co_return ErrConnectionReset;
    if (shut_) co_return err_;
    if (buf.empty() && mode != ReadMode::kAwait) co_return size_t{0};
    if (c->ReadDeadline && Clock::now() >= *c->ReadDeadline) co_return net::ErrIOTimeout;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    if (mode == ReadMode::kCopy) c->Target = buf;
    c->TargetGot = 0;
    c->ReaderWaiting = true;
    // A wait with a deadline is on the timer; one without (the data path) on the waiter. Awaited
    // here, not in a coroutine of its own: that would be a frame to allocate per wait.
    if (c->ReadDeadline) {
      c->ReadWait.expires_at(*c->ReadDeadline);
      co_await c->ReadWait.async_wait(kAwait);
    } else {
      co_await c->Reader.Wait();
    }
    c->ReaderWaiting = false;
    size_t got = c->TargetGot;
    c->Target = {};
    c->TargetGot = 0;
    if (got > 0) {
      c->Held -= got;
      if (!c->UserClosed) {
        {
          WakeScope scope(wakes_);
          Consumed(c);
        }
        co_return got;
      }
    }
  }
}

size_t SessionState::StreamLendInput(StreamCore* c, std::span<net::Bytes> out) const {
  size_t k = 0;
  if (c->UserClosed) return 0;
  for (const Chunk* h = c->Head; h && k < out.size(); h = h->Next) out[k++] = net::Bytes(h->data + h->Begin, h->End - h->Begin);
  return k;
}

// What the lender's reader took counts as read, as a Read's bytes do: room for the peer.
void SessionState::StreamTakeInput(StreamCore* c, size_t n) {
  if (n == 0 || c->UserClosed) return;
  BRINMOR_CHECK(n <= c->Held, "yamux: a reader takes more input than the stream lent");
  DropChunks(c, n);
  WakeScope scope(wakes_);
  Consumed(c);
}

asio::awaitable<Status> SessionState::StreamWrite(StreamCore* c, net::Bytes data) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (c->UserClosed || c->WriteShut) co_return net::ErrClosed;
  if (c->Reset) co_return ErrConnectionReset;
  if (shut_) co_return err_;
  if (data.empty()) co_return Ok();
  if (c->WriteDeadline && Clock::now() >= *c->WriteDeadline) co_return net::ErrIOTimeout;
  c->Pending = data;
  {
    // The writer, if idle, runs now and sends the bytes before this coroutine waits.
    WakeScope scope(wakes_);
    Schedule(c);
  }
  for (;;) {
    // A batch that holds our bytes is being written: the buffer is in use until it is done.
    if (!c->InBatch) {
      if (c->Pending.empty()) co_return Ok();
      Error err;
      if (c->UserClosed) err = net::ErrClosed;
      else if (c->Reset) err = ErrConnectionReset;
      else if (shut_) err = err_;
      else if (c->WriteDeadline && Clock::now() >= *c->WriteDeadline) err = net::ErrIOTimeout;
      else if (Cancelled(cs)) err = brinmor::ErrCanceled;
      if (err) {
        c->Pending = {};
        if (c->Ready.Linked && !HasWork(c)) ready_.Remove(c);
        MaybeRemove(c);
        co_return err;
      }
    }
    c->WriterWaiting = true;
    if (c->WriteDeadline) {
      c->WriteWait.expires_at(*c->WriteDeadline);
      co_await c->WriteWait.async_wait(kAwait);
    } else {
      co_await c->Writer.Wait();
    }
    c->WriterWaiting = false;
  }
}

Status SessionState::StreamCloseWrite(StreamCore* c) {
  if (c->UserClosed) return net::ErrClosed;
  if (c->Reset) return ErrConnectionReset;
  if (shut_) return err_;
  if (c->WriteShut) return Ok();
  c->WriteShut = true;
  c->FinQueued = true;
  WakeScope scope(wakes_);
  Schedule(c);
  return Ok();
}

void SessionState::StreamClose(StreamCore* c) {
  if (c->UserClosed) return;
  c->UserClosed = true;
  c->WriteShut = true;
  WakeReader(c);
  WakeStreamWriter(c);
  if (!c->InTable || shut_ || c->Reset) return;
  if (c->Held > 0) {
    // Unread input is lost: say so with a reset, as a socket does.
    ResetStream(c, true);
    return;
  }
  if (!c->FinQueued) {
    c->FinQueued = true;
    Schedule(c);
  }
  if (!c->RemoteFin && !options_.StreamCloseTimeout.IsZero()) {
    c->ClosingAt = Clock::now() + options_.StreamCloseTimeout.Chrono();
    closing_.PushBack(c);
    ArmHouseTimer(c->ClosingAt);
  }
  MaybeRemove(c);
}

// ---- Session operations ----

asio::awaitable<Result<net::ConnPtr>> SessionState::OpenHere(Context ctx) {
  auto cs = co_await asio::this_coro::cancellation_state;
  std::weak_ptr<SessionState> weak = weak_from_this();
  asio::any_io_executor ex = ex_;
  auto wake = ctx.OnDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->open_wait_.cancel();
    });
  });
  for (;;) {
    if (shut_) co_return err_;
    if (remote_goaway_) co_return ErrRemoteGoAway;
    if (ctx.Done()) co_return ctx.Err();
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    if (unacked_count_ < options_.AcceptBacklog) break;
    open_wait_.expires_at(TimePoint::max());
    co_await open_wait_.async_wait(kAwait);
  }
  if (options_.MaxStreams && streams_.size() >= options_.MaxStreams) co_return ErrStreamsExhausted;
  if (next_id_ > std::numeric_limits<uint32_t>::max() - 2) co_return ErrStreamsExhausted;
  uint32_t id = next_id_;
  next_id_ += 2;
  auto core = std::make_shared<StreamCore>(id, true, ex_, wakes_);
  StreamCore* c = core.get();
  streams_.emplace(id, core);
  num_streams_.store(streams_.size(), std::memory_order_relaxed);
  c->SendFlags = kFlagSYN;
  uint32_t grow = options_.MaxStreamWindowSize - kInitialWindow;
  c->RecvWindow += grow;
  c->SendDelta = grow;
  ++unacked_count_;
  if (!options_.StreamOpenTimeout.IsZero()) {
    c->UnackedAt = Clock::now() + options_.StreamOpenTimeout.Chrono();
    unacked_.PushBack(c);
    ArmHouseTimer(c->UnackedAt);
  }
  Schedule(c);
  co_return NewHandle(std::move(core));
}

asio::awaitable<Result<net::ConnPtr>> SessionState::AcceptHere() {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    while (!backlog_.empty()) {
      std::shared_ptr<StreamCore> core = std::move(backlog_.front());
      backlog_.pop_front();
      StreamCore* c = core.get();
      if (c->Reset || !c->InTable) continue;  // reset before anyone took it
      c->SendFlags |= kFlagACK;
      uint32_t grow = options_.MaxStreamWindowSize - kInitialWindow;
      c->RecvWindow += grow;
      c->SendDelta += grow;
      Schedule(c);
      co_return NewHandle(std::move(core));
    }
    if (shut_) co_return err_;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    accept_wait_.expires_at(TimePoint::max());
    co_await accept_wait_.async_wait(kAwait);
  }
}

asio::awaitable<Result<Duration>> SessionState::PingHere(Context ctx) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (shut_) co_return err_;
  auto p = std::make_shared<PendingPing>(ex_);
  p->Id = next_ping_id_++;
  p->Sent = Clock::now();
  pings_.push_back(p.get());
  ping_requests_.push_back(p->Id);
  WakeWriter();
  std::weak_ptr<PendingPing> weak = p;
  asio::any_io_executor ex = ex_;
  auto wake = ctx.OnDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto q = weak.lock()) {
        q->CtxDone = true;
        q->Timer.cancel();
      }
    });
  });
  const TimePoint deadline = p->Sent + options_.ConnectionWriteTimeout.Chrono();
  Result<Duration> result = Duration();
  for (;;) {
    if (p->Answered) break;
    if (shut_) result = err_;
    else if (p->CtxDone || ctx.Done()) result = ctx.Err();
    else if (Cancelled(cs)) result = brinmor::ErrCanceled;
    else if (Clock::now() >= deadline) result = ErrPingTimeout;
    if (!result) break;
    p->Timer.expires_at(deadline);
    co_await p->Timer.async_wait(kAwait);
  }
  std::erase(pings_, p.get());
  if (p->Answered) result = p->Rtt;
  co_return result;
}

asio::awaitable<Error> SessionState::WaitHere() {
  while (!finished_) {
    done_wait_.expires_at(TimePoint::max());
    co_await done_wait_.async_wait(kAwait);
  }
  co_return err_;
}

asio::awaitable<void> SessionState::HouseLoop() {
  while (!shut_) {
    TimePoint next = TimePoint::max();
    if (!unacked_.Empty()) next = std::min(next, unacked_.Front()->UnackedAt);
    if (!closing_.Empty()) next = std::min(next, closing_.Front()->ClosingAt);
    house_timer_.expires_at(next);
    co_await house_timer_.async_wait(kAwait);
    if (shut_) break;
    TimePoint now = Clock::now();
    if (!unacked_.Empty() && unacked_.Front()->UnackedAt <= now) {
      Log("[ERR] yamux: aborted stream open (destination=%s): i/o deadline reached", remote_.Address);
      Shutdown(Error(ErrStreamOpenTimeout), GoAwayCode::kNormal);
      break;
    }
    while (!closing_.Empty() && closing_.Front()->ClosingAt <= now) {
      StreamCore* c = closing_.PopFront();
      ResetStream(c, true);
    }
  }
}

asio::awaitable<void> SessionState::KeepAliveLoop() {
  while (!shut_) {
    keepalive_timer_.expires_after(options_.KeepAliveInterval.Chrono());
    co_await keepalive_timer_.async_wait(kAwait);
    if (shut_) break;
    auto rtt = co_await PingHere(Background());
    if (!rtt && !shut_) {
      Log("[ERR] yamux: keepalive failed: %s", rtt.error().Message());
      Shutdown(Error(ErrKeepAliveTimeout), std::nullopt);
    }
  }
}

// ---- The public face ----

namespace {

asio::awaitable<Result<net::ConnPtr>> OpenOn(std::shared_ptr<SessionState> s, Context ctx) {
  co_return co_await s->OpenHere(ctx);
}
asio::awaitable<Result<net::ConnPtr>> AcceptOn(std::shared_ptr<SessionState> s) { co_return co_await s->AcceptHere(); }
asio::awaitable<Result<Duration>> PingOn(std::shared_ptr<SessionState> s, Context ctx) {
  co_return co_await s->PingHere(ctx);
}
asio::awaitable<Error> WaitOn(std::shared_ptr<SessionState> s) { co_return co_await s->WaitHere(); }

// Runs `task` on the session's executor, from wherever the caller is.
template <class T>
asio::awaitable<T> OnSession(std::shared_ptr<SessionState> s, asio::awaitable<T> task) {
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  if (caller == s->Executor()) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(s->Executor(), ReturningErrors(std::move(task)), asio::use_awaitable);
}

Result<std::unique_ptr<Session>> Make(net::ConnPtr conn, Options options, bool client) {
  if (!conn) return Error("yamux: no connection");
  if (options.AcceptBacklog == 0) return Error("yamux: accept backlog must be positive");
  if (options.MaxStreamWindowSize < kInitialWindow)
    return Errorf("yamux: max stream window size must be at least %d", kInitialWindow);
  if (options.MaxStreamWindowSize > std::numeric_limits<uint32_t>::max() / 2)
    return Error("yamux: max stream window size is too large");
  if (options.EnableKeepAlive && options.KeepAliveInterval <= Duration())
    return Error("yamux: keep-alive interval must be positive");
  if (options.ConnectionWriteTimeout <= Duration()) return Error("yamux: connection write timeout must be positive");
  auto state = std::make_shared<SessionState>(std::move(conn), std::move(options), client);
  state->Start();
  return std::make_unique<Session>(std::move(state));
}

}  // namespace

Session::Session(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
Session::~Session() { Close(); }

asio::awaitable<Result<net::ConnPtr>> Session::Open(Context ctx) {
  return OnSession(state_, OpenOn(state_, std::move(ctx)));
}
asio::awaitable<Result<net::ConnPtr>> Session::Accept() { return OnSession(state_, AcceptOn(state_)); }
asio::awaitable<Result<Duration>> Session::Ping(Context ctx) {
  return OnSession(state_, PingOn(state_, std::move(ctx)));
}
asio::awaitable<Error> Session::Wait() { return OnSession(state_, WaitOn(state_)); }

void Session::GoAway() {
  asio::dispatch(state_->Executor(), [s = state_] { s->GoAway(); });
}
void Session::Close() {
  if (state_->Closed()) return;
  asio::dispatch(state_->Executor(), [s = state_] { s->Shutdown(Error(), GoAwayCode::kNormal); });
}

bool Session::IsClosed() const { return state_->Closed(); }
asio::any_io_executor Session::Executor() const { return state_->Executor(); }
Error Session::Err() const { return state_->Err(); }
size_t Session::NumStreams() const { return state_->NumStreams(); }
net::Addr Session::LocalAddr() const { return state_->LocalAddr(); }
net::Addr Session::RemoteAddr() const { return state_->RemoteAddr(); }

Result<std::unique_ptr<Session>> Client(net::ConnPtr conn, Options options) {
  return Make(std::move(conn), std::move(options), true);
}
Result<std::unique_ptr<Session>> Server(net::ConnPtr conn, Options options) {
  return Make(std::move(conn), std::move(options), false);
}

}  // namespace brinmor::platform::yamux
