#include "tunnel/routing/bridge.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/net/copy.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"
#include "platform/net/tcp.h"
#include "platform/net/wrapped_conn.h"
#include "platform/proxyproto/conn.h"

namespace brinmor::tunnel::routing {

namespace pnet = platform::net;
namespace pp = platform::proxyproto;

namespace {

constexpr Duration kDefaultDialTimeout = 10 * Second;

Result<pp::Endpoint> TcpEndpoint(const pnet::Addr& addr) {
  BRINMOR_TRY_ASSIGN(auto hp, pnet::SplitHostPort(addr.Address));
  BRINMOR_TRY_ASSIGN(auto ip, pnet::IP::Parse(hp.Host));
  int port = 0;
  for (char c : hp.Port) {
    if (c < '0' || c > '9' || port > 65535) return Errorf("tcpproxy: bad port in %q", addr.Address);
    port = port * 10 + (c - '0');
  }
  if (hp.Port.empty() || port > 65535) return Errorf("tcpproxy: bad port in %q", addr.Address);
  return pp::Endpoint{.Ip = ip.Unmap(), .Port = static_cast<uint16_t>(port), .Path = {}};
}

// The connection that routing peeked at, when conn is the routing layer itself; else conn. The
// layers under another wrapper (the server's half-close wrapper) are that wrapper's own.
const pnet::ConnPtr& Unrouted(const pnet::ConnPtr& conn) {
  if (auto* routed = pnet::TopLayer<Conn>(conn)) return routed->Wrapped();
  return conn;
}

void SetKeepAlive(const pnet::ConnPtr& conn, Duration period) {
  if (auto* tcp = pnet::TopLayer<pnet::TcpConn>(Unrouted(conn))) {
    (void)tcp->SetKeepAlive(true);
    (void)tcp->SetKeepAlivePeriod(period);
  }
}

struct CopyResult {
  uint64_t Written = 0;
  Error Err;
};

// One direction: the peeked bytes first, then the connections themselves (so two sockets
// splice inside the kernel), then the destination's write side is closed.
asio::awaitable<CopyResult> ProxyCopy(pnet::ConnPtr dst, pnet::ConnPtr src, pnet::CopyOptions options) {
  if (auto* peeked = pnet::TopLayer<Conn>(src); peeked != nullptr && !peeked->Peeked().empty()) {
    if (Status st = co_await dst->Write(peeked->Peeked()); !st) {
      (void)co_await Unrouted(dst)->CloseWrite();
      co_return CopyResult{0, st.error()};
    }
    peeked->ClearPeeked();
  }
  auto copied = co_await pnet::Copy(Unrouted(dst), Unrouted(src), std::move(options));
  if (copied) co_return CopyResult{*copied, {}};
  // The copy half-closes only at a normal end; after a failure the other side still learns
  // that nothing more comes.
  (void)co_await Unrouted(dst)->CloseWrite();
  co_return CopyResult{0, copied.error()};
}

// The second direction runs as a task of its own; the caller waits for its result here. The
// pair that both directions share lives in it too, and so does the pair's watchdog: one
// allocation for all.
struct Pending {
  CopyResult Result;
  Event Done;
  pnet::CopyPair Pair;

