/*
 * Runs one server type on a loopback listener, without a tunnel client. The type is registered in
 * a registry of its own and its server is built from a granted reverse configuration. The server
 * then runs as a task while the caller gets the URL, the extension, the logs and the eventual
 * status.
 */
#include "examples/servers/testing/serve.h"

#include <nlohmann/json.hpp>

#include "platform/log/logger.h"
#include "platform/net/listen.h"
#include "sdk/agent/tunnel/registry.h"
#include "sdk/tunnel/metadata.h"

namespace brinmor::examples::servers::testing {

namespace tunnel = sdk::agent::tunnel;

namespace {

// Server and listener are taken by value, so the coroutine keeps them alive after Serve has
// returned.
asio::awaitable<void> ServeTask(tunnel::ServerPtr server, platform::net::ListenerPtr listener, Context ctx,
                                std::shared_ptr<Status> out) {
  *out = co_await server->Serve(std::move(ctx), std::move(listener));
}

}  // namespace

Result<Served> Serve(TaskGroup& tasks, tunnel::ServerTypePtr type, tunnel::ServerTypeSettings block) {
  tunnel::Registry registry;
  BRINMOR_TRY(registry.Register(type));
  tunnel::ReverseConfig config;
  config.TunnelName = "example";
  config.TunnelType = type->Name();
  config.TunnelConfig = std::move(block);
  Served out;
  sdk::tunnel::TunnelMetadata granted;
  granted.ID = kTunnelID;
  out.tunnel = std::make_shared<tunnel::ReverseConfig>(tunnel::NewReverseConfigWithMetadata(config, granted));
  out.logs = std::make_shared<platform::log::testing::CaptureWriter>();
  // The capturing logger must be in the context before GetServer, so that both building and
  // serving see it.
  Context ctx = platform::log::WithLogger(tasks.Ctx(), platform::log::Logger(out.logs));
  BRINMOR_TRY_ASSIGN(auto built, registry.GetServer(ctx, *out.tunnel));
  // Port 0 lets the system pick a free port, which is why the URL is read back from the listener.
  BRINMOR_TRY_ASSIGN(auto listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  out.url = "http://" + listener->Address().address;
  out.extension = built.Extension;
  tasks.Spawn(ServeTask(built.Server, listener, ctx, out.served));
  return out;
}

}  // namespace brinmor::examples::servers::testing
