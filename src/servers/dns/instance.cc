#include "servers/dns/instance.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
// libldns defines true and false as macros unless this header says they exist.
#include <stdbool.h>
#include <ldns/ldns.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <cerrno>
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
#include "platform/net/loops.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/listener.h"

namespace brinmor::servers::dns {

namespace net = platform::net;
namespace http = platform::http;
namespace tls = platform::tls;

namespace {

// The client's address as "ip:port", formatted only when a handler asks for it (the log
// plug-in): most answers never need it.
class RemoteAddress {
 public:
  explicit RemoteAddress(std::string text) : text_(std::move(text)), formatted_(true) {}
  explicit RemoteAddress(const asio::ip::udp::endpoint* from) : from_(from) {}
  const std::string& Text() const {
    if (!formatted_) {
      text_ = from_->address().to_string() + ":" + std::to_string(from_->port());
      formatted_ = true;
    }
    return text_;
  }

 private:
  const asio::ip::udp::endpoint* from_ = nullptr;
  mutable std::string text_;
  mutable bool formatted_ = false;
};

class CollectingWriter final : public ResponseWriter {
 public:
  CollectingWriter(std::string_view transport, const RemoteAddress& remote) : transport_(transport), remote_(remote) {}
  Status WriteMsg(const Message& reply) override {
    if (written_) return Errorf("dns: the answer was already written");
    BRINMOR_TRY_ASSIGN(wire_, reply.Wire());
    written_ = true;
    return Ok();
  }
  std::string RemoteAddr() const override { return remote_.Text(); }
  std::string_view Transport() const override { return transport_; }
  bool Written() const { return written_; }
  std::vector<uint8_t> Take() { return std::move(wire_); }

 private:
  std::string_view transport_;
  const RemoteAddress& remote_;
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

namespace {

// The answer to the query in wire; the caller keeps wire, transport and remote alive until the
// answer is there (it awaits it at once).
asio::awaitable<std::vector<uint8_t>> Answer(Context ctx, const HandlerPtr* chain, std::span<const uint8_t> wire,
                                             std::string_view transport, const RemoteAddress* remote) {
  Result<Message> request = Message::Parse(wire);
  if (!request) co_return ErrorReplyToWire(wire, kRcodeFormErr);
  if (request->Response()) co_return std::vector<uint8_t>{};
  if (!request->HasQuestion()) {
    Message reply = request->Reply();
    reply.SetRcode(kRcodeFormErr);
    auto out = reply.Wire();
    co_return out ? std::move(*out) : std::vector<uint8_t>{};
  }
  CollectingWriter writer(transport, *remote);
  Result<int> got = co_await RunChain(*chain, std::move(ctx), writer, *request);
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

}  // namespace

asio::awaitable<std::vector<uint8_t>> AnswerQuery(Context ctx, HandlerPtr chain, std::vector<uint8_t> wire,
                                                  std::string transport, std::string remote) {
  const RemoteAddress from(std::move(remote));
  co_return co_await Answer(std::move(ctx), &chain, wire, transport, &from);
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
  const RemoteAddress remote(conn->RemoteAddr().String());
  std::vector<uint8_t> message;
  std::vector<uint8_t> frame;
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
    std::vector<uint8_t> answer = co_await Answer(ctx, &shared->Chain, message, transport, &remote);
    if (answer.empty()) continue;
    frame.resize(answer.size() + 2);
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
    // On the loop the listener made the connection on.
    asio::any_io_executor loop = (*conn)->Executor();
    tasks->Spawn(std::move(loop), ServeStream(shared, ctx, std::move(*conn), transport));
  }
}

// The datagrams one receive call takes at most, and the size of each one's buffer (the largest
// UDP payload, so that no query is cut).
constexpr size_t kDatagramBatch = 16;
constexpr size_t kDatagramSize = 65535;

// A receiver's buffers, made once and used for every batch: the datagrams, their senders and
// the answers, laid out for recvmmsg and sendmmsg.
struct DatagramBatch {
  DatagramBatch() : Data(std::make_unique_for_overwrite<uint8_t[]>(kDatagramBatch * kDatagramSize)) {}

