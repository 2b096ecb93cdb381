// Requests per second of the HTTP server with a minimal handler, driven by the HTTP client over
// loopback: keep-alive on one and on many connections, and a new connection per request. The
// server runs on two threads of its own; the clients on the benchmark's thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"

namespace asio = boost::asio;
namespace http = brinmor::platform::http;
namespace net = brinmor::platform::net;

namespace {

// One iteration sends connections times this many requests: 8 connections make 400.
constexpr int kRequestsPerConnection = 50;

asio::awaitable<void> Hello(http::ResponseWriter& w, http::Request&) { (void)co_await w.WriteString("hello"); }

asio::awaitable<void> ServeTask(std::shared_ptr<http::Server> server, net::ListenerPtr listener) {
  (void)co_await server->Serve(brinmor::Background(), listener);
}

struct Target {
  asio::io_context Ioc;
  // Keeps Ioc.run() from returning while the server has nothing pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  std::vector<std::thread> Threads;
  std::shared_ptr<http::Server> Server;
  std::string Url;
};

// Points at a local of main, set before the benchmarks run and valid until they have finished.
Target* target = nullptr;

// Requests go one after another, so each worker has at most one in flight. Client and url are
// taken by value and live in the coroutine frame; failures must outlive the worker.
asio::awaitable<void> Worker(http::Client client, std::string url, int requests, std::atomic<int>* failures) {
  for (int i = 0; i < requests; ++i) {
    auto resp = co_await client.Get(brinmor::Background(), url);
    if (!resp) {
      ++*failures;
      continue;
    }
    auto body = co_await resp->ReadBody(1024);
    if (!body) ++*failures;
  }
}

void BM_Requests(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool keep_alive = state.range(1) != 0;
  asio::io_context ioc;
  http::ClientConfig cfg;
  cfg.Proxy = nullptr;
  // One idle slot per worker, so that keep-alive runs can hold on to as many connections as there
  // are workers.
  cfg.MaxIdleConnsPerHost = connections;
  cfg.DisableKeepAlives = !keep_alive;
  http::Client client(cfg);
  std::atomic<int> failures{0};
  for (auto _ : state) {
    for (int i = 0; i < connections; ++i)
      asio::co_spawn(ioc, Worker(client, target->Url + "/", kRequestsPerConnection, &failures), asio::detached);
    // This context has no work guard, so run() returns once the workers are done. It leaves the
    // context stopped; without restart() the next iteration's run() would return at once and its
    // requests would never be sent.
    ioc.run();
    ioc.restart();
  }
  state.SetItemsProcessed(state.iterations() * connections * kRequestsPerConnection);
  if (failures > 0) state.SkipWithError("requests failed");
  client.CloseIdleConnections();
}

// Timed by wall clock, because the server's work happens on other threads and the CPU time of this
// one would miss it.
BENCHMARK(BM_Requests)
    ->ArgNames({"connections", "keepalive"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({1, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Target t;
  target = &t;
  auto listener = net::Listen(t.Ioc.get_executor(), "tcp", "127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }
  t.Url = "http://" + (*listener)->Address().Address;
  http::ServerConfig cfg;
  cfg.Handler = http::MakeHandler(&Hello);
  t.Server = std::make_shared<http::Server>(cfg);
  // Only queued here; accepting begins when the threads below call run().
  asio::co_spawn(t.Ioc, ServeTask(t.Server, *listener), asio::detached);
  t.Work.emplace(t.Ioc.get_executor());
  for (int i = 0; i < 2; ++i) t.Threads.emplace_back([&t] { t.Ioc.run(); });

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  t.Server->Close();
  t.Work.reset();
  // Ends run() even with operations still pending. The threads use t by reference, so they must be
  // joined before it is destroyed.
  t.Ioc.stop();
  for (auto& th : t.Threads) th.join();
  return 0;
}
