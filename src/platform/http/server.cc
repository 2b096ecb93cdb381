#include "platform/http/server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <set>

#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/http/buffered_conn.h"
#include "platform/http/wire.h"
#include "platform/tls/conn.h"

namespace brinmor::platform::http {

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kNew: return "new";
    case ConnState::kActive: return "active";
    case ConnState::kIdle: return "idle";
    case ConnState::kHijacked: return "hijacked";
    case ConnState::kClosed: return "closed";
  }
  return "unknown";
}

namespace {

// Body bytes held back before the header is sent, so that a short answer goes out with its
// length in one write; a longer answer of unknown length is sent chunked.
constexpr size_t kBodyBufferLimit = 4096;
// Writes at least this large are not copied into the pending buffer.
constexpr size_t kDirectWrite = 16 * 1024;
// Unread request body read and dropped after the handler to keep the connection usable.
constexpr size_t kMaxDrain = 256 * 1024;
// After an answer on a connection it then closes, what the client still sends is read and dropped
// for this long and up to this much, so that closing with unread input (which resets the
// connection) does not destroy the answer before the client has read it.
constexpr Duration kLingerTime = 2 * Second;
constexpr size_t kLingerBytes = 4 << 20;
// A connection accepted this long ago without a request counts as idle for Shutdown.
constexpr Duration kNewConnIdle = 5 * Second;

// The connection states as stored, plus one that Shutdown sets when it closes a connection, and
// one for a connection that drains its input before it closes (idle for Shutdown).
constexpr int kClosing = 100;
constexpr int kLingering = 101;

enum class Coding { kChunked, kInvalid, kUnsupported };

// How the Transfer-Encoding values of a request frame its body.
Coding Framing(const std::vector<std::string>& values, int version) {
  if (version < 11) return Coding::kInvalid;
  std::vector<std::string_view> codings;
  for (const auto& list : values) ForEachToken(list, [&](std::string_view item) { codings.push_back(item); });
  if (codings.empty() || !EqualFold(codings.back(), "chunked")) return Coding::kInvalid;
  return codings.size() == 1 ? Coding::kChunked : Coding::kUnsupported;
}

const std::string& HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    cached = now;
  }
  return text;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

class LocalEvent;

// The waiters parked on the events of one loop. A parked waiter is owned by its event, which the
// waiting task itself owns, so tearing the loop down would leave the pair to keep each other
// alive; this service destroys them at the loop's shutdown, as asio does with its own operations.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& ctx) : service(ctx) {}
  static ParkedWaiters& Of(const asio::any_io_executor& ex) {
    return asio::use_service<ParkedWaiters>(asio::query(ex, asio::execution::context));
  }

  inline void Link(LocalEvent* e);
  inline void Unlink(LocalEvent* e);

 private:
  void shutdown() override;

  std::mutex mu_;
  LocalEvent* head_ = nullptr;
};

// An event of one connection, set, reset and awaited on its loop, by one waiter at a time. Not a
// channel or the shared Event of base: those hold far more per idle connection (a channel's
// queue alone is 600 bytes), and waiting on a timer reprograms the reactor's timer, a system
// call per wait. The waiter's completion is kept in place and posted to the loop by Set.
class LocalEvent {
 public:
  LocalEvent(const asio::any_io_executor& ex, ParkedWaiters& parked) : ex_(ex), parked_(parked) {}
  ~LocalEvent() {
    if (waiter_) parked_.Unlink(this);
  }
  LocalEvent(const LocalEvent&) = delete;
  LocalEvent& operator=(const LocalEvent&) = delete;

  void Set() {
    if (set_) return;
    set_ = true;
    if (waiter_) asio::post(ex_, Unpark());
  }
  void Reset() { set_ = false; }
  asio::awaitable<void> Wait() {
    if (set_) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Park{this}, asio::use_awaitable);
  }

 private:
  friend class ParkedWaiters;

  struct Park {
    LocalEvent* Event;
    template <class Handler>
    void operator()(Handler&& resume) const {
      BRINMOR_CHECK(!Event->waiter_, "http: two waiters on one connection event");
      Event->waiter_ = std::forward<Handler>(resume);
      Event->parked_.Link(Event);
    }
  };

  std::move_only_function<void()> Unpark() {
    parked_.Unlink(this);
    auto resume = std::move(waiter_);
    waiter_ = nullptr;
    return resume;
  }

  const asio::any_io_executor& ex_;
  ParkedWaiters& parked_;
  std::move_only_function<void()> waiter_;
  LocalEvent* prev_ = nullptr;
  LocalEvent* next_ = nullptr;
  bool set_ = false;
};

void ParkedWaiters::Link(LocalEvent* e) {
  std::lock_guard lock(mu_);
  e->prev_ = nullptr;
  e->next_ = head_;
  if (head_) head_->prev_ = e;
  head_ = e;
}

void ParkedWaiters::Unlink(LocalEvent* e) {
  std::lock_guard lock(mu_);
  if (e->prev_)
    e->prev_->next_ = e->next_;
  else
    head_ = e->next_;
  if (e->next_) e->next_->prev_ = e->prev_;
  e->prev_ = e->next_ = nullptr;
}

