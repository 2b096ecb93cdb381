// A stream load tool on platform/net and platform/tls, plain or TLS.
//   stream --sink HOST:PORT [--threads N] [--tls-cert FILE --tls-key FILE] [--echo]
//     accepts connections and reads them to their end, then closes them; runs until SIGINT or
//     SIGTERM. With --echo it writes back what it reads.
//   stream --send HOST:PORT [--streams N] [--seconds S] [--threads N] [--tls-ca FILE]
//          [--server-name NAME]
//     opens N streams and writes to each as fast as it goes for S seconds, then half-closes
//     them and waits until the far end has closed, so that bytes still in flight are counted
//     in the time; prints the total and the rate. With --tls-ca it speaks TLS and verifies the
//     server against that certificate (server name: --server-name, else the host of HOST:PORT).
//   stream --rtt N --send HOST:PORT [--fresh] [tls flags as above]
//     against an --echo sink: N round trips of 64 bytes, one after another on one connection,
//     or each on a fresh connection (connect, handshake, round trip, close) with --fresh;
//     prints the median, the 90th and the 99th percentile in microseconds.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <vector>

#include "bench_util.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/tls/conn.h"
#include "platform/tls/key_pair.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace tls = brinmor::platform::tls;

namespace {

constexpr size_t kChunk = 128 * 1024;

asio::awaitable<void> Drain(net::ConnPtr conn, std::shared_ptr<const tls::ServerContext> config, bool echo) {
  if (config) {
    auto t = tls::Conn::Server(conn, config);
    if (!co_await t->Handshake(brinmor::Background())) {
      t->Close();
      co_return;
    }
    conn = t;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  for (;;) {
    auto n = co_await conn->Read(net::MutableBytes(buf.get(), kChunk));
    if (!n) break;
    if (echo) {
      auto st = co_await conn->Write(net::Bytes(buf.get(), *n));
      if (!st) break;
    }
  }
  (void)co_await conn->CloseWrite();
  conn->Close();
}

asio::awaitable<void> AcceptLoop(net::ListenerPtr listener, std::shared_ptr<const tls::ServerContext> config,
                                 bool echo) {
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      if (conn.error().Is(net::ErrClosed)) co_return;
      continue;
    }
    asio::co_spawn((*conn)->Executor(), Drain(*conn, config, echo), asio::detached);
  }
}

int Sink(const bench::Flags& flags) {
  std::shared_ptr<const tls::ServerContext> config;
  if (flags.Has("tls-cert")) {
    auto pair = tls::LoadKeyPair(flags.Need("tls-cert"), flags.Need("tls-key"));
    if (!pair) bench::Flags::Usage("stream: " + pair.error().Message());
    tls::ServerConfig cfg;
    cfg.Certificates = {std::make_shared<const tls::KeyPair>(std::move(*pair))};
    auto ctx = tls::ServerContext::New(cfg);
    if (!ctx) bench::Flags::Usage("stream: " + ctx.error().Message());
    config = *ctx;
  }
  net::Loops loops(static_cast<size_t>(flags.Int("threads", 0)));
  auto listener = net::Listen(loops.Get(0), "tcp", flags.Need("sink"), net::ListenOptions{.Loops = &loops});
  if (!listener) bench::Flags::Usage("stream: " + listener.error().Message());
  asio::co_spawn(loops.Get(0), AcceptLoop(*listener, config, flags.Has("echo")), asio::detached);
  loops.Start();
  bench::WaitForStopSignal();
  (*listener)->Close();
  loops.Stop();
  loops.Join();
  return 0;
}

struct SendResult {
  uint64_t Bytes = 0;
  std::string Err;
};

// A connection to address, with TLS when config is set.
asio::awaitable<brinmor::Result<net::ConnPtr>> Connect(std::string address,
                                                       std::shared_ptr<const tls::ClientContext> config) {
  auto dialled = co_await net::Dial(brinmor::Background(), "tcp", address);
  if (!dialled) co_return dialled.error();
  net::ConnPtr conn = *dialled;
  if (!config) co_return conn;
  auto t = tls::Conn::Client(conn, config);
  auto st = co_await t->Handshake(brinmor::Background());
  if (!st) {
    conn->Close();
    co_return st.error();
  }
  co_return net::ConnPtr(t);
}

asio::awaitable<SendResult> SendOne(std::string address, std::shared_ptr<const tls::ClientContext> config,
                                    std::chrono::steady_clock::time_point until) {
  SendResult r;
  auto connected = co_await Connect(address, config);
  if (!connected) {
    r.Err = connected.error().Message();
    co_return r;
  }
  net::ConnPtr conn = *connected;
  std::vector<uint8_t> chunk(kChunk, 'x');
  while (std::chrono::steady_clock::now() < until) {
    auto st = co_await conn->Write(chunk);
    if (!st) {
      r.Err = st.error().Message();
      co_return r;
    }
    r.Bytes += chunk.size();
  }
  (void)co_await conn->CloseWrite();
  uint8_t buf[256];
  while (co_await conn->Read(buf)) {
  }
  conn->Close();
  co_return r;
}

