#pragma once

// A server type whose tunnel server is the HTTP server framework: the framework's server serves
// the tunnel's listener, so requests arrive through the tunnel and no other listener is opened.

#include <memory>

#include "agent/types/server_type.h"
#include "common/httpserver/server.h"

namespace brinmor::agent::types {

class HTTPServer final : public Server {
 public:
  explicit HTTPServer(std::shared_ptr<common::httpserver::Server> server) : server_(std::move(server)) {}

  // Serves until the listener fails or the context ends (which shuts the framework's server).
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

  const std::shared_ptr<common::httpserver::Server>& HTTP() const { return server_; }

 private:
  std::shared_ptr<common::httpserver::Server> server_;
};

inline ServerPtr ServeHTTP(std::shared_ptr<common::httpserver::Server> server) {
  return std::make_shared<HTTPServer>(std::move(server));
}

}  // namespace brinmor::agent::types
