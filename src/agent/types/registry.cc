/*
 * Keeps server types by name behind a reader-writer lock and builds tunnel servers from them.
 * Register is the only writer; both RegisterServerIfAbsent overloads reach it after wrapping their
 * function in an untyped type. GetServer and CheckConfig fetch a type through Get and use it after
 * the lock is released, so a slow constructor holds up no registration.
 */
#include "agent/types/registry.h"

#include <mutex>

#include "platform/base/format.h"

namespace brinmor::agent::types {

asio::awaitable<Status> TunnelServer::Serve(Context ctx, platform::net::ListenerPtr listener) {
  co_return co_await server_->Serve(std::move(ctx), std::move(listener));
}

Status Registry::Register(ServerTypePtr type) {
  std::unique_lock lock(mu_);
  // Lookup and insertion are one step under the exclusive lock, so one of two racing registrations
  // wins. `type` is passed as a copy and can still name itself in the error.
  auto [it, added] = types_.try_emplace(type->Name(), type);
  if (!added) return Errorf("%w: %q", ErrTunnelTypeAlreadyRegistered, type->Name());
  return Ok();
}

Status Registry::RegisterServerIfAbsent(std::string name, ServerFunc fn) {
  return Register(UntypedServerType(std::move(name), std::move(fn)));
}

Status Registry::RegisterServerIfAbsent(std::string name, AsyncServerFunc fn) {
  return Register(UntypedAsyncServerType(std::move(name), std::move(fn)));
}

ServerTypePtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second;
}

asio::awaitable<Result<TunnelServerBuild>> Registry::GetServer(Context ctx, ReverseConfig config) const {
  // The constructor and the TunnelServer share this one object, which stays alive while the build
  // is suspended.
  auto copy = std::make_shared<const ReverseConfig>(std::move(config));
  ServerTypePtr type = Get(copy->TunnelType);
  if (!type) co_return Errorf("no tunnel type registered for %q", copy->TunnelType);
  BRINMOR_CO_TRY_ASSIGN(ServerPtr server, co_await type->NewServerAsync(std::move(ctx), copy));
  if (!server) co_return Error("server does not implement the Server interface");
  TunnelServerBuild built;
  // This must come before the next line, which moves `server` away.
  if (auto ext = std::dynamic_pointer_cast<ExtensionServer>(server)) built.Extension = ext->Extension();
  built.Server = std::make_shared<TunnelServer>(std::move(server), std::move(copy), built.Extension);
  co_return built;
}

std::vector<ServerTypePtr> Registry::Types() const {
  std::shared_lock lock(mu_);
  std::vector<ServerTypePtr> out;
  out.reserve(types_.size());
  for (const auto& [name, type] : types_) out.push_back(type);  // the map is in byte order
  return out;
}

void Registry::CheckConfig(const ReverseConfig& config, const common::config::Collector& collector) const {
  ServerTypePtr type = Get(config.TunnelType);
  if (!type) {
    collector.Field("type").Errorf("unknown tunnel type %q", config.TunnelType);
    return;
  }
  type->CheckConfig(config, collector);
}

}  // namespace brinmor::agent::types
