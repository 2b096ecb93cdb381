#include "platform/http/reverse_proxy.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>

#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/server.h"
#include "platform/net/copy.h"
#include "platform/net/dial.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::platform::http {

namespace {

// Body bytes are moved through a buffer of at most this size, made for the exchange and freed
// with it.
constexpr size_t kCopyBuffer = 32 * 1024;

std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The deadline of an idle limit, renewed only once a quarter of the limit has gone by: moving a
// deadline costs a system call, and a stream moves many pieces per second.
class IdleClock {
 public:
  explicit IdleClock(Duration idle) : idle_(idle) {}

  bool Enabled() const { return idle_ > Duration(); }
  // The renewed deadline, or none while the current one is fresh enough.
  std::optional<TimePoint> Renew() {
    if (!Enabled()) return std::nullopt;
    TimePoint now = Clock::now();
    if (armed_ && *armed_ - now > (idle_ * 3 / 4).Chrono()) return std::nullopt;
    armed_ = now + idle_.Chrono();
    return armed_;
  }
  std::optional<TimePoint> Armed() const { return armed_; }

 private:
  Duration idle_;
  std::optional<TimePoint> armed_;
};

// A connection that is ended once it has moved no byte, in either direction, for the idle
// limit: each read or write renews the deadline of both directions, so a stream whose bytes
// flow one way only is not cut. Deadlines set by the user of the connection still apply.
class IdleConn final : public net::WrappedConn {
 public:
  IdleConn(net::ConnPtr inner, Duration idle) : WrappedConn(std::move(inner)), clock_(idle) {}

  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    Touch();
    co_return co_await Wrapped()->Read(buf);
  }
  asio::awaitable<Result<size_t>> ReadWhenReady(net::MutableBytes buf) override {
    Touch();
    co_return co_await Wrapped()->ReadWhenReady(buf);
  }
  asio::awaitable<Status> Write(net::Bytes data) override {
    Touch();
    co_return co_await Wrapped()->Write(data);
  }
  asio::awaitable<Status> WriteBuffers(std::span<const net::Bytes> buffers) override {
    Touch();
    co_return co_await Wrapped()->WriteBuffers(buffers);
  }
  void SetReadDeadline(std::optional<TimePoint> t) override {
    read_ = t;
    Wrapped()->SetReadDeadline(Earliest(read_, clock_.Armed()));
  }
  void SetWriteDeadline(std::optional<TimePoint> t) override {
    write_ = t;
    Wrapped()->SetWriteDeadline(Earliest(write_, clock_.Armed()));
  }

 private:
  void Touch() {
    auto armed = clock_.Renew();
    if (!armed) return;
    Wrapped()->SetReadDeadline(Earliest(read_, armed));
    Wrapped()->SetWriteDeadline(Earliest(write_, armed));
  }

  IdleClock clock_;
  std::optional<TimePoint> read_, write_;
};

net::ConnPtr WithIdleLimit(net::ConnPtr conn, Duration idle) {
  if (idle <= Duration()) return conn;
  return std::make_shared<IdleConn>(std::move(conn), idle);
}

struct DialWithIdle {
  ClientDialFunc Dial;
  Duration Idle;
};

asio::awaitable<Result<net::ConnPtr>> DialIdle(std::shared_ptr<const DialWithIdle> d, Context ctx, std::string network,
                                               std::string address) {
  Result<net::ConnPtr> conn = co_await d->Dial(std::move(ctx), std::move(network), std::move(address));
  if (!conn) co_return conn;
  co_return WithIdleLimit(std::move(*conn), d->Idle);
}

asio::awaitable<Result<net::ConnPtr>> DirectDial(Context ctx, std::string network, std::string address) {
  co_return co_await net::Dial(std::move(ctx), std::move(network), std::move(address));
}

class ReverseProxy final : public ReverseProxyHandler {
 public:
  explicit ReverseProxy(ReverseProxyOptions options) : options_(std::move(options)) {
    BRINMOR_CHECK(options_.Rewrite != nullptr, "http: ReverseProxy needs a Rewrite");
    options_.Transport.Proxy = nullptr;
    options_.Transport.MaxRedirects = 0;
    options_.Transport.MaxIdleConnsPerHost = options_.MaxIdleConnsPerTarget;
    auto dial = std::make_shared<DialWithIdle>();
    dial->Dial = options_.Transport.Dial ? options_.Transport.Dial : ClientDialFunc(&DirectDial);
    dial->Idle = options_.IdleTimeout;
    options_.Transport.Dial = std::bind_front(&DialIdle, std::shared_ptr<const DialWithIdle>(std::move(dial)));
  }

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  void CloseIdleConnections() override {
    std::vector<Client> clients;
    {
      std::lock_guard lock(mu_);
      for (auto& [loop, client] : clients_) clients.push_back(client);
    }
    for (Client& client : clients) client.CloseIdleConnections();
  }

 private:
  // Each line starts with the file and line that report it.
  void Log(const std::string& line, std::source_location at = std::source_location::current()) const {
    std::string_view file = at.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string full = Sprintf("%s:%d: %s", file, static_cast<int>(at.line()), line);
    if (options_.ErrorLog)
      options_.ErrorLog(full);
    else
      std::fprintf(stderr, "%s\n", full.c_str());
  }

  // The client of the loop the request is served on.
  Client ClientFor(const asio::any_io_executor& ex) {
    const void* loop = &asio::query(ex, asio::execution::context);
    std::lock_guard lock(mu_);
    auto it = clients_.find(loop);
    if (it == clients_.end()) it = clients_.emplace(loop, Client(options_.Transport)).first;
    return it->second;
  }

  void Fail(ResponseWriter& w, const Error& err, std::source_location at = std::source_location::current()) {
    Log(Sprintf("http: proxy error: %v", err), at);
    w.WriteHeader(502);
  }

