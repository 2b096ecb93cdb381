#include "agent/types/http_server.h"

namespace brinmor::agent::types {

asio::awaitable<Status> HTTPServer::Serve(Context ctx, platform::net::ListenerPtr listener) {
  auto server = server_;  // alive for the whole serve, whoever else lets go of it
  co_return co_await server->Serve(std::move(ctx), std::move(listener));
}

}  // namespace brinmor::agent::types
