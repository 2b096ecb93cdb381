// Throughput of the stream multiplexer over loopback TCP and over TLS, beside direct connections
// of the same kind in the same run, and the memory an idle stream costs.
//   yamux_bench [--seconds S] [--idle N] [--chunk BYTES] [--streams 1,16] [--rounds R]
//               [--over tcp,tls] [--only yamux|direct] [--window BYTES]
// For each stream count N and each transport (TCP, then TLS): the sender (one loop) writes
// chunks for S seconds (default 5) to a sink (another loop) over N direct connections, then over
// N streams of one session on one connection; prints both rates and their ratio (the median of R
// rounds, default 1, each round measuring direct and multiplexed back to back). Then opens N idle
// streams (default 10000) and prints the heap they take, per stream, both ends counted.

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"
#include "platform/yamux/session.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace yamux = brinmor::platform::yamux;
namespace tls = brinmor::platform::tls;
using Clock = std::chrono::steady_clock;

namespace {

size_t chunk_size = 128 * 1024;
// The tunnels' settings; --window changes the stream window, to show what it bounds.
yamux::Options session_options;

// Set for the TLS rounds: every connection, direct or carrying a session, speaks TLS.
std::shared_ptr<const tls::ServerContext> tls_server;
std::shared_ptr<const tls::ClientContext> tls_client;

void MakeTLS() {
  tls::SelfSignedOptions o;
  o.DnsNames = {"bench.test"};
  o.Validity = 24 * brinmor::Hour;
  auto pair = tls::CreateSelfSigned(o);
  if (!pair) bench::Flags::Usage("yamux_bench: " + pair.error().Message());
  tls::ServerConfig sc;
  sc.Certificates = {std::make_shared<const tls::KeyPair>(std::move(*pair))};
  auto server = tls::ServerContext::New(sc);
  if (!server) bench::Flags::Usage("yamux_bench: " + server.error().Message());
  tls::ClientConfig cc;
  cc.ServerName = "bench.test";
  cc.InsecureSkipVerify = true;
  auto client = tls::ClientContext::New(cc);
  if (!client) bench::Flags::Usage("yamux_bench: " + client.error().Message());
  tls_server = *server;
  tls_client = *client;
}

// The connection as the round speaks it: itself, or TLS over it after a handshake.
asio::awaitable<net::ConnPtr> Secure(net::ConnPtr c, bool server, bool on) {
  if (!on) co_return c;
  std::shared_ptr<tls::Conn> t = server ? tls::Conn::Server(c, tls_server) : tls::Conn::Client(c, tls_client);
  if (!co_await t->Handshake(brinmor::Background())) {
    std::fprintf(stderr, "tls handshake failed\n");
    std::exit(1);
  }
  co_return t;
}

struct Counter {
  std::atomic<uint64_t> Bytes{0};
  std::atomic<int> Left{0};
};

asio::awaitable<void> Pause(asio::steady_timer& t) {
  t.expires_after(std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until `left` reaches zero; the benchmark's tasks count themselves down.
asio::awaitable<void> WaitZero(std::atomic<int>* left) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (left->load() > 0) co_await Pause(t);
}

asio::awaitable<void> Sink(net::ConnPtr c, Counter* counter) {
  std::vector<uint8_t> buf(chunk_size);
  uint64_t n = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    n += *r;
  }
  (void)co_await c->CloseWrite();
  c->Close();
  counter->Bytes += n;
  --counter->Left;
}

asio::awaitable<void> Send(net::ConnPtr c, Clock::time_point until, Counter* counter) {
  std::vector<uint8_t> chunk(chunk_size, 'x');
  while (Clock::now() < until) {
    if (!co_await c->Write(chunk)) break;
  }
  (void)co_await c->CloseWrite();
  uint8_t buf[256];
  while (co_await c->Read(buf)) {
  }
  c->Close();
  --counter->Left;
}

asio::awaitable<void> SecureSink(net::ConnPtr c, Counter* counter, bool secure) {
  co_await Sink(co_await Secure(c, true, secure), counter);
}

asio::awaitable<void> SecureSend(net::ConnPtr c, Clock::time_point until, Counter* counter, bool secure) {
  co_await Send(co_await Secure(c, false, secure), until, counter);
}

asio::awaitable<void> ReceiveDirect(net::ListenerPtr ln, int n, Counter* counter, bool secure) {
  for (int i = 0; i < n; ++i) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    asio::co_spawn((*c)->Executor(), SecureSink(*c, counter, secure), asio::detached);
  }
  co_await WaitZero(&counter->Left);
}