  // The watchdog: one timer per pair, woken a few times per limit. It compares the bytes the
  // pair has moved with what it saw at its last look, so that no read or write arms anything.
  std::optional<asio::steady_timer> Timer;
  pnet::ConnPtr Conn, Backend;  // closed when a limit passes
  Duration Idle, HalfClosed;    // the limits; negative: none
  int Finished = 0;             // directions that have ended; at 2 the watchdog is done
  uint64_t Seen = 0;            // Pair.Moved at the last look
  std::chrono::steady_clock::time_point Quiet;  // since when the pair has moved nothing (as far as seen)
};

void Look(const std::shared_ptr<Pending>& p);

void Woken(std::shared_ptr<Pending> p, const boost::system::error_code& ec) {
  // Cancelled: the bridge has ended, or a direction has, and that looked already.
  if (!ec) Look(p);
}

// Closes both connections once the limit of the pair's state has passed without a byte;
// otherwise waits for the next look (none in a state without a limit: the next state looks).
void Look(const std::shared_ptr<Pending>& p) {
  if (p->Finished >= 2) return;
  const Duration limit = p->Finished > 0 ? p->HalfClosed : p->Idle;
  if (limit <= Duration()) return;
  const auto now = std::chrono::steady_clock::now();
  if (p->Pair.Moved != p->Seen) {
    p->Seen = p->Pair.Moved;
    p->Quiet = now;
  }
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit.Chrono());
  if (now - p->Quiet >= span) {
    p->Conn->Close();
    p->Backend->Close();
    return;
  }
  // A quarter of the limit between looks: a pair is closed at most a quarter late.
  p->Timer->expires_at(std::min(p->Quiet + span, now + span / 4));
  p->Timer->async_wait(std::bind_front(&Woken, p));
}

// A direction has ended: the other one is now under the half-close limit, counted from now.
void DirectionEnded(const std::shared_ptr<Pending>& p) {
  if (!p->Timer) return;
  ++p->Finished;
  p->Timer->cancel();
  p->Seen = p->Pair.Moved;
  p->Quiet = std::chrono::steady_clock::now();
  Look(p);
}

asio::awaitable<void> CopyInto(std::shared_ptr<Pending> pending, pnet::ConnPtr dst, pnet::ConnPtr src,
                               pnet::CopyOptions options) {
  pending->Result = co_await ProxyCopy(std::move(dst), std::move(src), std::move(options));
  DirectionEnded(pending);
  pending->Done.Set();
}

Duration LimitOf(Duration set, Duration fallback) { return set.IsZero() ? fallback : set; }

// The errors of an ordinary end, which are not logged: a connection closed under its copy (the
// other side ended the exchange), the proxy's own stop, and a half-close towards a peer that has
// already left. A reset or a failed write is still a fault worth a line.
bool EndedInOrder(const Error& err) {
  return err.Is(pnet::ErrClosed) || err.Is(ErrCanceled) || err.Is(pnet::ErrNotConnected);
}

std::string RemoteText(const pnet::ConnPtr& conn) {
  std::string remote = conn->RemoteAddr().Address;
  if (remote.empty()) {
    const pnet::Conn& c = *conn;
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(c).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && name != nullptr ? name : typeid(c).name();
    std::free(name);
    return "[" + type + " with nil RemoteAddr]";
  }
  return remote;
}

// Whether the bridge has been told to stop, by its context or by the cancellation of its task:
// what fails then is no fault of the backend's.
bool Stopped(Context ctx, const asio::cancellation_state& task) {
  return task.cancelled() != asio::cancellation_type::none || ctx.Done();
}

void DialFailed(const BridgeOptions& options, const pnet::ConnPtr& incoming, Error err) {
  if (options.OnDialError) {
    options.OnDialError(incoming, std::move(err));
    return;
  }
  LogLine(options.Logger,
          Sprintf("tcpproxy: for incoming conn %v, error dialing %q: %v", RemoteText(incoming), options.Addr, err));
  incoming->Close();
}

}  // namespace

Result<std::optional<pp::Header>> ProxyHeaderFor(const pnet::ConnPtr& incoming, int version,
                                                 const std::vector<pp::TLV>& tlvs) {
  if (version == 0) return std::optional<pp::Header>();
  // A connection that arrived with a PROXY header passes that header on, fields and all.
  if (auto* reader = pnet::TopLayer<pp::Conn>(Unrouted(incoming)); reader && reader->ProxyHeader()) {
    return std::optional<pp::Header>(*reader->ProxyHeader());
  }
  if (version != 1 && version != 2) return Errorf("tcpproxy: unsupported PROXY protocol version %d", version);
  pp::Header h;
  h.Version = static_cast<uint8_t>(version);
  h.Command = pp::Command::kProxy;
  BRINMOR_TRY_ASSIGN(h.Source, TcpEndpoint(incoming->RemoteAddr()));
  BRINMOR_TRY_ASSIGN(h.Destination, TcpEndpoint(incoming->LocalAddr()));
  h.Transport = h.Source.Ip.Is4() ? pp::TransportProtocol::kTCP4 : pp::TransportProtocol::kTCP6;
  if (h.Source.Ip.Is4() != h.Destination.Ip.Is4()) {
    // One family per header: the destination follows the source's.
    if (h.Source.Ip.Is4()) return Errorf("tcpproxy: mixed address families %s and %s", incoming->RemoteAddr().Address,
                                         incoming->LocalAddr().Address);
    h.Destination.Ip = pnet::IP::V6(h.Destination.Ip.As16());
  }
  if (!tlvs.empty()) {
    if (version == 1) return Errorf("tcpproxy: PROXY protocol version 1 carries no extension fields");
    h.Tlvs = tlvs;
  }
  return std::optional<pp::Header>(std::move(h));
}

