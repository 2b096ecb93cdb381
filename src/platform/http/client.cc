/*
 * Runs HTTP/1.1 requests over pooled connections. Do applies the timeout, lets EditRequest change
 * the request once and follows redirects. For each hop, Send takes an idle connection from State
 * or has Connect make one, and Exchange writes the request and reads the answer's head on that
 * connection's executor. An answer's body is a ClientBody that owns the connection: reading to the
 * end returns a reusable one to State, while closing or dropping it early closes the connection.
 * Copies of a client share State, whose idle map is guarded by mu.
 */
#include "platform/http/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/http/buffered_conn.h"
#include "platform/http/wire.h"
#include "platform/net/dial.h"
#include "platform/tls/conn.h"

namespace brinmor::platform::http {

namespace {

// One connection with its parser. The reader is built on a raw pointer to conn, so conn is
// declared first and destroyed after it.
struct PersistConn {
  net::ConnPtr conn;
  std::unique_ptr<internal::Reader> reader;
  std::string key;
  TimePoint idle_since;
  std::optional<TLSState> tls;
};
using PersistPtr = std::unique_ptr<PersistConn>;

// Runs op on ex: a connection is used on the executor it was made on.
template <class T>
asio::awaitable<T> OnExecutor(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto current = co_await asio::this_coro::executor;
  // Already on the right executor: awaiting directly avoids spawning another coroutine.
  if (current == ex) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(ex, ReturningErrors(std::move(op)), asio::use_awaitable);
}

asio::awaitable<Result<net::ConnPtr>> DefaultDial(Context ctx, std::string network, std::string address) {
  co_return co_await net::Dial(std::move(ctx), std::move(network), std::move(address));
}

// "Get", "Post": how a failed request is named in its error.
std::string MethodName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// The context's own error when it is why an operation failed. The connection's deadline is the
// context's, and may be noticed a moment before the context's timer fires.
Error ContextError(Context ctx, const Error& failure) {
  // An empty Error means the context was not the cause, and the caller then reports the original
  // failure.
  if (Error e = ctx.Err()) return e;
  if (failure.Is(net::ErrIOTimeout) && ctx.Deadline() && Clock::now() >= *ctx.Deadline())
    return Error(brinmor::ErrDeadlineExceeded);
  return {};
}

// Ends a client's Timeout once the exchange and its body are over.
struct TimeoutGuard {
  explicit TimeoutGuard(CancelFunc c) : cancel(std::move(c)) {}
  ~TimeoutGuard() {
    if (cancel) cancel();
  }
  CancelFunc cancel;
};

}  // namespace

struct Client::State {
  explicit State(ClientConfig c) : config(std::move(c)) {
    if (!config.Dial) config.Dial = &DefaultDial;
  }
  ~State() { CloseIdle(); }

  ClientConfig config;
  std::mutex mu;
  // Keyed by scheme, address and proxy. Each list has the most recently used connection at the
  // back.
  std::map<std::string, std::deque<PersistPtr>> idle;
  std::once_flag tls_once;
  Result<std::shared_ptr<const tls::ClientContext>> tls_context = Error("no TLS configuration");

  Result<std::shared_ptr<const tls::ClientContext>> TLSContext() {
    // Runs once per State, on the first https connection. A failure to build the default context
    // is kept too, and later calls return the same error.
    std::call_once(tls_once, [this] {
      if (config.TLS) {
        tls_context = config.TLS;
        return;
      }
      // The system's roots; each connection names the host it verifies.
      tls_context = tls::ClientContext::New(tls::ClientConfig{});
    });
    return tls_context;
  }

