#include "test/fakes/serve.h"

namespace brinmor::test::fakes {

namespace http = platform::http;

namespace {

asio::awaitable<void> RunServer(std::shared_ptr<http::Server> server, platform::net::ListenerPtr listener) {
  (void)co_await server->Serve(Background(), std::move(listener));
}

}  // namespace

std::shared_ptr<http::Server> ServeHTTP(TaskGroup& tasks, platform::net::ListenerPtr listener,
                                        http::HandlerPtr handler) {
  http::ServerConfig config;
  config.Handler = std::move(handler);
  config.ReadTimeout = 10 * Second;
  auto server = std::make_shared<http::Server>(std::move(config));
  tasks.Spawn(RunServer(server, std::move(listener)));
  return server;
}

}  // namespace brinmor::test::fakes
