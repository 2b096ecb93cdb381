// Throughput of the stream multiplexer over loopback TCP, beside direct TCP connections in the
// same run, and the memory an idle stream costs.
//   yamux_bench [--seconds S] [--idle N] [--chunk BYTES]
// For 1 and 8 streams: the sender (one loop) writes chunks for S seconds (default 5) to a sink
// (another loop) over N direct TCP connections, then over N streams of one session on one TCP
// connection; prints both rates and their ratio. Then opens N idle streams (default 10000) and
// prints the heap they take, per stream, both ends counted.

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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
#include "platform/yamux/session.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace yamux = brinmor::platform::yamux;
using Clock = std::chrono::steady_clock;

namespace {

size_t chunk_size = 128 * 1024;

struct Counter {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> left{0};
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
  counter->bytes += n;
  --counter->left;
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
  --counter->left;
}

asio::awaitable<void> ReceiveDirect(net::ListenerPtr ln, int n, Counter* counter) {
  for (int i = 0; i < n; ++i) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    asio::co_spawn((*c)->Executor(), Sink(*c, counter), asio::detached);
  }
  co_await WaitZero(&counter->left);
}

asio::awaitable<void> SendDirect(std::string address, int n, Clock::time_point until, Counter* counter) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    auto c = co_await net::Dial(brinmor::Background(), "tcp", address);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      --counter->left;
      continue;
    }
    asio::co_spawn(ex, Send(*c, until, counter), asio::detached);
  }
  co_await WaitZero(&counter->left);
}

asio::awaitable<void> ReceiveMux(net::ListenerPtr ln, int n, Counter* counter) {
  auto tcp = co_await ln->Accept();
  if (!tcp) co_return;
  auto session = yamux::Server(*tcp);
  if (!session) co_return;
  for (int i = 0; i < n; ++i) {
    auto s = co_await (*session)->Accept();
    if (!s) break;
    asio::co_spawn((*s)->Executor(), Sink(*s, counter), asio::detached);
  }
  co_await WaitZero(&counter->left);
  (*session)->Close();
  (void)co_await (*session)->Wait();
}

asio::awaitable<void> SendMux(std::string address, int n, Clock::time_point until, Counter* counter) {
  auto ex = co_await asio::this_coro::executor;
  auto tcp = co_await net::Dial(brinmor::Background(), "tcp", address);
  if (!tcp) co_return;
  auto session = yamux::Client(*tcp);
  if (!session) co_return;
  for (int i = 0; i < n; ++i) {
    auto s = co_await (*session)->Open(brinmor::Background());
    if (!s) {
      --counter->left;
      continue;
    }
    asio::co_spawn(ex, Send(*s, until, counter), asio::detached);
  }
  co_await WaitZero(&counter->left);
  (void)co_await (*session)->Wait();
}

// Bytes per second that reached the sink.
double Measure(bool mux, int streams, double seconds) {
  net::Loops rx(1), tx(1);
  auto ln = net::Listen(rx.Get(0), "tcp", "127.0.0.1:0", net::ListenOptions{.loops = &rx});
  if (!ln) bench::Flags::Usage("yamux_bench: " + ln.error().Message());
  rx.Start();
  tx.Start();
  Counter received, sent;
  received.left = streams;
  sent.left = streams;
  auto start = Clock::now();
  auto until = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::string address = (*ln)->Address().address;
  auto r = mux ? asio::co_spawn(rx.Get(0), ReceiveMux(*ln, streams, &received), asio::use_future)
               : asio::co_spawn(rx.Get(0), ReceiveDirect(*ln, streams, &received), asio::use_future);
  auto s = mux ? asio::co_spawn(tx.Get(0), SendMux(address, streams, until, &sent), asio::use_future)
               : asio::co_spawn(tx.Get(0), SendDirect(address, streams, until, &sent), asio::use_future);
  r.get();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  s.get();
  (*ln)->Close();
  rx.Stop();
  tx.Stop();
  rx.Join();
  tx.Join();
  return static_cast<double>(received.bytes.load()) / elapsed;
}

asio::awaitable<void> AcceptIdle(net::ListenerPtr ln, int n, std::vector<net::ConnPtr>* keep,
                                 std::unique_ptr<yamux::Session>* session, std::atomic<int>* ready) {
  auto tcp = co_await ln->Accept();
  if (!tcp) co_return;
  auto s = yamux::Server(*tcp);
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
  auto s = yamux::Client(*tcp);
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

// Heap bytes per idle stream, both ends of each stream counted.
double IdleCost(int n) {
  net::Loops rx(1), tx(1);
  auto ln = net::Listen(rx.Get(0), "tcp", "127.0.0.1:0", net::ListenOptions{.loops = &rx});
  if (!ln) bench::Flags::Usage("yamux_bench: " + ln.error().Message());
  rx.Start();
  tx.Start();
  std::vector<net::ConnPtr> ours, theirs;
  std::unique_ptr<yamux::Session> client, server;
  std::atomic<int> ready{0};
  // One stream first, so that the sessions, their tasks and the loops' buffers are counted out.
  auto a = asio::co_spawn(rx.Get(0), AcceptIdle(*ln, 1, &theirs, &server, &ready), asio::use_future);
  auto b = asio::co_spawn(tx.Get(0), OpenIdle((*ln)->Address().address, 1, &ours, &client, &ready), asio::use_future);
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
  std::printf("%-8s %14s %14s %7s\n", "streams", "tcp MiB/s", "yamux MiB/s", "ratio");
  for (int streams : {1, 8}) {
    double direct = Measure(false, streams, seconds);
    double mux = Measure(true, streams, seconds);
    std::printf("%-8d %14.0f %14.0f %7.2f\n", streams, direct / (1 << 20), mux / (1 << 20), mux / direct);
    std::fflush(stdout);
  }
  if (idle > 0) std::printf("idle streams %d: %.0f bytes each (both ends)\n", idle, IdleCost(idle));
  return 0;
}
