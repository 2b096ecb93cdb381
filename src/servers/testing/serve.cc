#include "servers/testing/serve.h"

#include <nlohmann/json.hpp>

#include "agent/types/registry.h"
#include "platform/log/logger.h"
#include "platform/net/listen.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::testing {

namespace types = agent::types;

namespace {

asio::awaitable<void> ServeTask(types::ServerPtr server, platform::net::ListenerPtr listener, Context ctx,
                                std::shared_ptr<Status> out) {
  *out = co_await server->Serve(std::move(ctx), std::move(listener));
}

}  // namespace

Result<Served> Serve(TaskGroup& tasks, types::ServerTypePtr type, types::ServerTypeSettings block) {
  types::Registry registry;
  BRINMOR_TRY(registry.Register(type));
  types::ReverseConfig config;
  config.TunnelName = "example";
  config.TunnelType = type->Name();
  config.TunnelConfig = std::move(block);
  Served out;
  tunnel::model::TunnelMetadata granted;
  granted.ID = kTunnelID;
  out.tunnel = std::make_shared<types::ReverseConfig>(types::NewReverseConfigWithMetadata(config, granted));
  out.logs = std::make_shared<platform::log::testing::CaptureWriter>();
  Context ctx = platform::log::WithLogger(tasks.Ctx(), platform::log::Logger(out.logs));
  BRINMOR_TRY_ASSIGN(auto built, registry.GetServer(ctx, *out.tunnel));
  BRINMOR_TRY_ASSIGN(auto listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  out.url = "http://" + listener->Address().address;
  out.extension = built.Extension;
  tasks.Spawn(ServeTask(built.Server, listener, ctx, out.served));
  return out;
}

}  // namespace brinmor::servers::testing
