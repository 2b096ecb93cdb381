/*
 * Starts a server in a task of a test's group and returns a handle to watch and stop it. The paths
 * meet in ServeOn: ServeLoopback makes a listener for it, and Serve first builds the server
 * through a registry and then goes through ServeLoopback. The task and the handle share one
 * Serving, whose Result is written before Done is set, so a test has to wait before it reads
 * Result.
 */
#include "servers/testing/serve.h"

#include <nlohmann/json.hpp>

#include "agent/types/registry.h"
#include "platform/log/logger.h"
#include "platform/net/listen.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::testing {

namespace types = agent::types;
using platform::log::testing::CaptureWriter;

namespace {

asio::awaitable<void> ServeTask(types::ServerPtr server, platform::net::ListenerPtr listener, Context ctx,
                                std::shared_ptr<Serving> out) {
  out->Result = co_await server->Serve(std::move(ctx), std::move(listener));
  out->Done.Set();
}

}  // namespace

asio::awaitable<bool> Serving::Wait(Duration budget) const {
  auto [ctx, cancel] = WithTimeout(Background(), budget);
  Status ended = co_await Done.Wait(ctx);
  // Ends the time-out's context as soon as the wait is over, not only when the budget runs out.
  cancel();
  co_return ended.has_value();
}

Served ServeOn(TaskGroup& tasks, types::ServerPtr server, platform::net::ListenerPtr listener, ServeOptions options) {
  Served out;
  out.Addr = listener->Address().Address;
  out.Url = "http://" + out.Addr;
  // The handle keeps the listener from before any wrapping, while the task below serves the
  // wrapped one.
  out.Listener = listener;
  out.Logs = options.Logs ? options.Logs : std::make_shared<CaptureWriter>();
  auto [ctx, stop] = WithCancel(options.Parent.value_or(tasks.Ctx()));
  out.Stop = stop;
  tasks.Spawn(ServeTask(std::move(server), options.Wrap ? options.Wrap(listener) : listener,
                        platform::log::WithLogger(ctx, platform::log::Logger(out.Logs)), out.Serving));
  return out;
}

Result<Served> ServeLoopback(TaskGroup& tasks, types::ServerPtr server, ServeOptions options) {
  BRINMOR_TRY_ASSIGN(platform::net::ListenerPtr listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  return ServeOn(tasks, std::move(server), std::move(listener), std::move(options));
}

asio::awaitable<Result<Served>> Serve(TaskGroup* tasks, types::ServerTypePtr type, types::ServerTypeSettings block) {
  types::Registry registry;
  BRINMOR_CO_TRY(registry.Register(type));
  types::ReverseConfig config;
  config.TunnelName = "example";
  // Taken from the type itself, so the registry finds the entry registered just above.
  config.TunnelType = type->Name();
  config.TunnelConfig = std::move(block);
  tunnel::model::TunnelMetadata granted;
  granted.ID = kTunnelID;
  auto tunnel = std::make_shared<types::ReverseConfig>(types::NewReverseConfigWithMetadata(config, granted));
  // One writer for the build and for serving, so the records of both end up in Logs.
  auto logs = std::make_shared<CaptureWriter>();
  Context ctx = platform::log::WithLogger(tasks->Ctx(), platform::log::Logger(logs));
  BRINMOR_CO_TRY_ASSIGN(auto built, co_await registry.GetServer(ctx, *tunnel));
  BRINMOR_CO_TRY_ASSIGN(Served out, ServeLoopback(*tasks, built.Server, {.Parent = ctx, .Logs = logs}));
  out.Tunnel = std::move(tunnel);
  out.Extension = built.Extension;
  co_return out;
}

}  // namespace brinmor::servers::testing