  // Returns null when the caller must connect. The search starts at the back, so the connection
  // idle for the shortest time is tried first; with a 90 second limit, one idle for 89 seconds is
  // taken and one idle for 90 is discarded.
  PersistPtr Take(const std::string& key) {
    if (config.DisableKeepAlives) return nullptr;
    std::vector<PersistPtr> stale;
    PersistPtr found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty()) {
        PersistPtr pc = std::move(list.back());
        list.pop_back();
        if (Clock::now() - pc->idle_since < config.IdleConnTimeout.Chrono()) {
          found = std::move(pc);
          break;
        }
        stale.push_back(std::move(pc));
      }
      // Drops the entry with its last connection, so the map does not collect empty lists for old
      // hosts.
      if (list.empty()) idle.erase(it);
    }
    // Stale connections are closed only after mu is released, so closing does not hold up other
    // tasks using the pool.
    for (auto& pc : stale) pc->conn->Close();
    return found;
  }

  // Takes ownership in every case: the connection is either stored or closed. When the host's list
  // is full, the newcomer is the one closed.
  void Put(PersistPtr pc) {
    if (!config.DisableKeepAlives && config.MaxIdleConnsPerHost > 0) {
      pc->idle_since = Clock::now();
      std::lock_guard lock(mu);
      auto& list = idle[pc->key];
      if (list.size() < static_cast<size_t>(config.MaxIdleConnsPerHost)) {
        list.push_back(std::move(pc));
        return;
      }
    }
    pc->conn->Close();
  }

  void CloseIdle() {
    std::map<std::string, std::deque<PersistPtr>> all;
    {
      std::lock_guard lock(mu);
      // Empties the pool under the lock and closes outside it. Connections in use are not in the
      // map, so they are untouched.
      all.swap(idle);
    }
    for (auto& [key, list] : all)
      for (auto& pc : list) pc->conn->Close();
  }
};

namespace {

using State = Client::State;

asio::awaitable<Result<size_t>> ReadOn(internal::Reader* reader, net::MutableBytes buf) {
  co_return co_await reader->ReadBody(buf);
}

// A response body read from its connection; at its end the connection goes back to the pool.
class ClientBody final : public Body {
 public:
  ClientBody(std::shared_ptr<State> s, PersistPtr pc, bool reusable, Context ctx, Context::Registration reg,
             std::shared_ptr<TimeoutGuard> guard)
      : s_(std::move(s)),
        pc_(std::move(pc)),
        reusable_(reusable),
        ctx_(std::move(ctx)),
        reg_(std::move(reg)),
        guard_(std::move(guard)) {}
  ~ClientBody() override { Finish(false); }

  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    // A null pc_ means the connection has been given up. done_ then tells a body read to its end,
    // which keeps answering net::ErrEOF, from one closed early or failed.
    if (!pc_) co_return done_ ? Error(net::ErrEOF) : Error(ErrBodyReadAfterClose);
    auto n = co_await OnExecutor(pc_->conn->Executor(), ReadOn(pc_->reader.get(), buf));
    if (!n) {
      bool end = n.error().Is(net::ErrEOF);
      Error ctx_err = end ? Error() : ContextError(ctx_, n.error());  // before Finish ends the timeout
      Finish(end);
      if (ctx_err) co_return ctx_err;
      co_return n;
    }
    // Gives the connection back with the read that delivers the last byte, so a caller who stops
    // there without reading net::ErrEOF still lets it be reused.
    if (pc_->reader->BodyDone()) Finish(true);
    co_return n;
  }

  void Close() override { Finish(false); }

 private:
  void Finish(bool complete) {
    // Makes later calls harmless, such as the destructor's after a complete read.
    if (!pc_) return;
    // Released before the connection can reach the pool; otherwise this context ending later would
    // close a connection that is serving another request.
    reg_.Release();
    if (complete && reusable_)
      s_->Put(std::move(pc_));
    else
      pc_->conn->Close();
    pc_.reset();
    done_ = complete;
    // Lets go of the timeout now instead of when the caller drops the body.
    guard_.reset();
  }

  // Keeps the pool alive for a body that outlives its Client.
  std::shared_ptr<State> s_;
  PersistPtr pc_;
  bool reusable_;
  Context ctx_;
  Context::Registration reg_;
  std::shared_ptr<TimeoutGuard> guard_;
  bool done_ = false;
};