void ParkedWaiters::shutdown() {
  // Destroying a waiter unwinds its task, which may destroy other events: take one at a time.
  for (;;) {
    LocalEvent* e;
    {
      std::lock_guard lock(mu_);
      e = head_;
    }
    if (!e) return;
    auto waiter = e->Unpark();
  }
}

std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<TimePoint> After(Duration d) {
  if (d <= Duration()) return std::nullopt;
  return Clock::now() + d.Chrono();
}

struct ConnTrack {
  explicit ConnTrack(net::ConnPtr c) : Conn(std::move(c)), Executor(Conn->Executor()) {}
  net::ConnPtr Conn;
  // The connection's loop, where its task runs; what only that task touches is changed there.
  const asio::any_io_executor Executor;
  std::atomic<int> State{static_cast<int>(ConnState::kNew)};
  const TimePoint Created = Clock::now();
  // The deadline of the first request's header; touched on `executor` only.
  std::optional<TimePoint> FirstDeadline;
  std::mutex Mu;
  CancelFunc Cancel;  // ends the connection's context
};

}  // namespace

struct Server::State {
  explicit State(ServerConfig c) : Config(std::move(c)) {}

  const ServerConfig Config;
  std::mutex Mu;
  std::set<net::ListenerPtr> Listeners;
  std::set<std::shared_ptr<ConnTrack>> Conns;
  // Counts the connections in `conns`: what Shutdown waits for.
  WaitGroup Tracked;
  // The connections' tasks, each on its connection's executor; made by the first Serve.
  std::optional<TaskGroup> Tasks;
  std::vector<std::function<void()>> on_shutdown;
  std::atomic<bool> ShuttingDown{false};

  void Log(const std::string& line) const {
    if (Config.ErrorLog)
      Config.ErrorLog(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  }

  void Report(ConnTrack& t, ConnState s) const {
    if (Config.OnConnState) Config.OnConnState(*t.Conn, s);
  }

  bool Track(const std::shared_ptr<ConnTrack>& t) {
    std::lock_guard lock(Mu);
    if (ShuttingDown) return false;
    Conns.insert(t);
    Tracked.Add();
    return true;
  }

  void Untrack(const std::shared_ptr<ConnTrack>& t) {
    bool erased;
    {
      std::lock_guard lock(Mu);
      erased = Conns.erase(t) > 0;
    }
    if (erased) Tracked.Done();
  }

  void CloseListeners() {
    std::set<net::ListenerPtr> ls;
    {
      std::lock_guard lock(Mu);
      ls.swap(Listeners);
    }
    for (const auto& l : ls) l->Close();
  }

  // Closes idle connections, and bounds the wait of new ones for their first request. Every
  // other connection closes after its current request, as it sees shutting_down.
  void CloseIdle() {
    std::vector<std::shared_ptr<ConnTrack>> close, fresh;
    {
      std::lock_guard lock(Mu);
      for (const auto& t : Conns) {
        int s = t->State.load();
        bool idle = s == static_cast<int>(ConnState::kIdle) || s == kLingering ||
                    (s == static_cast<int>(ConnState::kNew) && Clock::now() - t->Created >= kNewConnIdle.Chrono());
        if (idle && t->State.compare_exchange_strong(s, kClosing))
          close.push_back(t);
        else if (s == static_cast<int>(ConnState::kNew))
          fresh.push_back(t);
      }
    }
    for (const auto& t : close) t->Conn->Close();
    for (const auto& t : fresh) {
      asio::post(t->Executor, [t] {
        if (t->State.load() != static_cast<int>(ConnState::kNew)) return;
        t->Conn->SetReadDeadline(Earliest(t->FirstDeadline, t->Created + kNewConnIdle.Chrono()));
      });
    }
  }

  void CloseAll() {
    ShuttingDown = true;
    CloseListeners();
    std::vector<std::shared_ptr<ConnTrack>> all;
    {
      std::lock_guard lock(Mu);
      all.assign(Conns.begin(), Conns.end());
    }
    for (const auto& t : all) {
      t->State.store(kClosing);
      CancelFunc cancel;
      {
        std::lock_guard lock(t->Mu);
        cancel = t->Cancel;
      }
      if (cancel) cancel();
      t->Conn->Close();
    }
  }
};

namespace {

using State = Server::State;

class ServerConn;
class ResponseImpl;

// What a connection's requests, their bodies and writers, and its background read share: one
// per connection, reused by each request.
struct Exchange {
  explicit Exchange(asio::any_io_executor e)
      : Ex(std::move(e)), BgWake(Ex, ParkedWaiters::Of(Ex)), BgDone(Ex, ParkedWaiters::Of(Ex)) {}

  // Ends the request's context; what it held goes with it.
  void EndRequest() {
    if (!CancelRequest) return;
    CancelFunc cancel = std::move(CancelRequest);
    CancelRequest = nullptr;
    cancel();
  }