  asio::awaitable<void> Upgrade(ResponseWriter& w, Response resp, std::string requested);
  asio::awaitable<void> CopyBody(ResponseWriter& w, Response resp);

  ReverseProxyOptions options_;
  std::mutex mu_;
  std::map<const void*, Client> clients_;
};

// The inbound request as it goes on, before the rewrite: without the fields of one connection
// and without the inbound forwarding fields, which the rewrite sets again.
Request Outbound(const Request& r, const std::string& upgrade) {
  Request out = r;
  RemoveHopByHopHeaders(out.Header);
  // "trailers" in Te says the client takes trailers; it is kept, as the target may send them.
  for (const std::string& te : r.Header.Values("Te")) {
    if (HasToken(te, "trailers")) {
      out.Header.Set("Te", "trailers");
      break;
    }
  }
  if (!upgrade.empty()) {
    out.Header.Set("Connection", "Upgrade");
    out.Header.Set("Upgrade", upgrade);
  }
  for (const char* name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.Header.Del(name);
  out.Close = false;
  out.RequestURI.clear();
  return out;
}

// One direction of an upgraded pair. A failure (not an orderly end) closes both connections, so
// that the other direction, waiting on a peer that may never speak again, ends too.
asio::awaitable<void> CopyOneWay(net::ConnPtr dst, net::ConnPtr src) {
  Result<uint64_t> copied = co_await net::Copy(dst, src);
  if (!copied) {
    dst->Close();
    src->Close();
  }
}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  auto ex = co_await asio::this_coro::executor;
  // The server's whole-exchange limits give way to the idle limit of the proxied streams.
  StreamResponse(r, options_.IdleTimeout);

  std::string upgrade = UpgradeType(r.Header);
  Request out = Outbound(r, upgrade);
  if (r.ContentLength == 0) out.Body = nullptr;
  options_.Rewrite(out, r);

  Client client = ClientFor(ex);
  Result<Response> resp = co_await client.Do(r.Context(), std::move(out));
  if (!resp) {
    Fail(w, resp.error());
    co_return;
  }
  if (resp->StatusCode == 101) {
    co_await Upgrade(w, std::move(*resp), std::move(upgrade));
    co_return;
  }
  co_await CopyBody(w, std::move(*resp));
}

asio::awaitable<void> ReverseProxy::CopyBody(ResponseWriter& w, Response resp) {
  RemoveHopByHopHeaders(resp.Header);
  for (const auto& [name, value] : resp.Header) w.Header().Add(name, value);
  w.WriteHeader(resp.StatusCode);
  // A body of unknown length is a stream (events, a long poll): each piece goes out at once.
  const bool stream = resp.ContentLength < 0;
  // A short answer of known length takes a buffer of its size, not the whole copy buffer (and
  // none is cleared: every byte is read into before it is written).
  const size_t size = resp.ContentLength >= 0 && static_cast<uint64_t>(resp.ContentLength) < kCopyBuffer
                          ? std::max<size_t>(static_cast<size_t>(resp.ContentLength), 1)
                          : kCopyBuffer;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  for (;;) {
    Result<size_t> n = co_await resp.Body->Read(net::MutableBytes(buf.get(), size));
    if (!n) {
      if (n.error().Is(net::ErrEOF)) break;
      // The answer has begun and cannot become an error any more: the client must not take
      // what it got for the whole body, so its connection is closed without the body's end.
      Log(Sprintf("http: proxy error: reading the target's body: %v", n.error()));
      resp.Body->Close();
      (void)co_await w.Flush();
      Result<net::ConnPtr> conn = co_await w.Hijack();
      if (conn) (*conn)->Close();
      co_return;
    }
    Status written = co_await w.Write(net::Bytes(buf.get(), *n));
    if (!written) {
      // The client has gone; what the target still sends is dropped with its connection.
      resp.Body->Close();
      co_return;
    }
    if (stream) {
      Status flushed = co_await w.Flush();
      if (!flushed) {
        resp.Body->Close();
        co_return;
      }
    }
  }
}

asio::awaitable<void> ReverseProxy::Upgrade(ResponseWriter& w, Response resp, std::string requested) {
  net::ConnPtr target = resp.Upgraded;
  std::string offered = UpgradeType(resp.Header);
  if (!target || requested.empty() || !EqualFold(offered, requested)) {
    if (target) target->Close();
    Fail(w, Errorf("backend tried to switch protocol %q when %q was requested", offered, requested));
    co_return;
  }
  for (const auto& [name, value] : resp.Header) w.Header().Add(name, value);
  w.WriteHeader(101);
  Result<net::ConnPtr> hijacked = co_await w.Hijack();
  if (!hijacked) {
    target->Close();
    Log(Sprintf("http: proxy error: taking over the client's connection: %v", hijacked.error()));
    co_return;
  }
  net::ConnPtr client = WithIdleLimit(std::move(*hijacked), options_.IdleTimeout);
  using namespace asio::experimental::awaitable_operators;
  co_await (CopyOneWay(target, client) && CopyOneWay(client, target));
  client->Close();
  target->Close();
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  for (const std::string& list : h.Values("Connection"))
    ForEachToken(list, [&](std::string_view name) { h.Del(name); });
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                           "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    h.Del(name);
}

std::string UpgradeType(const Header& h) {
  bool upgrade = false;
  for (const std::string& list : h.Values("Connection")) upgrade = upgrade || HasToken(list, "upgrade");
  return upgrade ? h.Get("Upgrade") : std::string();
}

std::shared_ptr<ReverseProxyHandler> NewReverseProxy(ReverseProxyOptions options) {
  return std::make_shared<ReverseProxy>(std::move(options));
}

}  // namespace brinmor::platform::http