// One request and the head of its answer on a connection.
struct Attempt {
  Result<Response> result = Response();
  bool has_body = false;
  bool reusable = false;
  bool retryable = false;  // failed before the server answered anything, on a reused connection
};

std::string AbsoluteTarget(const URL& u) {
  URL t = u;
  t.Username.reset();
  t.Password.reset();
  t.Fragment.clear();
  if (t.Path.empty() && t.RawPath.empty()) t.Path = "/";
  return t.String();
}

// Sends a body read from a stream, chunked or of its declared length. Its own coroutine so
// that the copy buffer is not part of every exchange's frame.
asio::awaitable<Status> SendStreamBody(net::Conn* conn, const Request* req, bool chunked) {
  uint8_t chunk[16384];
  int64_t sent = 0;
  for (;;) {
    auto n = co_await req->Body->Read(chunk);
    if (!n) {
      if (!n.error().Is(net::ErrEOF)) co_return Errorf("reading request body: %w", n.error());
      break;
    }
    sent += static_cast<int64_t>(*n);
    // Checked before the write, so no more than the declared length goes out. With ContentLength
    // 10 and two reads of 6 bytes, the first is sent and the second makes sent 12 and fails.
    if (!chunked && sent > req->ContentLength)
      co_return Errorf("http: ContentLength=%d with Body length %d", req->ContentLength, sent);
    std::string piece;
    if (chunked)
      internal::AppendChunk(piece, net::Bytes(chunk, *n));
    else
      piece.assign(reinterpret_cast<const char*>(chunk), *n);
    BRINMOR_CO_TRY(co_await conn->Write(net::AsBytes(piece)));
  }
  if (chunked) {
    std::string last;
    internal::AppendLastChunk(last);
    BRINMOR_CO_TRY(co_await conn->Write(net::AsBytes(last)));
  } else if (sent < req->ContentLength) {
    // The head has already promised more bytes than the body held. The error makes Send close the
    // connection, since the server would still be waiting for the rest.
    co_return Errorf("http: ContentLength=%d with Body length %d", req->ContentLength, sent);
  }
  co_return Ok();
}