  // Starts a request.
  void Begin() {
    ++Generation;
    HandlerDone = false;
    ExpectContinue = ContinueSent = BodyError = ClientGone = Stream = false;
    BgStarted = BgAborting = BgFailed = false;
  }

  const asio::any_io_executor Ex;
  ServerConn* Sc = nullptr;
  net::Conn* Raw = nullptr;
  internal::Reader* Reader = nullptr;
  ResponseImpl* Writer = nullptr;
  CancelFunc CancelRequest;
  // Counts the requests, so that a body kept past its request reads nothing of a later one.
  uint64_t Generation = 0;
  bool HandlerDone = true;
  bool ExpectContinue = false;
  bool ContinueSent = false;
  bool BodyError = false;
  bool ClientGone = false;
  // The answer is streamed (StreamResponse): the whole-exchange limits are lifted, and each
  // read of the body and each write of the answer has the idle limit of its own (none when zero).
  bool Stream = false;
  Duration StreamReadIdle;
  Duration StreamWriteIdle;

  // The connection's one background read, a task of its own started with the first request
  // and ended with the connection. Once a request's body has been read it watches for the
  // client going away; after the answer it goes on as the read of the next request.
  bool BgLoop = false;     // the task was started
  bool BgStarted = false;  // this request started a read
  bool BgRunning = false;  // a read is under way
  bool BgAborting = false;
  bool BgFailed = false;
  bool BgStop = false;
  bool BgExited = false;
  LocalEvent BgWake;  // a read is asked for, or the task is to end
  LocalEvent BgDone;  // the read asked for has ended, or the task has
};

// Where StreamResponse finds the exchange of the request it is given; one per connection.
constexpr ContextKey<std::weak_ptr<Exchange>> kExchangeKey{"http-exchange"};

asio::awaitable<void> BackgroundReads(std::shared_ptr<Exchange> x) {
  for (;;) {
    co_await x->BgWake.Wait();
    x->BgWake.Reset();
    if (x->BgStop) break;
    Status st = co_await x->Reader->Fill();
    x->BgRunning = false;
    if (!st) {
      x->BgFailed = true;
      if (!x->BgAborting) {
        x->ClientGone = true;
        if (x->CancelRequest) x->CancelRequest();
      }
    }
    x->BgDone.Set();
  }
}

void StartBackgroundRead(const std::shared_ptr<Exchange>& x) {
  if (x->BgStarted || x->HandlerDone) return;
  x->BgStarted = true;
  x->BgRunning = true;
  // The request's read limit has done its work; waiting for the client to leave has no limit.
  x->Raw->SetReadDeadline(std::nullopt);
  if (!x->BgLoop) {
    x->BgLoop = true;
    asio::co_spawn(x->Ex, BackgroundReads(x), [x](std::exception_ptr) {
      x->BgRunning = false;
      x->BgExited = true;
      x->BgDone.Set();
    });
  }
  x->BgDone.Reset();
  x->BgWake.Set();
}

// Ends the read under way, if any, leaving the connection usable.
asio::awaitable<void> StopBackgroundRead(std::shared_ptr<Exchange> x) {
  if (!x->BgRunning) co_return;
  x->BgAborting = true;
  x->Raw->SetReadDeadline(Clock::now());
  co_await x->BgDone.Wait();
  x->Raw->SetReadDeadline(std::nullopt);
}

// Ends the background read task; what it uses may go once this returns.
asio::awaitable<void> EndBackgroundReads(std::shared_ptr<Exchange> x) {
  if (!x->BgLoop) co_return;
  co_await StopBackgroundRead(x);
  x->BgStop = true;
  x->BgDone.Reset();
  x->BgWake.Set();
  while (!x->BgExited) {
    co_await x->BgDone.Wait();
    x->BgDone.Reset();
  }
}

// Gives the next write of a streamed answer its own limit.
void ArmStreamWrite(const Exchange& x) {
  if (x.Stream) x.Raw->SetWriteDeadline(After(x.StreamWriteIdle));
}

// The body of a request; reused by the next request when nothing kept it.
class ServerBody final : public Body {
 public:
  explicit ServerBody(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  void Begin() {
    generation_ = x_->Generation;
    closed_ = false;
  }
  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override;
  void Close() override { closed_ = true; }

 private:
  std::shared_ptr<Exchange> x_;
  uint64_t generation_ = 0;
  bool closed_ = false;
};

// The writer of a connection's answers; Begin readies it for the next one.
class ResponseImpl final : public ResponseWriter {
 public:
  ResponseImpl(std::shared_ptr<Exchange> x, net::ConnPtr conn, const State& s)
      : x_(std::move(x)), conn_(std::move(conn)), state_(s) {}

