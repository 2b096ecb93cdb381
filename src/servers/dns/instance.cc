#include "servers/dns/instance.h"

#include "platform/net/addr_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
// libldns defines true and false as macros unless this header says they exist.
#include <stdbool.h>
#include <ldns/ldns.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <functional>

#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/jose/base64url.h"
#include "platform/net/addr_port.h"
#include "platform/net/ip.h"
#include "platform/net/listen.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/listener.h"

namespace brinmor::servers::dns {

namespace net = platform::net;
namespace http = platform::http;
namespace tls = platform::tls;

namespace {

class CollectingWriter final : public ResponseWriter {
 public:
  CollectingWriter(std::string transport, std::string remote)
      : transport_(std::move(transport)), remote_(std::move(remote)) {}
  Status WriteMsg(const Message& reply) override {
    if (written_) return Errorf("dns: the answer was already written");
    BRINMOR_TRY_ASSIGN(wire_, reply.Wire());
    written_ = true;
    return Ok();
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string_view Transport() const override { return transport_; }
  bool Written() const { return written_; }
  std::vector<uint8_t> Take() { return std::move(wire_); }

 private:
  std::string transport_, remote_;
  bool written_ = false;
  std::vector<uint8_t> wire_;
};

asio::awaitable<Result<int>> RunChain(HandlerPtr chain, Context ctx, ResponseWriter& w, const Message& request) {
  try {
    co_return co_await NextOrFailure("dns", chain, std::move(ctx), w, request);
  } catch (const std::exception& e) {
    co_return Errorf("dns: handler fault: %s", std::string(e.what()));
  }
}

// UDP answers above 512 bytes (or the client's EDNS size) are cut to the header and question
// with TC set, so the client asks again over TCP.
std::vector<uint8_t> FitUDP(std::vector<uint8_t> wire, const Message& request) {
  size_t limit = 512;
  if (ldns_pkt_edns(request.Native()) && ldns_pkt_edns_udp_size(request.Native()) > 512)
    limit = ldns_pkt_edns_udp_size(request.Native());
  if (wire.size() <= limit) return wire;
  Message cut = request.Reply();
  ldns_pkt_set_tc(cut.Native(), true);
  auto parsed = Message::Parse(wire);
  if (parsed) {
    cut.SetRcode(parsed->Rcode());
    cut.SetAuthoritative(parsed->Authoritative());
  }
  auto out = cut.Wire();
  return out ? std::move(*out) : std::vector<uint8_t>{};
}

}  // namespace

asio::awaitable<std::vector<uint8_t>> AnswerQuery(Context ctx, HandlerPtr chain, std::vector<uint8_t> wire,
                                                  std::string transport, std::string remote) {
  Result<Message> request = Message::Parse(wire);
  if (!request) co_return ErrorReplyToWire(wire, kRcodeFormErr);
  if (request->Response()) co_return std::vector<uint8_t>{};
  if (!request->HasQuestion()) {
    Message reply = request->Reply();
    reply.SetRcode(kRcodeFormErr);
    auto out = reply.Wire();
    co_return out ? std::move(*out) : std::vector<uint8_t>{};
  }
  CollectingWriter writer(transport, std::move(remote));
  Result<int> got = co_await RunChain(chain, std::move(ctx), writer, *request);
  std::vector<uint8_t> out;
  if (writer.Written() && got) {
    out = writer.Take();
  } else {
    int rcode = got && ServerWritesAnswer(*got) ? *got : kRcodeServFail;
    Message reply = request->Reply();
    reply.SetRcode(rcode);
    auto w = reply.Wire();
    if (w) out = std::move(*w);
  }
  if (transport == "udp") out = FitUDP(std::move(out), *request);
  co_return out;
}

namespace {

// The addresses of a bind list: IP literals as they are, interface names by their addresses.
Result<std::vector<std::string>> BindAddresses(const std::vector<std::string>& binds) {
  if (binds.empty()) return std::vector<std::string>{"0.0.0.0"};
  std::vector<std::string> out;
  for (const std::string& b : binds) {
    if (net::IP::Parse(b)) {
      out.push_back(b);
      continue;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Errorf("cannot list network interfaces");
    size_t before = out.size();
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || b != a->ifa_name) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        out.push_back(text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        out.push_back(text);
      }
    }
    freeifaddrs(list);
    if (out.size() == before) return Errorf("interface %q has no address to bind", b);
  }
  return out;
}

std::string HostPort(const std::string& ip, uint16_t port) {
  return ip.find(':') != std::string::npos ? Sprintf("[%s]:%d", ip, int(port)) : Sprintf("%s:%d", ip, int(port));
}

struct Shared {
  HandlerPtr Chain;
  InstanceOptions Options;
};

asio::awaitable<Status> ReadFull(net::Conn& conn, std::span<uint8_t> buf) {
  size_t at = 0;
  while (at < buf.size()) {
    Result<size_t> n = co_await conn.Read(buf.subspan(at));
    if (!n) co_return n.error();
    if (*n == 0) co_return Errorf("EOF");
    at += *n;
  }
  co_return Ok();
}

// Length-prefixed queries (RFC 1035 4.2.2, RFC 7858) until the client closes, goes idle or
// sends something that is not a message frame.
asio::awaitable<void> ServeStream(std::shared_ptr<Shared> shared, Context ctx, net::ConnPtr conn,
                                  std::string transport) {
  if (auto* secured = dynamic_cast<tls::Conn*>(conn.get())) {
    auto [hctx, cancel] = WithTimeout(ctx, shared->Options.HandshakeTimeout);
    Status ok = co_await secured->Handshake(hctx);
    cancel();
    if (!ok) {
      shared->Options.Logger.Debug().Err(ok.error()).Str("remote", conn->RemoteAddr().String()).Msg("dns: TLS handshake failed");
      conn->Close();
      co_return;
    }
  }
  const std::string remote = conn->RemoteAddr().String();
  std::vector<uint8_t> message;
  for (;;) {
    if (ctx.Err()) break;
    conn->SetReadDeadline(Clock::now() + std::chrono::nanoseconds(shared->Options.IdleTimeout.Nanoseconds()));
    uint8_t prefix[2];
    if (!(co_await ReadFull(*conn, prefix))) break;
    size_t size = (size_t(prefix[0]) << 8) | prefix[1];
    if (size == 0) break;
    message.resize(size);
    if (!(co_await ReadFull(*conn, message))) break;
    conn->SetReadDeadline(std::nullopt);
    std::vector<uint8_t> answer = co_await AnswerQuery(ctx, shared->Chain, message, transport, remote);
    if (answer.empty()) continue;
    std::vector<uint8_t> frame(answer.size() + 2);
    frame[0] = static_cast<uint8_t>(answer.size() >> 8);
    frame[1] = static_cast<uint8_t>(answer.size());
    std::copy(answer.begin(), answer.end(), frame.begin() + 2);
    conn->SetWriteDeadline(Clock::now() + std::chrono::nanoseconds(shared->Options.IdleTimeout.Nanoseconds()));
    if (!(co_await conn->Write(frame))) break;
  }
  conn->Close();
}

asio::awaitable<void> AcceptStreams(std::shared_ptr<Shared> shared, Context ctx, net::ListenerPtr listener,
                                    std::string transport, TaskGroup* tasks) {
  for (;;) {
    Result<net::ConnPtr> conn = co_await listener->Accept();
    if (!conn) co_return;
    tasks->Spawn(ServeStream(shared, ctx, std::move(*conn), transport));
  }
}

asio::awaitable<void> AnswerDatagram(std::shared_ptr<Shared> shared, Context ctx,
                                     std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint from,
                                     std::vector<uint8_t> wire) {
  std::string remote = from.address().to_string() + ":" + std::to_string(from.port());
  std::vector<uint8_t> answer = co_await AnswerQuery(ctx, shared->Chain, std::move(wire), "udp", remote);
  if (answer.empty()) co_return;
  (void)co_await socket->async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> ReceiveDatagrams(std::shared_ptr<Shared> shared, Context ctx,
                                       std::shared_ptr<asio::ip::udp::socket> socket, TaskGroup* tasks) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
    if (ec) continue;
    tasks->Spawn(AnswerDatagram(shared, ctx, socket, from, std::vector<uint8_t>(buf.begin(), buf.begin() + n)));
  }
}

asio::awaitable<void> ServeDoH(std::shared_ptr<Shared> shared, http::ResponseWriter& w, http::Request& r) {
  if (r.URL.Path != "/dns-query") {
    co_await http::WriteError(w, "404 page not found", 404);
    co_return;
  }
  std::string query;
  if (r.Method == "GET") {
    std::string param = r.QueryValue("dns");
    while (!param.empty() && param.back() == '=') param.pop_back();
    std::optional<std::string> decoded = param.empty() ? std::nullopt : platform::jose::Base64URLDecode(param);
    if (!decoded) {
      co_await http::WriteError(w, "missing or invalid dns parameter", 400);
      co_return;
    }
    query = std::move(*decoded);
  } else if (r.Method == "POST") {
    std::string type = r.Header.Get("Content-Type");
    if (type.substr(0, type.find(';')) != "application/dns-message") {
      co_await http::WriteError(w, "unsupported content type", 415);
      co_return;
    }
    Result<std::string> body = co_await r.ReadBody(kMaxMessageSize);
    if (!body) {
      co_await http::WriteError(w, "invalid body", 413);
      co_return;
    }
    query = std::move(*body);
  } else {
    w.Header().Set("Allow", "GET, POST");
    co_await http::WriteError(w, "method not allowed", 405);
    co_return;
  }
  std::vector<uint8_t> wire(query.begin(), query.end());
  std::vector<uint8_t> answer = co_await AnswerQuery(r.Context(), shared->Chain, std::move(wire), "https", r.RemoteAddr);
  if (answer.empty()) {
    co_await http::WriteError(w, "not a query", 400);
    co_return;
  }
  w.Header().Set("Content-Type", "application/dns-message");
  w.Header().Set("Content-Length", std::to_string(answer.size()));
  w.WriteHeader(200);
  (void)co_await w.Write(net::Bytes(answer.data(), answer.size()));
}

asio::awaitable<void> RunHTTP(std::shared_ptr<http::Server> server, Context ctx, net::ListenerPtr listener) {
  (void)co_await server->Serve(ctx, std::move(listener));
}

class RunningInstance final : public Instance {
 public:
  explicit RunningInstance(asio::any_io_executor ex) : tasks_(std::make_unique<TaskGroup>(ex)) {}
  ~RunningInstance() override { (void)Stop(); }

