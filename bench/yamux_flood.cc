// A hostile peer against the stream multiplexer set up as each role sets it up. Over loopback
// TCP, a raw peer opens streams as fast as the connection takes them, sends up to the initial
// window on each and never reads them; the session under attack is the agent's (its reverse
// tunnels: every stream accepted, as a server type whose target never answers) or the server's
// (a reverse tunnel, which accepts none of the agent's streams, or a forward tunnel, which
// accepts them all). Prints the streams held and reset, the session's log lines, and the growth
// of resident memory beside the bound: the streams held at most times the stream window.
//   yamux_flood [--side agent|server-reverse|server-forward] [--streams N] [--bytes B] [--cap N]
// --cap replaces the role's stream cap (0: none, as before there was one), to compare.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/yamux/frame.h"
#include "platform/yamux/session.h"
#include "platform/yamux/testing/flood.h"
#include "server/tunnels/tunnel.h"
#include "tunnel/client/connection.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace yamux = brinmor::platform::yamux;

namespace {

struct Victim {
  std::unique_ptr<yamux::Session> Session;
  std::vector<net::ConnPtr> Held;  // accepted and never read
  std::atomic<size_t> Lines{0};     // the session's log lines
};

// Resident memory of the process, in bytes.
size_t Resident() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

asio::awaitable<void> AcceptAndHold(Victim* v) {
  for (;;) {
    auto s = co_await v->Session->Accept();
    if (!s) co_return;
    v->Held.push_back(std::move(*s));
  }
}

// Takes the connection and starts the session on it; the accepting loop keeps running.
asio::awaitable<void> StartVictim(net::ListenerPtr ln, Victim* v, std::string side, yamux::Options o) {
  auto tcp = co_await ln->Accept();
  if (!tcp) bench::Flags::Usage("yamux_flood: accept failed");
  o.LogOutput = [v](std::string_view line) {
    if (v->Lines++ < 3) std::fprintf(stderr, "  log: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  // The server is the multiplexer's client on a reverse tunnel (it opens the streams).
  auto s = side == "server-reverse" ? yamux::Client(*tcp, o) : yamux::Server(*tcp, o);
  if (!s) bench::Flags::Usage("yamux_flood: " + s.error().Message());
  v->Session = std::move(*s);
  if (side != "server-reverse") asio::co_spawn(v->Session->Executor(), AcceptAndHold(v), asio::detached);
}

// The connection stays open (in *keep) until the figures are taken: its end ends the session.
asio::awaitable<brinmor::Result<yamux::testing::FloodResult>> RunFlood(std::string address,
                                                                       yamux::testing::FloodOptions o,
                                                                       net::ConnPtr* keep) {
  auto tcp = co_await net::Dial(brinmor::Background(), "tcp", address);
  if (!tcp) co_return tcp.error();
  *keep = *tcp;
  co_return co_await yamux::testing::Flood(*tcp, o);
}

asio::awaitable<void> StopVictim(Victim* v) {
  v->Session->Close();
  (void)co_await v->Session->Wait();
  v->Held.clear();
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const std::string side = flags.Get("side", "agent");
  if (side != "agent" && side != "server-reverse" && side != "server-forward")
    bench::Flags::Usage("--side is agent, server-reverse or server-forward");
  yamux::Options options = side == "agent"            ? brinmor::tunnel::client::SessionOptions()
                           : side == "server-reverse" ? brinmor::server::tunnels::ReverseSessionOptions()
                                                      : brinmor::server::tunnels::SessionOptions();
  if (flags.Has("cap")) options.MaxStreams = static_cast<size_t>(flags.Int("cap", 0));
  const auto streams = static_cast<uint32_t>(flags.Int("streams", 4096));
  const auto bytes = static_cast<uint32_t>(flags.Int("bytes", yamux::kInitialWindow));

  net::Loops rx(1), tx(1);
  auto ln = net::Listen(rx.Get(0), "tcp", "127.0.0.1:0", net::ListenOptions{.Loops = &rx});
  if (!ln) bench::Flags::Usage("yamux_flood: " + ln.error().Message());
  rx.Start();
  tx.Start();
  Victim victim;
  auto started = asio::co_spawn(rx.Get(0), StartVictim(*ln, &victim, side, options), asio::use_future);
  // The peer of a reverse tunnel's server is the agent, the multiplexer's server: even ids.
  yamux::testing::FloodOptions flood{.FirstId = side == "server-reverse" ? 2u : 1u, .Streams = streams,
                                     .BytesEach = bytes};
  const size_t before = Resident();
  const auto start = std::chrono::steady_clock::now();
  net::ConnPtr peer;
  auto result = asio::co_spawn(tx.Get(0), RunFlood((*ln)->Address().Address, flood, &peer), asio::use_future);
  started.get();
  auto got = result.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got) bench::Flags::Usage("yamux_flood: " + got.error().Message());
  const size_t after = Resident();
  const size_t held = victim.Session->NumStreams();
  const size_t bound = held * options.MaxStreamWindowSize;
  std::printf("side %s, cap %zu, window %u: %u streams of %u bytes in %.2f s\n", side.c_str(), options.MaxStreams,
              options.MaxStreamWindowSize, streams, bytes, seconds);
  std::printf("  held %zu, reset %u, session ended %s, log lines %zu\n", held, got->Reset, got->Ended ? "yes" : "no",
              victim.Lines.load());
  std::printf("  resident memory +%.1f MiB (held streams x window: %.1f MiB)\n", (after - before) / 1048576.0,
              bound / 1048576.0);
  asio::co_spawn(rx.Get(0), StopVictim(&victim), asio::use_future).get();
  asio::post(tx.Get(0), [&peer] { peer->Close(); });
  (*ln)->Close();
  rx.Stop();
  tx.Stop();
  rx.Join();
  tx.Join();
  return 0;
}