  // Starts the answer to a request. The buffers keep their storage from the last answer.
  void Begin(std::string_view method, int version, bool close_requested) {
    head_request_ = method == "HEAD";
    version_ = version;
    close_requested_ = close_requested;
    header_.Clear();
    sent_header_.Clear();
    status_ = 0;
    wrote_header_ = committed_ = chunked_ = hijacked_ = close_after_ = false;
    declared_ = -1;
    written_ = 0;
    buffer_.clear();
    pending_.clear();
    informational_.clear();
    failed_ = Error();
  }

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_ || wrote_header_) return;
    if (status < 100 || status > 999) {
      state_.Log(Sprintf("http: invalid WriteHeader code %d", status));
      status = 500;
    }
    if (status >= 100 && status < 200 && status != 101) {
      // Informational answers go out before the final one.
      informational_ += internal::SerializeResponseHead(status, header_, version_);
      return;
    }
    wrote_header_ = true;
    status_ = status;
    sent_header_ = header_;
    if (std::string cl = sent_header_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0)
        declared_ = v;
      else
        sent_header_.Del("Content-Length");
    }
  }

  asio::awaitable<Status> Write(net::Bytes data) override {
    if (hijacked_) co_return Error(ErrHijacked);
    if (failed_) co_return failed_;
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) co_return Error(ErrBodyNotAllowed);
    if (data.empty()) co_return Ok();
    if (head_request_) {
      written_ += static_cast<int64_t>(data.size());
      co_return Ok();
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) co_return Error(ErrContentLength);
    written_ += static_cast<int64_t>(data.size());
    if (!committed_) {
      if (buffer_.size() + data.size() <= kBodyBufferLimit) {
        buffer_.append(net::AsText(data));
        co_return Ok();
      }
      Commit(false);
    }
    if (data.size() >= kDirectWrite) {
      // Large writes go out from the caller's buffer; only the framing is copied.
      if (chunked_) internal::AppendChunkHeader(pending_, data.size());
      BRINMOR_CO_TRY(co_await WritePending());
      ArmWrite();
      Status st = co_await conn_->Write(data);
      if (!st) co_return Fail(st.error());
      if (chunked_) pending_ += "\r\n";  // goes out with the next write
      co_return Ok();
    }
    if (chunked_)
      internal::AppendChunk(pending_, data);
    else
      pending_.append(net::AsText(data));
    co_return co_await WritePending();
  }

  asio::awaitable<Status> Flush() override {
    if (hijacked_) co_return Error(ErrHijacked);
    if (failed_) co_return failed_;
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) Commit(false);
    co_return co_await WritePending();
  }

  asio::awaitable<Result<net::ConnPtr>> Hijack() override;

  // After the handler: sends what is left of the answer.
  asio::awaitable<Status> Finish() {
    if (hijacked_) co_return Ok();
    if (failed_) co_return failed_;
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) Commit(true);
    if (chunked_) internal::AppendLastChunk(pending_);
    if (declared_ >= 0 && BodyAllowed(status_) && !head_request_ && written_ < declared_) {
      // The client waits for bytes that will not come: end the connection.
      close_after_ = true;
    }
    co_return co_await WritePending();
  }

  bool hijacked() const { return hijacked_; }
  bool close_after() const { return close_after_; }
  bool committed() const { return committed_; }

 private:
  void ArmWrite() { ArmStreamWrite(*x_); }

  Error Fail(Error e) {
    failed_ = e;
    close_after_ = true;
    return e;
  }

  asio::awaitable<Status> WritePending() {
    if (pending_.empty()) co_return Ok();
    ArmWrite();
    Status st = co_await conn_->Write(net::AsBytes(pending_));
    pending_.clear();
    if (!st) co_return Fail(st.error());
    co_return Ok();
  }

  // Puts the status line and header into the pending bytes, with the framing of the body:
  // the length when the whole body is known (final) or declared, chunked otherwise.
  void Commit(bool final) {
    http::Header& h = sent_header_;
    bool body_ok = BodyAllowed(status_);
    if (!body_ok) {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
      if (status_ == 101) close_after_ = true;  // what follows is not HTTP unless hijacked
    } else {
      h.Del("Transfer-Encoding");
      if (declared_ < 0) {
        if (final && !head_request_) {
          h.Set("Content-Length", std::to_string(buffer_.size()));
        } else if (final && head_request_) {
          if (written_ > 0) h.Set("Content-Length", std::to_string(written_));
        } else if (!head_request_) {
          if (version_ >= 11) {
            chunked_ = true;
            h.Set("Transfer-Encoding", "chunked");
          } else {
            close_after_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
          }
        }
      }
    }
    if (HasToken(h.Get("Connection"), "close")) close_after_ = true;
    if (!x_->Reader->BodyDone()) {
      // A request body left unread beyond what the server drains ends the connection: say so.
      auto left = x_->Reader->BodyRemaining();
      if ((left && *left > kMaxDrain) || (x_->ExpectContinue && !x_->ContinueSent)) close_after_ = true;
    }
    if (close_requested_ || state_.ShuttingDown) close_after_ = true;
    if (status_ != 101) {
      if (close_after_) {
        h.Set("Connection", "close");
      } else if (version_ < 11) {
        h.Set("Connection", "keep-alive");
      }
    }
    pending_ += informational_;
    informational_.clear();
    internal::AppendResponseHead(pending_, status_, h, version_, h.Has("Date") ? std::string_view() : HTTPDate());
    if (body_ok && !head_request_ && !buffer_.empty()) {
      if (chunked_)
        internal::AppendChunk(pending_, net::AsBytes(buffer_));
      else
        pending_ += buffer_;
    }
    buffer_.clear();
    committed_ = true;
  }

  std::shared_ptr<Exchange> x_;
  net::ConnPtr conn_;
  const State& state_;
  bool head_request_ = false;
  int version_ = 11;
  bool close_requested_ = false;

  http::Header header_;
  http::Header sent_header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buffer_;
  std::string pending_;
  std::string informational_;
  Error failed_;
};