asio::awaitable<void> SendDirect(std::string address, int n, Clock::time_point until, Counter* counter, bool secure) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    auto c = co_await net::Dial(brinmor::Background(), "tcp", address);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      --counter->Left;
      continue;
    }
    asio::co_spawn(ex, SecureSend(*c, until, counter, secure), asio::detached);
  }
  co_await WaitZero(&counter->Left);
}

asio::awaitable<void> ReceiveMux(net::ListenerPtr ln, int n, Counter* counter, bool secure) {
  auto tcp = co_await ln->Accept();
  if (!tcp) co_return;
  auto session = yamux::Server(co_await Secure(*tcp, true, secure), session_options);
  if (!session) co_return;
  for (int i = 0; i < n; ++i) {
    auto s = co_await (*session)->Accept();
    if (!s) break;
    asio::co_spawn((*s)->Executor(), Sink(*s, counter), asio::detached);
  }
  co_await WaitZero(&counter->Left);
  (*session)->Close();
  (void)co_await (*session)->Wait();
}

asio::awaitable<void> SendMux(std::string address, int n, Clock::time_point until, Counter* counter, bool secure) {
  auto ex = co_await asio::this_coro::executor;
  auto tcp = co_await net::Dial(brinmor::Background(), "tcp", address);
  if (!tcp) co_return;
  auto session = yamux::Client(co_await Secure(*tcp, false, secure), session_options);
  if (!session) co_return;
  for (int i = 0; i < n; ++i) {
    auto s = co_await (*session)->Open(brinmor::Background());
    if (!s) {
      --counter->Left;
      continue;
    }
    asio::co_spawn(ex, Send(*s, until, counter), asio::detached);
  }
  co_await WaitZero(&counter->Left);
  (void)co_await (*session)->Wait();
}

// Bytes per second that reached the sink.
double Measure(bool mux, int streams, double seconds, bool secure) {
  net::Loops rx(1), tx(1);
  auto ln = net::Listen(rx.Get(0), "tcp", "127.0.0.1:0", net::ListenOptions{.Loops = &rx});
  if (!ln) bench::Flags::Usage("yamux_bench: " + ln.error().Message());
  rx.Start();
  tx.Start();
  Counter received, sent;
  received.Left = streams;
  sent.Left = streams;
  auto start = Clock::now();
  auto until = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::string address = (*ln)->Address().Address;
  auto r = mux ? asio::co_spawn(rx.Get(0), ReceiveMux(*ln, streams, &received, secure), asio::use_future)
               : asio::co_spawn(rx.Get(0), ReceiveDirect(*ln, streams, &received, secure), asio::use_future);
  auto s = mux ? asio::co_spawn(tx.Get(0), SendMux(address, streams, until, &sent, secure), asio::use_future)
               : asio::co_spawn(tx.Get(0), SendDirect(address, streams, until, &sent, secure), asio::use_future);
  r.get();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  s.get();
  (*ln)->Close();
  rx.Stop();
  tx.Stop();
  rx.Join();
  tx.Join();
  return static_cast<double>(received.Bytes.load()) / elapsed;
}

// The idle streams are many more than a session admits by default.
yamux::Options Unbounded() {
  yamux::Options o;
  o.MaxStreams = 0;
  return o;
}

asio::awaitable<void> AcceptIdle(net::ListenerPtr ln, int n, std::vector<net::ConnPtr>* keep,
                                 std::unique_ptr<yamux::Session>* session, std::atomic<int>* ready) {
  auto tcp = co_await ln->Accept();
  if (!tcp) co_return;
  auto s = yamux::Server(*tcp, Unbounded());
  if (!s) co_return;
  *session = std::move(*s);
  for (int i = 0; i < n; ++i) {
    auto c = co_await (*session)->Accept();
    if (!c) break;
    keep->push_back(*c);
  }
  ++*ready;
}

asio::awaitable<void> OpenIdle(std::string address, int n, std::vector<net::ConnPtr>* keep,
                               std::unique_ptr<yamux::Session>* session, std::atomic<int>* ready) {
  auto tcp = co_await net::Dial(brinmor::Background(), "tcp", address);
  if (!tcp) co_return;
  auto s = yamux::Client(*tcp, Unbounded());
  if (!s) co_return;
  *session = std::move(*s);
  for (int i = 0; i < n; ++i) {
    auto c = co_await (*session)->Open(brinmor::Background());
    if (!c) break;
    keep->push_back(*c);
  }
  ++*ready;
}

