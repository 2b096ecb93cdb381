// A fixed 200 "hello" on the HTTP server of platform/http, for load tools: one event loop per
// thread (--threads, default one per core), accepted connections spread over the loops.
// Runs until SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <memory>

#include "bench_util.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"

namespace asio = boost::asio;
namespace http = brinmor::platform::http;
namespace net = brinmor::platform::net;

namespace {

asio::awaitable<void> Hello(http::ResponseWriter& w, http::Request&) { (void)co_await w.WriteString("hello"); }

asio::awaitable<void> ServeTask(std::shared_ptr<http::Server> server, net::ListenerPtr listener) {
  auto st = co_await server->Serve(brinmor::Background(), listener);
  if (!st && !st.error().Is(http::ErrServerClosed))
    std::fprintf(stderr, "http_hello: serve: %s\n", st.error().Message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv);
  net::Loops loops(static_cast<size_t>(flags.Int("threads", 0)));
  auto listener = net::Listen(loops.Get(0), "tcp", flags.Need("listen"), net::ListenOptions{.Loops = &loops});
  if (!listener) bench::Flags::Usage("http_hello: " + listener.error().Message());
  http::ServerConfig cfg;
  cfg.Handler = http::MakeHandler(&Hello);
  auto server = std::make_shared<http::Server>(cfg);
  asio::co_spawn(loops.Get(0), ServeTask(server, *listener), asio::detached);
  loops.Start();
  std::fprintf(stderr, "http_hello: %s on %zu threads\n", (*listener)->Address().Address.c_str(), loops.Size());
  bench::WaitForStopSignal();
  server->Close();
  loops.Stop();
  loops.Join();
  return 0;
}