asio::awaitable<Result<size_t>> ServerBody::Read(net::MutableBytes buf) {
  if (closed_ || x_->HandlerDone || generation_ != x_->Generation) co_return Error(ErrBodyReadAfterClose);
  if (x_->Reader->BodyDone()) {
    StartBackgroundRead(x_);
    co_return Error(net::ErrEOF);
  }
  if (x_->ExpectContinue && !x_->ContinueSent && !x_->Writer->committed()) {
    x_->ContinueSent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ArmStreamWrite(*x_);
    Status st = co_await x_->Raw->Write(net::AsBytes(kContinue));
    if (!st) {
      x_->BodyError = true;
      co_return st.error();
    }
  }
  // A streamed request's body has the idle limit for each read, not a limit for the whole body.
  if (x_->Stream && !x_->BgStarted) x_->Raw->SetReadDeadline(After(x_->StreamReadIdle));
  auto n = co_await x_->Reader->ReadBody(buf);
  if (!n) {
    if (n.error().Is(net::ErrEOF)) {
      StartBackgroundRead(x_);
    } else {
      x_->BodyError = true;
    }
    co_return n;
  }
  if (x_->Reader->BodyDone()) StartBackgroundRead(x_);
  co_return n;
}

// Serves the requests of one connection, one after another.
class ServerConn {
 public:
  const ServerConfig& Config() const { return s_->Config; }

  ServerConn(std::shared_ptr<State> s, std::shared_ptr<ConnTrack> t, Context base, asio::any_io_executor ex)
      : s_(std::move(s)),
        t_(std::move(t)),
        conn_(t_->Conn),
        reader_(conn_.get()),
        x_(std::make_shared<Exchange>(std::move(ex))),
        w_(x_, conn_, *s_),
        first_byte_(std::bind_front(&ServerConn::OnFirstByte, this)) {
    x_->Sc = this;
    x_->Raw = conn_.get();
    x_->Reader = &reader_;
    x_->Writer = &w_;
    auto [ctx, cancel] = WithCancel(base);
    ctx_ = WithValue(std::move(ctx), kExchangeKey, std::weak_ptr<Exchange>(x_));
    std::lock_guard lock(t_->Mu);
    t_->Cancel = std::move(cancel);
  }

  // A body kept past the connection reads nothing.
  ~ServerConn() {
    x_->Sc = nullptr;
    x_->HandlerDone = true;
    ++x_->Generation;
  }
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Serves the connection's requests, then ends its background read; the failure text when an
  // exception ended it.
  asio::awaitable<std::string> Run() {
    std::string failure;
    try {
      co_await Serve();
    } catch (const std::exception& e) {
      failure = Sprintf("http: connection ended with an exception: %s", e.what());
    } catch (...) {
      failure = "http: connection ended with an unknown exception";
    }
    if (!failure.empty()) conn_->Close();
    co_await EndBackgroundReads(x_);
    co_return failure;
  }

 private:
  asio::awaitable<void> Serve() {
    s_->Report(*t_, ConnState::kNew);
    if (auto tc = std::dynamic_pointer_cast<tls::Conn>(conn_)) {
      if (!co_await Handshake(*tc)) {
        Close();
        co_return;
      }
    }
    bool first = true;
    for (;;) {
      bool keep = false;
      if (co_await NextRequest(first)) keep = co_await ServeOne();
      first = false;
      if (hijacked_) co_return;
      // A connection that could have served another request has nothing unread to drain.
      if (keep) linger_ = false;
      if (!keep || s_->ShuttingDown) break;
      int active = static_cast<int>(ConnState::kActive);
      if (!t_->State.compare_exchange_strong(active, static_cast<int>(ConnState::kIdle))) break;
      s_->Report(*t_, ConnState::kIdle);
      if (s_->ShuttingDown) break;
    }
    // The read left running for the next request uses this connection's reader.
    if (carry_) {
      carry_ = false;
      co_await StopBackgroundRead(x_);
    }
    if (linger_) co_await Linger();
    Close();
  }

