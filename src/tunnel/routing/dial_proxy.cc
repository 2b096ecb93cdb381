#include "tunnel/routing/dial_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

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
  BRINMOR_TRY_ASSIGN(auto hp, pnet::SplitHostPort(addr.address));
  BRINMOR_TRY_ASSIGN(auto ip, pnet::IP::Parse(hp.host));
  int port = 0;
  for (char c : hp.port) {
    if (c < '0' || c > '9' || port > 65535) return Errorf("tcpproxy: bad port in %q", addr.address);
    port = port * 10 + (c - '0');
  }
  if (hp.port.empty() || port > 65535) return Errorf("tcpproxy: bad port in %q", addr.address);
  return pp::Endpoint{.ip = ip.Unmap(), .port = static_cast<uint16_t>(port), .path = {}};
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
  uint64_t written = 0;
  Error err;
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
// pair that both directions share lives in it too: one allocation for both.
struct Pending {
  CopyResult result;
  Event done;
  pnet::CopyPair pair;
};

asio::awaitable<void> CopyInto(std::shared_ptr<Pending> pending, pnet::ConnPtr dst, pnet::ConnPtr src,
                               pnet::CopyOptions options) {
  pending->result = co_await ProxyCopy(std::move(dst), std::move(src), std::move(options));
  pending->done.Set();
}

// The errors of an ordinary end, which are not logged: a connection closed under its copy (the
// other side ended the exchange), the proxy's own stop, and a half-close towards a peer that has
// already left. A reset or a failed write is still a fault worth a line.
bool EndedInOrder(const Error& err) {
  return err.Is(pnet::ErrClosed) || err.Is(ErrCanceled) || err.Is(pnet::ErrNotConnected);
}

std::string RemoteText(const pnet::ConnPtr& conn) {
  std::string remote = conn->RemoteAddr().address;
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
  h.version = static_cast<uint8_t>(version);
  h.command = pp::Command::kProxy;
  BRINMOR_TRY_ASSIGN(h.source, TcpEndpoint(incoming->RemoteAddr()));
  BRINMOR_TRY_ASSIGN(h.destination, TcpEndpoint(incoming->LocalAddr()));
  h.transport = h.source.ip.Is4() ? pp::TransportProtocol::kTCP4 : pp::TransportProtocol::kTCP6;
  if (h.source.ip.Is4() != h.destination.ip.Is4()) {
    // One family per header: the destination follows the source's.
    if (h.source.ip.Is4()) return Errorf("tcpproxy: mixed address families %s and %s", incoming->RemoteAddr().address,
                                         incoming->LocalAddr().address);
    h.destination.ip = pnet::IP::V6(h.destination.ip.As16());
  }
  if (!tlvs.empty()) {
    if (version == 1) return Errorf("tcpproxy: PROXY protocol version 1 carries no extension fields");
    h.tlvs = tlvs;
  }
  return std::optional<pp::Header>(std::move(h));
}

std::shared_ptr<DialProxy> To(std::string addr) {
  auto p = std::make_shared<DialProxy>();
  p->Addr = std::move(addr);
  return p;
}

std::string DialProxy::String() const { return Sprintf("DialProxy(%s)", Addr); }

asio::awaitable<void> DialProxy::HandleConn(Context ctx, pnet::ConnPtr conn) {
  auto on_error = [this](const pnet::ConnPtr& incoming, Error err) {
    if (OnDialError) {
      OnDialError(incoming, std::move(err));
      return;
    }
    LogLine(Logger, Sprintf("tcpproxy: for incoming conn %v, error dialing %q: %v", RemoteText(incoming), Addr, err));
    incoming->Close();
  };

  Duration timeout = DialTimeout.IsZero() ? kDefaultDialTimeout : DialTimeout;
  // One co_await per statement: g++ 12 mishandles a conditional between two of them.
  Result<pnet::ConnPtr> dialled = pnet::ConnPtr();  // each branch below sets it
  if (DialContext) {
    Context dial_ctx = ctx;
    CancelFunc cancel_dial;
    if (timeout > Duration()) std::tie(dial_ctx, cancel_dial) = WithTimeout(ctx, timeout);
    dialled = co_await DialContext(dial_ctx, "tcp", Addr);
    if (cancel_dial) cancel_dial();
  } else {
    // The platform's dial bounds itself on the loop's own timer, and only when it must wait.
    Duration bound = timeout > Duration() ? timeout : Duration();
    dialled = co_await pnet::Dial(ctx, "tcp", Addr, bound);
  }
  if (!dialled) {
    on_error(conn, dialled.error());
    co_return;
  }
  pnet::ConnPtr backend = std::move(*dialled);

  auto header = ProxyHeaderFor(conn, ProxyProtocolVersion, TLVs);
  Status sent = header ? Ok() : Status(header.error());
  if (header && *header) sent = co_await pp::WriteHeader(backend, std::move(**header));
  if (!sent) {
    on_error(conn, sent.error());
    backend->Close();
    co_return;
  }

  Duration keep_alive = KeepAlivePeriod.IsZero() ? kDefaultKeepAlivePeriod : KeepAlivePeriod;
  if (keep_alive > Duration()) {
    SetKeepAlive(conn, keep_alive);
    SetKeepAlive(backend, keep_alive);
  }
  if (NegotiateBackendFunc) {
    if (Status st = co_await NegotiateBackendFunc(conn, backend); !st) {
      on_error(conn, st.error());
      conn->Close();
      backend->Close();
      co_return;
    }
  }
  if (AccessLogger) AccessLogger(conn, backend);

  auto pending = std::make_shared<Pending>();
  auto ex = co_await asio::this_coro::executor;
  // Both directions are closed together below, so the one that ends second need not
  // half-close; the backend answers what the client sends, so its direction waits first.
  std::shared_ptr<pnet::CopyPair> pair(pending, &pending->pair);
  pnet::CopyOptions to_backend{.await_input = false, .pair = pair};
  pnet::CopyOptions to_client_options{.await_input = true, .pair = pair};
  asio::co_spawn(ex, CopyInto(pending, backend, conn, std::move(to_backend)), [pending](std::exception_ptr e) {
    if (e) pending->done.Set();
  });
  CopyResult to_client = co_await ProxyCopy(conn, backend, std::move(to_client_options));
  // Mostly the client's direction has ended first, so there is nothing to wait for.
  if (!pending->done.IsSet()) (void)co_await pending->done.Wait(Background());
  for (const CopyResult* r : {&to_client, &pending->result}) {
    if (r->err && !EndedInOrder(r->err)) {
      LogLine(Logger, Sprintf("tcpproxy: copy error for conn %v -> %s (%d bytes copied): %v", conn->RemoteAddr().address,
                              Addr, r->written, r->err));
    }
  }
  conn->Close();
  backend->Close();
}

}  // namespace brinmor::tunnel::routing
