// The management event stream under load, in one process: a tunnel manager with N tunnels, the
// events resource served by the platform HTTP server on one loop, and C stream clients on a second
// loop over loopback TCP. Each round changes the state of every tunnel once (through the manager's
// lifecycle step PublishState, on the server's loop) and waits until every client has its frames.
// Prints the delay from a state change to its frame at a client (median, p99, max), the frames
// lost, and the server loop's CPU per delivered frame.
//
//   events_stream [--tunnels 1000] [--clients 100] [--rounds 10] [--round-timeout-ms 5000]

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/management/events.h"
#include "agent/tunnels/manager.h"
#include "agent/types/config.h"
#include "bench_util.h"
#include "platform/base/task_group.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace http = brinmor::platform::http;
namespace tunnels = brinmor::agent::tunnels;
namespace management = brinmor::agent::management;
using brinmor::Background;
using brinmor::Status;
using SteadyClock = std::chrono::steady_clock;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// What the driver and the clients share.
struct Shared {
  int Tunnels = 0;
  int Clients = 0;
  std::unordered_map<std::string, int> Index;  // tunnel identifier -> position; fixed before the clients start
  std::vector<std::atomic<int64_t>> Published;  // per tunnel: when its change of this round was published
  std::atomic<int64_t> Delivered{0};            // tunnel-state frames received, all clients
  std::atomic<int> Connected{0};                // clients that have their first ping
  std::mutex Mu;
  std::vector<int64_t> Delays;  // guarded by Mu
  std::condition_variable Cv;
};