asio::awaitable<void> AcceptMore(yamux::Session* s, int n, std::vector<net::ConnPtr>* keep) {
  for (int i = 0; i < n; ++i) {
    auto c = co_await s->Accept();
    if (!c) break;
    keep->push_back(*c);
  }
}

asio::awaitable<void> OpenMore(yamux::Session* s, int n, std::vector<net::ConnPtr>* keep) {
  for (int i = 0; i < n; ++i) {
    auto c = co_await s->Open(brinmor::Background());
    if (!c) break;
    keep->push_back(*c);
  }
}

asio::awaitable<void> Release(std::vector<net::ConnPtr>* keep, std::unique_ptr<yamux::Session>* session) {
  keep->clear();
  session->reset();
  co_return;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Heap bytes per idle stream, both ends of each stream counted.
double IdleCost(int n) {
  net::Loops rx(1), tx(1);
  auto ln = net::Listen(rx.Get(0), "tcp", "127.0.0.1:0", net::ListenOptions{.Loops = &rx});
  if (!ln) bench::Flags::Usage("yamux_bench: " + ln.error().Message());
  rx.Start();
  tx.Start();
  std::vector<net::ConnPtr> ours, theirs;
  std::unique_ptr<yamux::Session> client, server;
  std::atomic<int> ready{0};
  // One stream first, so that the sessions, their tasks and the loops' buffers are counted out.
  auto a = asio::co_spawn(rx.Get(0), AcceptIdle(*ln, 1, &theirs, &server, &ready), asio::use_future);
  auto b = asio::co_spawn(tx.Get(0), OpenIdle((*ln)->Address().Address, 1, &ours, &client, &ready), asio::use_future);
  a.get();
  b.get();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the opening settle
  size_t before = mallinfo2().uordblks;
  auto c = asio::co_spawn(rx.Get(0), AcceptMore(server.get(), n, &theirs), asio::use_future);
  auto d = asio::co_spawn(tx.Get(0), OpenMore(client.get(), n, &ours), asio::use_future);
  c.get();
  d.get();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // acknowledgements and window updates
  size_t after = mallinfo2().uordblks;
  asio::co_spawn(rx.Get(0), Release(&theirs, &server), asio::use_future).get();
  asio::co_spawn(tx.Get(0), Release(&ours, &client), asio::use_future).get();
  (*ln)->Close();
  rx.Stop();
  tx.Stop();
  rx.Join();
  tx.Join();
  return static_cast<double>(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const double seconds = static_cast<double>(flags.Int("seconds", 5));
  const int idle = static_cast<int>(flags.Int("idle", 10000));
  chunk_size = static_cast<size_t>(flags.Int("chunk", 128 * 1024));
  session_options.MaxStreamWindowSize = static_cast<uint32_t>(flags.Int("window", 256 * 1024));
  const int rounds = static_cast<int>(std::max(1L, flags.Int("rounds", 1)));
  std::vector<int> counts;
  for (const auto& part : Split(flags.Get("streams", "1,16"))) counts.push_back(std::max(1, std::atoi(part.c_str())));
  MakeTLS();
  std::printf("%-6s %-8s %16s %16s %7s\n", "over", "streams", "direct MiB/s", "yamux MiB/s", "ratio");
  const std::string over = flags.Get("over", "tcp,tls");
  const std::string only = flags.Get("only", "");
  for (bool secure : {false, true}) {
    if (over.find(secure ? "tls" : "tcp") == std::string::npos) continue;
    for (int streams : counts) {
      std::vector<double> direct, mux, ratio;
      for (int r = 0; r < rounds; ++r) {
        // --only runs one side, for a profile of it; the other side then reads as 1 byte/s.
        direct.push_back(only == "yamux" ? 1.0 : Measure(false, streams, seconds, secure));
        mux.push_back(only == "direct" ? 1.0 : Measure(true, streams, seconds, secure));
        ratio.push_back(mux.back() / direct.back());
      }
      std::printf("%-6s %-8d %16.0f %16.0f %7.2f\n", secure ? "tls" : "tcp", streams, Median(direct) / (1 << 20),
                  Median(mux) / (1 << 20), Median(ratio));
      std::fflush(stdout);
    }
  }
  if (idle > 0) std::printf("idle streams %d: %.0f bytes each (both ends)\n", idle, IdleCost(idle));
  return 0;
}