  Status Stop() override {
    if (stopped_) return Ok();
    stopped_ = true;
    for (auto& l : listeners_) l->Close();
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      s->close(ec);
    }
    for (auto& h : http_) h->Close();
    tasks_->Cancel();
    return Ok();
  }
  std::vector<std::string> Addresses() const override { return addresses_; }

  std::vector<net::ListenerPtr> listeners_;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets_;
  std::vector<std::shared_ptr<http::Server>> http_;
  std::vector<std::string> addresses_;
  bool stopped_ = false;
  std::unique_ptr<TaskGroup> tasks_;  // last: the tasks go first
};

Result<std::shared_ptr<asio::ip::udp::socket>> BindUDP(asio::any_io_executor ex, const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return Errorf("invalid address %q", ip);
  auto socket = std::make_shared<asio::ip::udp::socket>(ex);
  asio::ip::udp::endpoint at(address, port);
  socket->open(at.protocol(), ec);
  if (!ec) socket->bind(at, ec);
  if (ec) return Errorf("listen udp %s: %s", HostPort(ip, port), ec.message());
  return socket;
}

Result<std::shared_ptr<const tls::ServerContext>> LoadTLS(BlockSettings settings, std::vector<std::string> alpn) {
  if (settings.CertFile.empty()) return std::shared_ptr<const tls::ServerContext>{};
  BRINMOR_TRY_ASSIGN(tls::KeyPair pair, tls::LoadKeyPair(settings.CertFile, settings.KeyFile));
  tls::ServerConfig config;
  config.Certificates.push_back(std::make_shared<const tls::KeyPair>(std::move(pair)));
  config.NextProtos = std::move(alpn);
  return tls::ServerContext::New(std::move(config));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Instance>>> StartInstance(std::string text, const PluginRegistry& registry,
                                                                 InstanceOptions options) {
  auto ex = co_await asio::this_coro::executor;
  BRINMOR_CO_TRY_ASSIGN(std::vector<ServerBlock> blocks, ParseServerText(text));
  if (blocks.empty()) co_return Errorf("no server block in the configuration");
  auto instance = std::make_unique<RunningInstance>(ex);
  Context ctx = instance->tasks_->Ctx();
  for (const ServerBlock& block : blocks) {
    BlockSettings settings;
    settings.Logger = options.Logger;
    BRINMOR_CO_TRY_ASSIGN(HandlerPtr chain, registry.BuildChain(block, settings));
    auto shared = std::make_shared<Shared>(Shared{chain, options});
    BRINMOR_CO_TRY_ASSIGN(std::vector<std::string> ips, BindAddresses(settings.Bind));
    for (const std::string& key : block.Keys) {
      BRINMOR_CO_TRY_ASSIGN(ServerAddress address, ParseServerAddress(key));
      std::shared_ptr<const tls::ServerContext> tls_context;
      if (address.Scheme == "tls" || address.Scheme == "https") {
        std::vector<std::string> alpn;
        alpn.push_back(address.Scheme == "tls" ? "dot" : "http/1.1");
        std::function<Result<std::shared_ptr<const tls::ServerContext>>()> load =
            std::bind_front(&LoadTLS, settings, alpn);
        Result<std::shared_ptr<const tls::ServerContext>> loaded =
            co_await BlockingPool::Default().Run(Background(), std::move(load));
        if (!loaded) co_return loaded.error();
        tls_context = *loaded;
        if (address.Scheme == "tls" && !tls_context)
          co_return Errorf("%s needs a tls directive with a certificate and key", key);
      }
      for (const std::string& ip : ips) {
        BRINMOR_CO_TRY_ASSIGN(net::ListenerPtr listener, net::Listen(ex, "tcp", HostPort(ip, address.Port)));
        const std::string bound = listener->Address().String();
        if (address.Scheme == "dns") {
          // The UDP socket takes the port the TCP listener was given (a port 0 picks one).
          BRINMOR_CO_TRY_ASSIGN(net::AddrPort bound_at, net::ParseAddrPort(bound));
          BRINMOR_CO_TRY_ASSIGN(auto socket, BindUDP(ex, ip, bound_at.Port));
          instance->sockets_.push_back(socket);
          instance->tasks_->Spawn(ReceiveDatagrams(shared, ctx, socket, instance->tasks_.get()));
          instance->listeners_.push_back(listener);
          instance->tasks_->Spawn(AcceptStreams(shared, ctx, listener, "tcp", instance->tasks_.get()));
        } else if (address.Scheme == "tls") {
          net::ListenerPtr secured = tls::NewListener(listener, tls_context);
          instance->listeners_.push_back(secured);
          instance->tasks_->Spawn(AcceptStreams(shared, ctx, secured, "tls", instance->tasks_.get()));
        } else {
          net::ListenerPtr served = tls_context ? tls::NewListener(listener, tls_context) : listener;
          http::ServerConfig config;
          config.Handler = http::MakeHandler(std::bind_front(&ServeDoH, shared));
          config.ReadTimeout = options.IdleTimeout;
          config.WriteTimeout = options.IdleTimeout;
          auto server = std::make_shared<http::Server>(std::move(config));
          instance->http_.push_back(server);
          instance->listeners_.push_back(served);
          instance->tasks_->Spawn(RunHTTP(server, ctx, served));
        }
        instance->addresses_.push_back(address.Scheme + "://" + bound);
      }
    }
  }
  co_return std::unique_ptr<Instance>(std::move(instance));
}

}  // namespace brinmor::servers::dns