asio::awaitable<void> RunClient(std::shared_ptr<Shared> sh, std::string addr) {
  auto conn = co_await net::Dial(Background(), "tcp", addr);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Message().c_str());
    co_return;
  }
  std::string req = "GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (!co_await (*conn)->Write(net::AsBytes(req))) co_return;
  std::string buf;
  std::vector<int64_t> delays;
  std::vector<uint8_t> tmp(64 * 1024);
  bool pinged = false;
  for (;;) {
    auto n = co_await (*conn)->Read(net::MutableBytes(tmp.data(), tmp.size()));
    if (!n) break;
    int64_t now = NowNs();
    buf.append(reinterpret_cast<const char*>(tmp.data()), *n);
    size_t pos = 0;
    int64_t got = 0;
    for (;;) {
      size_t end = buf.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string_view frame(buf.data() + pos, end - pos);
      pos = end + 2;
      if (frame.find("event: ping") != std::string_view::npos) {
        if (!pinged) {
          pinged = true;
          sh->Connected.fetch_add(1);
          sh->Cv.notify_all();
        }
        continue;
      }
      size_t at = frame.find("\"tunnel_id\":\"");
      if (at == std::string_view::npos) continue;
      at += 13;
      size_t q = frame.find('"', at);
      auto it = sh->Index.find(std::string(frame.substr(at, q - at)));
      if (it == sh->Index.end()) continue;
      delays.push_back(now - sh->Published[it->second].load(std::memory_order_acquire));
      ++got;
    }
    buf.erase(0, pos);
    if (got > 0) {
      {
        std::lock_guard lock(sh->Mu);
        sh->Delays.insert(sh->Delays.end(), delays.begin(), delays.end());
      }
      delays.clear();
      sh->Delivered.fetch_add(got);
      sh->Cv.notify_all();
    }
  }
}

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  pthread_getcpuclockid(thread, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  auto sh = std::make_shared<Shared>();
  sh->Tunnels = static_cast<int>(flags.Int("tunnels", 1000));
  sh->Clients = static_cast<int>(flags.Int("clients", 100));
  int rounds = static_cast<int>(flags.Int("rounds", 10));
  auto round_timeout = std::chrono::milliseconds(flags.Int("round-timeout-ms", 5000));
  sh->Published = std::vector<std::atomic<int64_t>>(sh->Tunnels);
  brinmor::platform::log::SetDefault(brinmor::platform::log::Logger());

  // The server's loop: the manager, the resource and the HTTP server.
  asio::io_context server_loop(1);
  auto guard = asio::make_work_guard(server_loop);
  std::thread server_thread([&] { server_loop.run(); });
  auto manager = tunnels::NewTunnelManagerService(server_loop.get_executor(),
                                                  {tunnels::WithServiceLogger(brinmor::platform::log::Logger())});
  std::vector<tunnels::TunnelConfigPtr> configs;
  for (int i = 0; i < sh->Tunnels; ++i) {
    auto c = std::make_shared<brinmor::agent::types::ReverseConfig>();
    c->TunnelName = "t" + std::to_string(i);
    c->TunnelType = "tcp";
    c->TunnelEndpoint = "http://127.0.0.1:1/";
    configs.push_back(c);
  }
  manager->Add(configs);
  std::vector<std::string> ids;
  for (int i = 0; i < sh->Tunnels; ++i) {
    ids.push_back(configs[i]->Base().ID());
    sh->Index[ids.back()] = i;
  }
  auto resource = management::NewEventsResource({management::NewManagerEventSubscriber(manager)});
  http::ServerConfig config;
  config.Handler = resource;
  auto server = std::make_shared<http::Server>(config);
  auto listener = net::Listen(server_loop.get_executor(), "tcp", "127.0.0.1:0");
  if (!listener) bench::Flags::Usage("listen: " + listener.error().Message());
  std::string addr = (*listener)->Address().Address;
  auto server_tasks = std::make_unique<brinmor::TaskGroup>(server_loop.get_executor());
  asio::post(server_loop, [&] {
    server_tasks->Spawn([](std::shared_ptr<http::Server> s, net::ListenerPtr l) -> asio::awaitable<void> {
      (void)co_await s->Serve(Background(), l);
    }(server, *listener));
  });
  // The registrations are announced before any client listens.
  asio::co_spawn(server_loop, manager->FlushEvents(Background()), asio::use_future).get();

  // The clients' loop.
  asio::io_context client_loop(1);
  auto client_guard = asio::make_work_guard(client_loop);
  std::thread client_thread([&] { client_loop.run(); });
  auto client_tasks = std::make_unique<brinmor::TaskGroup>(client_loop.get_executor());
  asio::post(client_loop, [&] {
    for (int i = 0; i < sh->Clients; ++i) client_tasks->Spawn(RunClient(sh, addr));
  });
  {
    std::unique_lock lock(sh->Mu);
    sh->Cv.wait_for(lock, std::chrono::seconds(30), [&] { return sh->Connected.load() == sh->Clients; });
  }
  if (sh->Connected.load() != sh->Clients) bench::Flags::Usage("not every client connected");

  // Rounds: connecting, connected, then failed and closing in turn (transitions the state
  // machine allows), every tunnel once per round.
  using brinmor::tunnel::model::State;
  auto state_of = [](int round) {
    if (round == 0) return State::kConnecting;
    if (round == 1) return State::kConnected;
    return round % 2 == 0 ? State::kFailed : State::kClosing;
  };
  double cpu_before = ThreadCpuSeconds(server_thread.native_handle());
  auto wall_before = SteadyClock::now();
  int64_t lost = 0;
  for (int r = 0; r < rounds; ++r) {
    int64_t want = sh->Delivered.load() + static_cast<int64_t>(sh->Tunnels) * sh->Clients;
    State state = state_of(r);
    asio::post(server_loop, [&, state] {
      for (int i = 0; i < sh->Tunnels; ++i) {
        sh->Published[i].store(NowNs(), std::memory_order_release);
        manager->PublishState(ids[i], state);
      }
    });
    std::unique_lock lock(sh->Mu);
    sh->Cv.wait_for(lock, round_timeout, [&] { return sh->Delivered.load() >= want; });
    lost += std::max<int64_t>(0, want - sh->Delivered.load());
  }
  double wall = std::chrono::duration<double>(SteadyClock::now() - wall_before).count();
  double cpu = ThreadCpuSeconds(server_thread.native_handle()) - cpu_before;

  std::vector<int64_t> delays;
  {
    std::lock_guard lock(sh->Mu);
    delays = sh->Delays;
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) -> double {
    if (delays.empty()) return 0;
    size_t i = std::min(delays.size() - 1, static_cast<size_t>(p * static_cast<double>(delays.size())));
    return static_cast<double>(delays[i]) / 1e6;
  };
  int64_t delivered = static_cast<int64_t>(delays.size());
  std::printf("tunnels %d, clients %d, rounds %d: %lld frames delivered, %lld lost, %.2f s\n", sh->Tunnels,
              sh->Clients, rounds, static_cast<long long>(delivered), static_cast<long long>(lost), wall);
  std::printf("delay from state change to frame: median %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5), pct(0.99),
              delays.empty() ? 0.0 : static_cast<double>(delays.back()) / 1e6);
  std::printf("server loop CPU: %.3f s, %.2f us per delivered frame\n", cpu,
              delivered > 0 ? cpu * 1e6 / static_cast<double>(delivered) : 0.0);

  // Shut down: the streams end with the resource, the server with its shutdown.
  asio::post(server_loop, [&] { resource->Close(); });
  asio::co_spawn(server_loop, server->Shutdown(Background()), asio::use_future).get();
  asio::post(client_loop, [&] { client_tasks->Cancel(); });
  client_guard.reset();
  client_thread.join();
  asio::post(server_loop, [&] { server_tasks->Cancel(); });
  guard.reset();
  server_loop.stop();
  server_thread.join();
  return 0;
}