  // Points every slot at its buffer again (the kernel writes the lengths back).
  void ArmReceive() {
    for (size_t i = 0; i < kDatagramBatch; ++i) {
      In[i] = iovec{Data.get() + i * kDatagramSize, kDatagramSize};
      Received[i] = mmsghdr{};
      Received[i].msg_hdr.msg_name = From[i].data();
      Received[i].msg_hdr.msg_namelen = static_cast<socklen_t>(From[i].capacity());
      Received[i].msg_hdr.msg_iov = &In[i];
      Received[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // After recvmmsg: n datagrams, none answered yet.
  void Took(size_t n) {
    Count = n;
    for (size_t i = 0; i < n; ++i) {
      From[i].resize(Received[i].msg_hdr.msg_namelen);
      Length[i] = Received[i].msg_len;
      Answered[i] = false;
      Answers[i].clear();
    }
  }
  std::span<const uint8_t> Datagram(size_t i) const { return {Data.get() + i * kDatagramSize, Length[i]}; }

  std::unique_ptr<uint8_t[]> Data;  // not cleared: the kernel writes what is read
  size_t Count = 0;                 // slots in use
  std::array<size_t, kDatagramBatch> Length{};
  std::array<bool, kDatagramBatch> Answered{};
  std::array<iovec, kDatagramBatch> In{};
  std::array<mmsghdr, kDatagramBatch> Received{};
  std::array<asio::ip::udp::endpoint, kDatagramBatch> From{};
  std::array<std::vector<uint8_t>, kDatagramBatch> Answers{};  // empty: nothing to send
  std::array<iovec, kDatagramBatch> Out{};
  std::array<mmsghdr, kDatagramBatch> Sent{};
};

// The UDP socket of one dns:// address on one loop, and which of its receivers reads it. All of
// it is touched on that loop only.
struct UdpServer {
  UdpServer(asio::any_io_executor executor, std::shared_ptr<Shared> shared, Context ctx, std::weak_ptr<TaskGroup> tasks)
      : Socket(std::move(executor)), Owner(std::move(shared)), Ctx(std::move(ctx)), Tasks(std::move(tasks)) {}

  asio::ip::udp::socket Socket;
  std::shared_ptr<Shared> Owner;
  Context Ctx;
  CancelFunc Cancel;               // of Ctx
  std::weak_ptr<TaskGroup> Tasks;  // the instance's, for a receiver that takes over
  uint64_t Reader = 1;             // the receiver that reads the socket now
  uint64_t NextReader = 2;
  uint64_t Batches = 0;
  uint64_t Answering = 0;          // the batch the reader is answering now; 0 between batches
  DatagramBatch* Current = nullptr;  // that batch, and the slot in the chain
  size_t At = 0;
};

asio::awaitable<void> ReceiveDatagrams(std::shared_ptr<UdpServer> udp, uint64_t id,
                                       std::unique_ptr<DatagramBatch> inherited);

// Runs when the reader's loop turns while the reader is still in a batch: a handler waits for
// something. A new receiver takes over the socket and the rest of the batch (the answers ready
// to send and the queries not yet asked), so that one slow query holds up no other; the
// waiting one sends its own answer when it has it, and ends.
void TakeOverWhenStalled(const std::shared_ptr<UdpServer>& udp, uint64_t id, uint64_t batch) {
  if (udp->Reader != id || udp->Answering != batch || udp->Ctx.Err() || !udp->Socket.is_open()) return;
  std::shared_ptr<TaskGroup> tasks = udp->Tasks.lock();
  if (!tasks) return;
  DatagramBatch& from = *udp->Current;
  auto rest = std::make_unique<DatagramBatch>();
  for (size_t i = 0; i < from.Count; ++i) {
    if (i == udp->At) continue;
    const size_t k = rest->Count++;
    rest->From[k] = from.From[i];
    rest->Answered[k] = from.Answered[i];
    if (from.Answered[i]) {
      rest->Answers[k] = std::move(from.Answers[i]);
      from.Answers[i].clear();
    } else {
      std::span<const uint8_t> wire = from.Datagram(i);
      std::copy(wire.begin(), wire.end(), rest->Data.get() + k * kDatagramSize);
      rest->Length[k] = wire.size();
    }
  }
  udp->Reader = udp->NextReader++;
  udp->Answering = 0;
  tasks->Spawn(udp->Socket.get_executor(), ReceiveDatagrams(udp, udp->Reader, std::move(rest)));
}

// Sends the batch's answers, waiting while the socket's send buffer is full. A datagram the
// kernel refuses is dropped, as the network would.
asio::awaitable<void> SendAnswers(std::shared_ptr<UdpServer> udp, DatagramBatch* batch) {
  size_t count = 0;
  for (size_t i = 0; i < batch->Count; ++i) {
    if (batch->Answers[i].empty()) continue;
    batch->Out[count] = iovec{batch->Answers[i].data(), batch->Answers[i].size()};
    batch->Sent[count] = mmsghdr{};
    batch->Sent[count].msg_hdr.msg_name = batch->From[i].data();
    batch->Sent[count].msg_hdr.msg_namelen = static_cast<socklen_t>(batch->From[i].size());
    batch->Sent[count].msg_hdr.msg_iov = &batch->Out[count];
    batch->Sent[count].msg_hdr.msg_iovlen = 1;
    ++count;
  }
  size_t at = 0;
  while (at < count && udp->Socket.is_open()) {
    int n = ::sendmmsg(udp->Socket.native_handle(), &batch->Sent[at], static_cast<unsigned>(count - at), MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await udp->Socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ++at;  // the first one failed: drop it
    }
  }
}

// Answers the batch's queries through the chain, one after another, while it reads the socket.
asio::awaitable<void> AnswerBatch(std::shared_ptr<UdpServer> udp, uint64_t id, DatagramBatch* batch) {
  const uint64_t number = ++udp->Batches;
  udp->Answering = number;
  udp->Current = batch;
  // Runs at the loop's next turn: only while a handler waits, if this batch is still here.
  asio::post(udp->Socket.get_executor(), [udp, id, number] { TakeOverWhenStalled(udp, id, number); });
  for (size_t i = 0; i < batch->Count; ++i) {
    if (batch->Answered[i]) continue;
    udp->At = i;
    const RemoteAddress remote(&batch->From[i]);
    batch->Answers[i] = co_await Answer(udp->Ctx, &udp->Owner->Chain, batch->Datagram(i), "udp", &remote);
    batch->Answered[i] = true;
    if (udp->Reader != id) co_return;  // taken over: the rest went with the new receiver
  }
  udp->Answering = 0;
}

// Reads batches of datagrams while it is the socket's reader, answers them and sends each
// batch's answers at once (a receiver that takes over starts with the batch it inherits).
asio::awaitable<void> ReceiveDatagrams(std::shared_ptr<UdpServer> udp, uint64_t id,
                                       std::unique_ptr<DatagramBatch> inherited) {
  std::unique_ptr<DatagramBatch> batch = inherited ? std::move(inherited) : std::make_unique<DatagramBatch>();
  const int fd = udp->Socket.native_handle();
  while (udp->Reader == id && udp->Socket.is_open() && !udp->Ctx.Err()) {
    if (batch->Count == 0) {
      batch->ArmReceive();
      int n = ::recvmmsg(fd, batch->Received.data(), kDatagramBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nothing queued (or an error, which this read has reported and cleared): wait for input.
        auto [ec] = co_await udp->Socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // closed or cancelled
        continue;
      }
      batch->Took(static_cast<size_t>(n));
    }
    co_await AnswerBatch(udp, id, batch.get());
    co_await SendAnswers(udp, batch.get());
    batch->Count = 0;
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

// How long Stop waits for the listeners' and connections' tasks to end on their loops.
constexpr Duration kStopBudget = 5 * Second;

class RunningInstance final : public Instance {
 public:
  explicit RunningInstance(asio::any_io_executor ex) : tasks_(std::make_shared<TaskGroup>(ex)) {}
  ~RunningInstance() override {
    Close();
    tasks_->Cancel();
  }

  asio::awaitable<Status> Stop() override {
    Close();
    // Each receiver and acceptor ends after its socket is closed on its loop.
    bool ended = co_await tasks_->Stop(kStopBudget);
    if (!ended) co_return Errorf("dns: listeners still open %v after stop", kStopBudget);
    co_return Ok();
  }
  std::vector<std::string> Addresses() const override { return addresses_; }

  // Closes every socket on its own loop (at once when that is this thread's), before the
  // group's cancellation reaches the tasks there.
  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& l : listeners_) l->Close();
    for (auto& udp : udp_) {
      asio::dispatch(udp->Socket.get_executor(), [udp] {
        boost::system::error_code ec;
        udp->Socket.close(ec);
      });
    }
    for (auto& h : http_) h->Close();
  }

  std::vector<net::ListenerPtr> listeners_;
  std::vector<std::shared_ptr<UdpServer>> udp_;
  std::vector<std::shared_ptr<http::Server>> http_;
  std::vector<std::string> addresses_;
  bool closed_ = false;
  std::shared_ptr<TaskGroup> tasks_;  // last: the tasks go first
};

// Binds the UDP sockets of ip:port, one per loop (with SO_REUSEPORT when there are several),
// and starts their receivers. Nothing is started when one of them fails.
Status BindUDP(RunningInstance& instance, std::shared_ptr<Shared> shared, Context ctx, asio::any_io_executor ex,
               const std::string& ip, uint16_t port, net::Loops* loops) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return Errorf("invalid address %q", ip);
  const asio::ip::udp::endpoint at(address, port);
  const size_t count = loops != nullptr ? loops->Size() : 1;
  auto failed = [&] { return Errorf("listen udp %s: %s", HostPort(ip, port), ec.message()); };
  if (count > 1) {
    // Sockets with SO_REUSEPORT would join those of another server of the same user on this
    // port: a plain bind first fails as a second server's should.
    asio::ip::udp::socket probe(ex);
    probe.open(at.protocol(), ec);
    if (!ec) probe.bind(at, ec);
    if (ec) return failed();
  }
  std::vector<std::shared_ptr<UdpServer>> opened;
  for (size_t i = 0; i < count; ++i) {
    asio::any_io_executor loop = loops != nullptr ? asio::any_io_executor(loops->Get(i)) : ex;
    // A context per socket, so that the queries of one loop share no counter with another's.
    auto [own, cancel] = WithCancel(ctx);
    auto udp = std::make_shared<UdpServer>(loop, shared, own, instance.tasks_);
    udp->Cancel = std::move(cancel);
    udp->Socket.open(at.protocol(), ec);
    if (!ec && count > 1)
      udp->Socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) udp->Socket.bind(at, ec);
    if (!ec) udp->Socket.non_blocking(true, ec);
    if (ec) {
      // No receiver has touched these yet: closed here, from this thread.
      Error err = failed();
      for (auto& o : opened) o->Socket.close(ec);
      return err;
    }
    opened.push_back(std::move(udp));
  }
  for (auto& udp : opened) {
    instance.udp_.push_back(udp);
    instance.tasks_->Spawn(udp->Socket.get_executor(), ReceiveDatagrams(udp, udp->Reader, nullptr));
  }
  return Ok();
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
        net::ListenOptions listen_options;
        listen_options.Loops = options.Loops;
        BRINMOR_CO_TRY_ASSIGN(net::ListenerPtr listener, net::Listen(ex, "tcp", HostPort(ip, address.Port), listen_options));
        const std::string bound = listener->Address().String();
        if (address.Scheme == "dns") {
          // The UDP sockets take the port the TCP listener was given (a port 0 picks one).
          instance->listeners_.push_back(listener);
          BRINMOR_CO_TRY_ASSIGN(net::AddrPort bound_at, net::ParseAddrPort(bound));
          BRINMOR_CO_TRY(BindUDP(*instance, shared, ctx, ex, ip, bound_at.Port, options.Loops));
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