asio::awaitable<Attempt> Exchange(std::shared_ptr<State> s, PersistConn* pc, const Request* req, Context ctx,
                                  bool absolute_form, std::optional<URL> proxy, bool reused) {
  Attempt a;
  const auto& cfg = s->config;
  net::Conn& conn = *pc->conn;
  // Replaces whatever deadline the previous exchange left on a pooled connection.
  conn.SetDeadline(ctx.Deadline());

  Header h;
  h.Set("Host", req->Host.empty() ? req->URL.Host : req->Host);
  for (const auto& [k, v] : req->Header) {
    // Host was set above, and the two framing fields are worked out below from the actual body, so
    // values given in the request's header are not copied.
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    h.AddRaw(k, v);
  }
  if (!h.Has("User-Agent") && !cfg.UserAgent.empty()) h.Set("User-Agent", cfg.UserAgent);
  const auto* string_body = dynamic_cast<const StringBody*>(req->Body.get());
  bool stream_body = false, chunked = false;
  if (!req->Body) {
    // These methods normally carry a body, so its absence is stated with an explicit zero length.
    if (req->Method == "POST" || req->Method == "PUT" || req->Method == "PATCH") h.Set("Content-Length", "0");
  } else if (string_body) {
    h.Set("Content-Length", std::to_string(string_body->Data().size()));
  } else if (req->ContentLength > 0) {
    h.Set("Content-Length", std::to_string(req->ContentLength));
    stream_body = true;
  } else {
    // A streamed body without a positive ContentLength has no known size and goes out in chunks.
    h.Set("Transfer-Encoding", "chunked");
    stream_body = chunked = true;
  }
  if (req->Close || cfg.DisableKeepAlives) h.Set("Connection", "close");
  if (absolute_form && proxy && proxy->Username)
    h.Set("Proxy-Authorization", BasicAuth(*proxy->Username, proxy->Password.value_or("")));

  std::string out = internal::SerializeRequestHead(req->Method, absolute_form ? AbsoluteTarget(req->URL) : req->URL.RequestURI(), h);
  // A body of up to 65536 bytes is appended to the head and leaves in the same write. A larger one
  // gets its own write, which avoids copying it.
  bool big = string_body && string_body->Data().size() > 64 * 1024;
  if (string_body && !big) out += string_body->Data();
  if (Status st = co_await conn.Write(net::AsBytes(out)); !st) {
    a.result = st.error();
    // Only a failure on a reused connection may be retried, because the server may have closed it
    // while it sat idle. A new connection that fails gives its error at once.
    a.retryable = reused;
    co_return a;
  }
  if (big) {
    if (Status st = co_await conn.Write(net::AsBytes(string_body->Data())); !st) {
      a.result = st.error();
      co_return a;
    }
  }
  if (stream_body) {
    if (Status st = co_await SendStreamBody(&conn, req, chunked); !st) {
      a.result = st.error();
      co_return a;
    }
  }

  Result<internal::MessageHead> head = Error(internal::ErrMalformed);
  for (;;) {
    head = co_await pc->reader->ReadResponseHead(cfg.MaxResponseHeaderBytes, req->Method == "HEAD");
    if (!head) {
      // A malformed, truncated or oversized head shows that the server did answer, so those errors
      // rule out a retry.
      a.retryable = reused && !head.error().Is(internal::ErrMalformed) && !head.error().Is(net::ErrUnexpectedEOF) &&
                    !head.error().Is(internal::ErrHeaderTooLarge);
      a.result = head.error();
      co_return a;
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (head->Status >= 100 && head->Status < 200 && head->Status != 101) continue;
    break;
  }
  Response r;
  r.StatusCode = head->Status;
  r.Status = Sprintf("%d %s", head->Status, head->Reason);
  r.Proto = head->Version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.Header = std::move(head->Header);
  r.ContentLength = head->Chunked ? -1 : head->ContentLength;
  r.TLS = pc->tls;
  a.has_body = head->HasBody;
  // 101 is excluded because the connection then leaves HTTP and belongs to the caller.
  a.reusable = head->KeepAlive && !req->Close && !cfg.DisableKeepAlives && head->Status != 101;
  if (head->Status == 101) {
    // The upgraded connection outlives this exchange, so the exchange's deadline must not cut it
    // off.
    conn.SetDeadline(std::nullopt);
    // The reader may have taken bytes past the head; they are put in front of the connection so
    // the new protocol sees them.
    r.Upgraded = internal::WithBuffered(pc->conn, pc->reader->TakeBuffered());
  }
  a.result = std::move(r);
  co_return a;
}

asio::awaitable<Result<PersistPtr>> Connect(std::shared_ptr<State> s, Context ctx, std::string scheme, std::string addr,
                                            std::string hostname, std::optional<URL> proxy, std::string key) {
  auto pc = std::make_unique<PersistConn>();
  pc->key = std::move(key);
  const auto& dial = s->config.Dial;
  // For https the proxy is asked for a connection to addr, and TLS then runs through it. For plain
  // http the client dials the proxy itself, and Exchange names the full URL in the request.
  if (proxy && scheme == "https") {
    BRINMOR_CO_TRY_ASSIGN(pc->conn, co_await DialConnect(ctx, *proxy, addr, dial));
  } else if (proxy) {
    BRINMOR_CO_TRY_ASSIGN(pc->conn, co_await dial(ctx, "tcp", CanonicalAddr(*proxy)));
  } else {
    BRINMOR_CO_TRY_ASSIGN(pc->conn, co_await dial(ctx, "tcp", addr));
  }
  if (scheme == "https") {
    auto tls_context = s->TLSContext();
    if (!tls_context) {
      pc->conn->Close();
      co_return tls_context.error();
    }
    // A name set in the configuration is verified instead of the URL's host.
    std::string name = (*tls_context)->Config().ServerName.empty() ? hostname : std::string();
    auto tc = tls::Conn::Client(pc->conn, *tls_context, std::move(name));
    // The handshake is bounded by the same deadline as the exchange that follows.
    pc->conn->SetDeadline(ctx.Deadline());
    if (Status st = co_await tc->Handshake(ctx); !st) {
      tc->Close();
      co_return st.error();
    }
    auto state = tc->State();
    pc->tls = TLSState{state.Version, state.ServerName, state.NegotiatedProtocol, state.HandshakeComplete,
                       !state.PeerCertificates.empty()};
    // Must come before the reader is made, so that the reader takes its bytes from the TLS
    // connection and not from the raw one under it.
    pc->conn = tc;
  }
  pc->reader = std::make_unique<internal::Reader>(pc->conn.get());
  co_return pc;
}

// One request without redirects: a pooled connection or a new one, retried once on a new
// connection when a reused one turns out to have been closed by the server.
asio::awaitable<Result<Response>> Send(std::shared_ptr<State> s, Context ctx, const Request* req,
                                       std::shared_ptr<TimeoutGuard> guard) {
  const URL& u = req->URL;
  if (u.Scheme != "http" && u.Scheme != "https") co_return Errorf("unsupported protocol scheme %q", u.Scheme);
  if (u.Host.empty()) co_return Error("http: no Host in request URL");
  std::optional<URL> proxy;
  if (s->config.Proxy) {
    BRINMOR_CO_TRY_ASSIGN(proxy, s->config.Proxy(*req));
  }
  std::string addr = CanonicalAddr(u);
  // Connections are shared only between requests that agree on all three parts. For https, address
  // h:443 and no proxy, the key is https|h:443|.
  std::string key = u.Scheme + "|" + addr + "|" + (proxy ? proxy->String() : std::string());
  bool absolute_form = proxy && u.Scheme == "http";
  // A StringBody is sent from Data(), which leaves its read offset alone, so a second attempt
  // sends the same bytes. A stream may already be partly consumed.
  bool replayable = !req->Body || dynamic_cast<const StringBody*>(req->Body.get());

  for (int attempt = 0;; ++attempt) {
    PersistPtr pc = s->Take(key);
    bool reused = pc != nullptr;
    if (!pc) {
      BRINMOR_CO_TRY_ASSIGN(pc, co_await Connect(s, ctx, u.Scheme, addr, u.Hostname(), proxy, key));
    }
    // A separate reference, since pc may be moved into the pool or the body below while the
    // callback and the error path still need the connection.
    auto conn = pc->conn;
    // Closing the connection is what interrupts a read or write in progress when the context ends.
    auto reg = ctx.OnDone([conn] { conn->Close(); });
    Attempt a = co_await OnExecutor(conn->Executor(), Exchange(s, pc.get(), req, ctx, absolute_form, proxy, reused));
    if (!a.result) {
      conn->Close();
      // Comes before the retry: a connection closed by the context fails like any other, and must
      // be reported as cancelled or timed out instead of being tried again.
      if (Error e = ContextError(ctx, a.result.error())) co_return e;
      if (a.retryable && replayable && attempt == 0) continue;
      co_return a.result.error();
    }
    Response r = std::move(*a.result);
    if (r.Upgraded) {
      reg.Release();
      r.Body = std::make_shared<StringBody>("");
    } else if (!a.has_body) {
      reg.Release();
      if (a.reusable)
        s->Put(std::move(pc));
      else
        conn->Close();
      r.Body = std::make_shared<StringBody>("");
    } else {
      // The registration and the timeout move into the body, so the context can still interrupt
      // reads made after Do returns.
      r.Body = std::make_shared<ClientBody>(s, std::move(pc), a.reusable, ctx, std::move(reg), std::move(guard));
    }
    co_return r;
  }
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

Client::Client(ClientConfig config) : state_(std::make_shared<State>(std::move(config))) {}

void Client::CloseIdleConnections() { state_->CloseIdle(); }

asio::awaitable<Result<Response>> Client::Get(Context ctx, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(auto req, Request::New(ctx, "GET", url));
  co_return co_await Do(std::move(ctx), std::move(req));
}

asio::awaitable<Result<Response>> Client::Do(Context ctx, Request request) {
  auto s = state_;
  std::shared_ptr<TimeoutGuard> guard;
  if (s->config.Timeout > Duration()) {
    auto [tctx, cancel] = WithTimeout(ctx, s->config.Timeout);
    ctx = std::move(tctx);
    guard = std::make_shared<TimeoutGuard>(std::move(cancel));
  }
  Request cur = std::move(request);
  // Kept for the errors that name the original request, since cur changes with each redirect.
  std::string first_url = cur.URL.Redacted();
  if (s->config.EditRequest) {
    Status edited = co_await s->config.EditRequest(ctx, &cur);
    if (!edited) co_return Errorf("%s %q: %w", MethodName(cur.Method), first_url, edited.error());
  }
  for (int redirects = 0;; ++redirects) {
    auto r = co_await Send(s, ctx, &cur, guard);
    if (!r) co_return Errorf("%s %q: %w", MethodName(cur.Method), cur.URL.Redacted(), r.error());
    // Any answer that is not a followed redirect goes to the caller with its body unread.
    if (s->config.MaxRedirects <= 0 || !IsRedirect(r->StatusCode)) co_return r;
    std::string location = r->Header.Get("Location");
    if (location.empty()) co_return r;
    auto loc = URL::Parse(location);
    if (!loc) {
      r->Body->Close();
      co_return Errorf("%s %q: failed to parse Location header %q: %w", MethodName(cur.Method), cur.URL.Redacted(),
                       location, loc.error());
    }
    // With MaxRedirects 2, two redirects are followed and a third redirect answer is an error.
    if (redirects >= s->config.MaxRedirects) {
      r->Body->Close();
      co_return Errorf("%s %q: stopped after %d redirects", MethodName(cur.Method), first_url, s->config.MaxRedirects);
    }
    // 307 and 308 repeat the method and body. The other codes turn the request into a GET without
    // a body, except that HEAD stays HEAD.
    bool keep_body = r->StatusCode == 307 || r->StatusCode == 308;
    // A body that cannot be sent again ends the chase here.
    if (keep_body && cur.Body && !dynamic_cast<const StringBody*>(cur.Body.get())) co_return r;
    // Read a little of the redirect's body so its connection can be reused.
    (void)co_await ReadAll(r->Body, 2048);
    // Does nothing if the body was read to its end, as its connection has been given back by then.
    // After a failed or oversized read it is closed already.
    r->Body->Close();
    Request next(ctx);
    next.URL = cur.URL.ResolveReference(*loc);
    // A Host set on the first request is not carried over; the new URL decides it.
    next.Host = next.URL.Host;
    // EditRequest is not called again, so fields it added reach later hops through this copy.
    next.Header = cur.Header;
    next.Method = keep_body || cur.Method == "HEAD" ? cur.Method : "GET";
    if (keep_body) {
      if (auto* sb = dynamic_cast<const StringBody*>(cur.Body.get())) next.SetBody(sb->Data());
    } else {
      // The body it described is no longer sent.
      next.Header.Del("Content-Type");
    }
    if (next.URL.Hostname() != cur.URL.Hostname()) {
      // Credentials meant for one host are not sent to another.
      next.Header.Del("Authorization");
      next.Header.Del("Cookie");
      next.Header.Del("Www-Authenticate");
    }
    cur = std::move(next);
  }
}

}  // namespace brinmor::platform::http