asio::awaitable<void> Bridge(Context ctx, const BridgeOptions* options, pnet::ConnPtr conn,
                             std::vector<pp::TLV> tlvs) {
  const BridgeOptions& o = *options;
  const asio::cancellation_state task = co_await asio::this_coro::cancellation_state;
  Duration timeout = o.DialTimeout.IsZero() ? kDefaultDialTimeout : o.DialTimeout;
  // One co_await per statement: g++ 12 mishandles a conditional between two of them.
  Result<pnet::ConnPtr> dialled = pnet::ConnPtr();  // each branch below sets it
  if (o.DialContext) {
    Context dial_ctx = ctx;
    CancelFunc cancel_dial;
    if (timeout > Duration()) std::tie(dial_ctx, cancel_dial) = WithTimeout(ctx, timeout);
    dialled = co_await o.DialContext(dial_ctx, "tcp", o.Addr);
    if (cancel_dial) cancel_dial();
  } else {
    // The platform's dial bounds itself on the loop's own timer, and only when it must wait.
    Duration bound = timeout > Duration() ? timeout : Duration();
    dialled = co_await pnet::Dial(ctx, "tcp", o.Addr, bound);
  }
  if (!dialled) {
    if (Stopped(ctx, task)) conn->Close();
    else DialFailed(o, conn, dialled.error());
    co_return;
  }
  pnet::ConnPtr backend = std::move(*dialled);
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  // Every way out closes both; so does the end of ctx, which no copy would notice otherwise. The
  // callback reaches both through this frame, which the registration never outlives, so that it
  // allocates nothing of its own.
  struct Ends {
    asio::any_io_executor Loop;
    pnet::ConnPtr conn, backend;
    void Close() const {
      conn->Close();
      backend->Close();
    }
  } ends{std::move(loop), conn, backend};
  Defer close_both([&ends] { ends.Close(); });
  Context::Registration stopping = ctx.OnDone([&ends] {
    asio::post(ends.Loop, [conn = ends.conn, backend = ends.backend] {
      conn->Close();
      backend->Close();
    });
  });

  auto header = ProxyHeaderFor(conn, o.ProxyProtocolVersion, tlvs.empty() ? o.TLVs : tlvs);
  Status sent = header ? Ok() : Status(header.error());
  if (header && *header) sent = co_await pp::WriteHeader(backend, std::move(**header));
  if (!sent) {
    if (!Stopped(ctx, task)) DialFailed(o, conn, sent.error());
    co_return;
  }

  Duration keep_alive = o.KeepAlivePeriod.IsZero() ? kDefaultKeepAlivePeriod : o.KeepAlivePeriod;
  if (keep_alive > Duration()) {
    SetKeepAlive(conn, keep_alive);
    SetKeepAlive(backend, keep_alive);
  }
  if (o.NegotiateBackendFunc) {
    if (Status st = co_await o.NegotiateBackendFunc(conn, backend); !st) {
      if (!Stopped(ctx, task)) DialFailed(o, conn, st.error());
      co_return;
    }
  }
  if (o.AccessLogger) o.AccessLogger(conn, backend);

  auto pending = std::make_shared<Pending>();
  pending->Idle = LimitOf(o.IdleTimeout, kDefaultIdleTimeout);
  pending->HalfClosed = LimitOf(o.HalfCloseTimeout, kDefaultHalfCloseTimeout);
  if (pending->Idle > Duration() || pending->HalfClosed > Duration()) {
    pending->Timer.emplace(ends.Loop);
    pending->Conn = conn;
    pending->Backend = backend;
    pending->Quiet = std::chrono::steady_clock::now();
    Look(pending);
  }
  // However the bridge ends, the watchdog ends with it (its cancelled wait lets go of the pair).
  Defer stop_watching([&pending] {
    if (!pending->Timer) return;
    pending->Finished = 2;
    pending->Timer->cancel();
  });
  // Both directions are closed together below, so the one that ends second need not
  // half-close; the backend answers what the client sends, so its direction waits first.
  std::shared_ptr<pnet::CopyPair> pair(pending, &pending->Pair);
  pnet::CopyOptions to_backend{.AwaitInput = false, .Pair = pair};
  pnet::CopyOptions to_client_options{.AwaitInput = true, .Pair = pair};
  asio::co_spawn(ends.Loop, CopyInto(pending, backend, conn, std::move(to_backend)), [pending](std::exception_ptr e) {
    if (e) pending->Done.Set();
  });
  CopyResult to_client = co_await ProxyCopy(conn, backend, std::move(to_client_options));
  DirectionEnded(pending);
  // A cancelled task (the proxy's stop) ends the other direction too, by closing both sides;
  // mostly the client's direction has ended first, so there is nothing to wait for.
  for (;;) {
    if (task.cancelled() != asio::cancellation_type::none) ends.Close();
    if (pending->Done.IsSet()) break;
    (void)co_await pending->Done.Wait(Background());
  }
  for (const CopyResult* r : {&to_client, &pending->Result}) {
    if (r->Err && !EndedInOrder(r->Err)) {
      LogLine(o.Logger, Sprintf("tcpproxy: copy error for conn %v -> %s (%d bytes copied): %v",
                                conn->RemoteAddr().Address, o.Addr, r->Written, r->Err));
    }
  }
}

}  // namespace brinmor::tunnel::routing