  // Sets the read limit for the next request's head, and waits for the background read that
  // went on after the last answer (an idle connection waits here); false when the connection
  // has ended.
  asio::awaitable<bool> NextRequest(bool first) {
    const auto& c = s_->Config;
    if (first) {
      t_->FirstDeadline = Earliest(After(HeaderTimeout()), After(c.ReadTimeout));
      conn_->SetReadDeadline(s_->ShuttingDown ? Earliest(t_->FirstDeadline, t_->Created + kNewConnIdle.Chrono())
                                               : t_->FirstDeadline);
    } else {
      Duration idle = c.IdleTimeout.IsZero() ? c.ReadTimeout : c.IdleTimeout;
      conn_->SetReadDeadline(After(idle));
    }
    linger_ = false;
    if (!carry_) co_return true;
    carry_ = false;
    co_await x_->BgDone.Wait();
    co_return !x_->BgFailed;
  }

  void Close() {
    conn_->Close();
    t_->State.store(static_cast<int>(ConnState::kClosed));
    s_->Report(*t_, ConnState::kClosed);
    CancelFunc cancel;
    {
      std::lock_guard lock(t_->Mu);
      cancel = std::move(t_->Cancel);
    }
    if (cancel) cancel();
  }

  // Ends the sending side, then reads and drops what the client still sends, within bounds.
  asio::awaitable<void> Linger() {
    int s = t_->State.load();
    if (s == kClosing || !t_->State.compare_exchange_strong(s, kLingering)) co_return;
    if (!co_await conn_->CloseWrite()) co_return;
    conn_->SetReadDeadline(Clock::now() + kLingerTime.Chrono());
    size_t total = reader_.TakeBuffered().size();
    uint8_t scratch[16384];
    while (total < kLingerBytes) {
      auto n = co_await conn_->Read(scratch);
      if (!n) break;
      total += *n;
    }
  }

  // Runs the TLS handshake within the header limit; the stalled peer's error reads "i/o timeout".
  asio::awaitable<bool> Handshake(tls::Conn& tc) {
    const auto& c = s_->Config;
    auto deadline = Earliest(After(HeaderTimeout()), After(c.ReadTimeout));
    conn_->SetDeadline(deadline);
    Status st = co_await tc.Handshake(ctx_);
    if (!st) {
      s_->Log(Sprintf("http: TLS handshake error from %s: %v", conn_->RemoteAddr().Address, st.error()));
      co_return false;
    }
    conn_->SetDeadline(std::nullopt);
    auto state = tc.State();
    if (state.NegotiatedProtocol == "h2") {
      // Only HTTP/1.1 is spoken here; a TLS configuration must not offer h2 to this server.
      s_->Log(Sprintf("http: TLS connection from %s negotiated h2, which this server does not speak",
                      conn_->RemoteAddr().Address));
      co_return false;
    }
    tls_ = TLSState{state.Version, state.ServerName, state.NegotiatedProtocol, state.HandshakeComplete,
                    !state.PeerCertificates.empty()};
    co_return true;
  }

  Duration HeaderTimeout() const {
    const auto& c = s_->Config;
    return c.ReadHeaderTimeout.IsZero() ? c.ReadTimeout : c.ReadHeaderTimeout;
  }

  void OnFirstByte() {
    const auto& c = s_->Config;
    conn_->SetReadDeadline(Earliest(After(HeaderTimeout()), After(c.ReadTimeout)));
    for (int from : {static_cast<int>(ConnState::kNew), static_cast<int>(ConnState::kIdle)}) {
      if (t_->State.compare_exchange_strong(from, static_cast<int>(ConnState::kActive))) {
        s_->Report(*t_, ConnState::kActive);
        return;
      }
    }
  }

  asio::awaitable<void> Refuse(int status, std::string_view text) {
    linger_ = true;
    std::string line = Sprintf("%d %s", status, text);
    std::string out = Sprintf("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
                              line, line);
    (void)co_await conn_->Write(net::AsBytes(out));
  }