struct RttResult {
  std::vector<double> Micros;
  std::string Err;
};

// One round trip of a small message on conn: written whole, read back whole.
asio::awaitable<brinmor::Status> RoundTrip(net::ConnPtr conn) {
  uint8_t msg[64], back[64];
  std::memset(msg, 'r', sizeof msg);
  auto st = co_await conn->Write(net::Bytes(msg, sizeof msg));
  if (!st) co_return st;
  size_t got = 0;
  while (got < sizeof back) {
    auto n = co_await conn->Read(net::MutableBytes(back + got, sizeof back - got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return brinmor::Ok();
}

asio::awaitable<RttResult> RoundTrips(std::string address, std::shared_ptr<const tls::ClientContext> config, long n,
                                      bool fresh) {
  RttResult r;
  net::ConnPtr conn;
  for (long i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!conn) {
      auto connected = co_await Connect(address, config);
      if (!connected) {
        r.Err = connected.error().Message();
        co_return r;
      }
      conn = *connected;
      // The first connection's set-up is not part of a round trip on a kept connection.
      if (!fresh) start = std::chrono::steady_clock::now();
    }
    auto st = co_await RoundTrip(conn);
    if (!st) {
      r.Err = st.error().Message();
      co_return r;
    }
    if (fresh) {
      conn->Close();
      conn.reset();
    }
    r.Micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (conn) conn->Close();
  co_return r;
}

int Rtt(const bench::Flags& flags, const std::string& address, std::shared_ptr<const tls::ClientContext> config) {
  net::Loops loops(1);
  loops.Start();
  auto result = asio::co_spawn(loops.Get(0), RoundTrips(address, config, flags.Int("rtt", 1000), flags.Has("fresh")),
                               asio::use_future)
                    .get();
  loops.Stop();
  loops.Join();
  if (!result.Err.empty() || result.Micros.empty()) {
    std::fprintf(stderr, "stream: %s\n", result.Err.c_str());
    return 1;
  }
  std::vector<double>& xs = result.Micros;
  std::sort(xs.begin(), xs.end());
  auto at = [&](double q) { return xs[std::min(xs.size() - 1, static_cast<size_t>(q * static_cast<double>(xs.size())))]; };
  std::printf("round trips %zu median_us %.1f p90_us %.1f p99_us %.1f\n", xs.size(), at(0.5), at(0.9), at(0.99));
  return 0;
}

int Send(const bench::Flags& flags) {
  std::string address = flags.Need("send");
  std::shared_ptr<const tls::ClientContext> config;
  if (flags.Has("tls-ca")) {
    std::ifstream f(flags.Get("tls-ca"));
    std::stringstream pem;
    pem << f.rdbuf();
    tls::CertPool roots;
    if (roots.AppendPEM(pem.str()) == 0) bench::Flags::Usage("stream: no certificate in --tls-ca");
    tls::ClientConfig cfg;
    cfg.RootCas = roots;
    auto hp = net::SplitHostPort(address);
    if (!hp) bench::Flags::Usage("stream: " + hp.error().Message());
    cfg.ServerName = flags.Get("server-name", hp->Host);
    auto ctx = tls::ClientContext::New(cfg);
    if (!ctx) bench::Flags::Usage("stream: " + ctx.error().Message());
    config = *ctx;
  }
  if (flags.Has("rtt")) return Rtt(flags, address, config);
  const long streams = flags.Int("streams", 1);
  const double seconds = static_cast<double>(flags.Int("seconds", 10));
  net::Loops loops(static_cast<size_t>(flags.Int("threads", streams)));
  loops.Start();
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::future<SendResult>> results;
  for (long i = 0; i < streams; ++i)
    results.push_back(asio::co_spawn(loops.Next(), SendOne(address, config, until), asio::use_future));
  uint64_t total = 0;
  int failed = 0;
  for (auto& f : results) {
    SendResult r = f.get();
    total += r.Bytes;
    if (!r.Err.empty()) {
      ++failed;
      std::fprintf(stderr, "stream: %s\n", r.Err.c_str());
    }
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  loops.Stop();
  loops.Join();
  std::printf("streams %ld bytes %llu seconds %.3f MiB/s %.1f Gbit/s %.3f\n", streams,
              static_cast<unsigned long long>(total), elapsed, total / elapsed / (1 << 20),
              total * 8 / elapsed / 1e9);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv, {"echo", "fresh"});
  if (flags.Has("sink")) return Sink(flags);
  if (flags.Has("send")) return Send(flags);
  bench::Flags::Usage("stream: --sink HOST:PORT or --send HOST:PORT");
}