  // Reads and serves one request; whether the connection may serve another.
  asio::awaitable<bool> ServeOne() {
    const auto& c = s_->Config;
    uint32_t limit = static_cast<uint32_t>(std::min<size_t>(c.MaxHeaderBytes, UINT32_MAX));
    auto head = co_await reader_.ReadRequestHead(limit, &first_byte_);
    if (!head) {
      if (head.error().Is(internal::ErrHeaderTooLarge)) {
        co_await Refuse(431, "Request Header Fields Too Large");
      } else if (head.error().Is(internal::ErrMalformed)) {
        co_await Refuse(400, "Bad Request");
      }
      co_return false;
    }
    TimePoint started = Clock::now();
    conn_->SetReadDeadline(c.ReadTimeout > Duration() ? std::optional(started + c.ReadTimeout.Chrono()) : std::nullopt);
    conn_->SetWriteDeadline(After(c.WriteTimeout));

    if (head->Version != 10 && head->Version != 11) {
      co_await Refuse(505, "HTTP Version Not Supported");
      co_return false;
    }
    auto hosts = head->Header.Values("Host");
    if (hosts.size() > 1) {
      co_await Refuse(400, "Bad Request: too many Host headers");
      co_return false;
    }
    if (head->Version == 11 && hosts.empty()) {
      co_await Refuse(400, "Bad Request: missing required Host header");
      co_return false;
    }
    if (auto codings = head->Header.Values("Transfer-Encoding"); !codings.empty()) {
      // Only a body framed by chunked alone has a length both ends agree on. Anything else, or a
      // coding in HTTP/1.0, would let the body be read as the next request.
      switch (Framing(codings, head->Version)) {
        case Coding::kChunked: break;
        case Coding::kInvalid:
          co_await Refuse(400, "Bad Request: invalid Transfer-Encoding");
          co_return false;
        case Coding::kUnsupported:
          co_await Refuse(501, "Not Implemented: unsupported Transfer-Encoding");
          co_return false;
      }
    }

    URL url;
    if (head->Method == "CONNECT" && !head->Target.starts_with("/")) {
      url.Host = head->Target;
    } else {
      auto u = URL::ParseRequestURI(head->Target);
      if (!u) {
        co_await Refuse(400, "Bad Request");
        co_return false;
      }
      url = std::move(*u);
    }

    const std::shared_ptr<Exchange>& x = x_;
    x->Begin();
    auto [req_ctx, cancel_request] = WithCancel(ctx_);
    x->CancelRequest = std::move(cancel_request);

    Request r(std::move(req_ctx));
    r.Method = std::move(head->Method);
    r.RequestURI = std::move(head->Target);
    r.URL = std::move(url);
    r.ProtoMinor = head->Version == 10 ? 0 : 1;
    r.Proto = head->Version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.Header = std::move(head->Header);
    r.Header.Del("Host");
    r.Host = !r.URL.Host.empty() ? r.URL.Host : (hosts.empty() ? std::string() : hosts.front());
    r.ContentLength = head->Chunked ? -1 : std::max<int64_t>(head->ContentLength, 0);
    r.Close = !head->KeepAlive;
    r.RemoteAddr = conn_->RemoteAddr().Address;
    r.LocalAddr = conn_->LocalAddr().Address;
    r.TLS = tls_;
    // The body object of the last request serves again unless something kept it.
    if (!body_ || body_.use_count() > 1) body_ = std::make_shared<ServerBody>(x);
    body_->Begin();
    r.Body = body_;

    ResponseImpl& w = w_;
    w.Begin(r.Method, head->Version, r.Close);

    if (std::string expect = r.Header.Get("Expect"); !expect.empty()) {
      if (EqualFold(expect, "100-continue") && head->Version >= 11) {
        x->ExpectContinue = head->HasBody;
      } else {
        w.WriteHeader(417);
        (void)co_await w.Finish();
        linger_ = true;
        x->HandlerDone = true;
        x->EndRequest();
        co_return false;
      }
    }
    if (!head->HasBody) StartBackgroundRead(x);

    std::string failure;
    try {
      co_await s_->Config.Handler->ServeHTTP(w, r);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
    x->HandlerDone = true;
    if (!failure.empty()) s_->Log(Sprintf("http: panic serving %s: %s", r.RemoteAddr, failure));
    if (w.hijacked()) {
      hijacked_ = true;
      x->EndRequest();
      co_return false;
    }
    if (!failure.empty()) {
      co_await StopBackgroundRead(x);
      x->EndRequest();
      co_return false;
    }
    Status st = co_await w.Finish();
    linger_ = st.has_value();
    if (st && !w.close_after() && head->KeepAlive && !x->ClientGone && !x->BodyError && x->BgRunning &&
        reader_.Buffered() == 0) {
      // Rather than stopping the read that watches for the client going away and starting
      // another, let it go on as the read of the next request. (With bytes of the next request
      // already buffered it may wait for nothing, so it is stopped as usual.)
      x->EndRequest();
      carry_ = true;
      co_return true;
    }
    co_await StopBackgroundRead(x);
    x->EndRequest();
    bool keep = st && !w.close_after() && head->KeepAlive && !x->ClientGone && !x->BodyError;
    if (keep && !reader_.BodyDone()) {
      if (x->ExpectContinue && !x->ContinueSent) co_return false;  // the client may never send it
      keep = co_await Drain();
    }
    co_return keep;
  }

  // Reads what is left of a body the handler did not read; false when too much is left.
  asio::awaitable<bool> Drain() {
    uint8_t scratch[16384];
    size_t total = 0;
    while (total <= kMaxDrain) {
      auto n = co_await reader_.ReadBody(scratch);
      if (!n) co_return n.error().Is(net::ErrEOF);
      total += *n;
    }
    co_return false;
  }

 public:
  // Hands the connection over to a hijacking handler.
  asio::awaitable<net::ConnPtr> TakeOver(std::shared_ptr<Exchange> x) {
    co_await StopBackgroundRead(x);
    conn_->SetDeadline(std::nullopt);
    t_->State.store(static_cast<int>(ConnState::kHijacked));
    s_->Report(*t_, ConnState::kHijacked);
    s_->Untrack(t_);
    co_return internal::WithBuffered(conn_, reader_.TakeBuffered());
  }

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<ConnTrack> t_;
  net::ConnPtr conn_;
  internal::Reader reader_;
  std::shared_ptr<Exchange> x_;
  ResponseImpl w_;
  std::shared_ptr<ServerBody> body_;
  const std::function<void()> first_byte_;
  Context ctx_;
  std::optional<TLSState> tls_;
  bool hijacked_ = false;
  // The last request was answered: closing drains the input first.
  bool linger_ = false;
  // The background read went on after the last answer, as the read of the next request.
  bool carry_ = false;
};

asio::awaitable<Result<net::ConnPtr>> ResponseImpl::Hijack() {
  if (hijacked_) co_return Error(ErrHijacked);
  if (failed_) co_return failed_;
  if (wrote_header_ && !committed_) Commit(false);
  BRINMOR_CO_TRY(co_await WritePending());
  hijacked_ = true;
  co_return co_await x_->Sc->TakeOver(x_);
}

asio::awaitable<void> ServeConn(std::shared_ptr<State> s, std::shared_ptr<ConnTrack> t, Context base) {
  auto ex = co_await asio::this_coro::executor;
  std::string failure;
  try {
    ServerConn sc(s, t, std::move(base), ex);
    failure = co_await sc.Run();
  } catch (const std::exception& e) {
    failure = Sprintf("http: connection ended with an exception: %s", e.what());
  } catch (...) {
    failure = "http: connection ended with an unknown exception";
  }
  if (!failure.empty()) {
    s->Log(failure);
    t->Conn->Close();
  }
  s->Untrack(t);
}

}  // namespace

namespace {

// The exchange that received r while its handler runs, or null.
std::shared_ptr<Exchange> ExchangeOf(const Request& r) {
  const std::weak_ptr<Exchange>* found = r.Context().Value(kExchangeKey);
  if (found == nullptr) return nullptr;
  std::shared_ptr<Exchange> x = found->lock();
  if (!x || x->HandlerDone || x->Writer == nullptr) return nullptr;
  return x;
}

void Stream(Exchange& x, Duration read_idle, Duration write_idle) {
  x.Stream = true;
  x.StreamReadIdle = read_idle;
  x.StreamWriteIdle = write_idle;
  // Each later read of the body and each write moves its own deadline before it starts, so the
  // whole-exchange deadlines set at the head no longer bound anything.
}

}  // namespace

void StreamResponse(const Request& r, Duration idle) {
  if (std::shared_ptr<Exchange> x = ExchangeOf(r)) Stream(*x, idle, idle);
}

void StreamResponse(const Request& r) {
  std::shared_ptr<Exchange> x = ExchangeOf(r);
  if (!x || x->Sc == nullptr) return;
  const ServerConfig& c = x->Sc->Config();
  Stream(*x, c.ReadTimeout, c.WriteTimeout);
}

Server::Server(ServerConfig config) : state_(std::make_shared<State>(std::move(config))) {
  BRINMOR_CHECK(state_->Config.Handler != nullptr, "http: Server needs a Handler");
}

Server::~Server() { Close(); }

void Server::Close() { state_->CloseAll(); }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(state_->Mu);
  state_->on_shutdown.push_back(std::move(fn));
}

asio::awaitable<Status> Server::Serve(Context ctx, net::ListenerPtr listener) {
  auto s = state_;
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(s->Mu);
    if (!s->Tasks) s->Tasks.emplace(ex);
    if (s->ShuttingDown) {
      listener->Close();
      co_return Error(ErrServerClosed);
    }
    s->Listeners.insert(listener);
  }
  std::weak_ptr<State> weak = s;
  auto stop = ctx.OnDone([weak] {
    if (auto st = weak.lock()) st->CloseAll();
  });
  Duration backoff;
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      if (Error e = ctx.Err()) co_return e;
      // The accept takes no context: this error is the serving task's own cancellation.
      if (accepted.error().Is(ErrCanceled)) co_return accepted.error();
      if (s->ShuttingDown) {
        listener->Close();
        co_return Error(ErrServerClosed);
      }
      if (accepted.error().Is(net::ErrClosed)) {
        std::lock_guard lock(s->Mu);
        s->Listeners.erase(listener);
        co_return accepted.error();
      }
      backoff = backoff.IsZero() ? 5 * Millisecond : std::min(backoff * 2, Duration(Second));
      s->Log(Sprintf("http: Accept error: %v; retrying in %v", accepted.error(), backoff));
      (void)co_await Sleep(ctx, backoff);
      continue;
    }
    backoff = Duration();
    auto track = std::make_shared<ConnTrack>(*accepted);
    if (!s->Track(track)) {
      track->Conn->Close();
      continue;
    }
    s->Tasks->Spawn(track->Executor, ServeConn(s, track, ctx));
  }
}

asio::awaitable<Status> Server::Shutdown(Context ctx) {
  auto s = state_;
  s->ShuttingDown = true;
  s->CloseListeners();
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(s->Mu);
    fns = s->on_shutdown;
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& fn : fns) asio::post(ex, fn);
  s->CloseIdle();
  if (Status st = co_await s->Tracked.Wait(ctx); !st) {
    s->CloseAll();
    co_return st.error();
  }
  co_return Ok();
}

}  // namespace brinmor::platform::http
