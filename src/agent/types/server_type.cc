/*
 * Makes server types out of bare functions and holds the default ways of building and serving. The
 * registry builds through NewServerAsync: the default runs NewServer inside a coroutine, while
 * UntypedAsyncType overrides it to await its function. ExtensionServer only forwards Serve, and
 * AnnounceTraffic is a helper for constructors.
 */
#include "agent/types/server_type.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace brinmor::agent::types {

namespace {

// One object serves every tunnel of its type, so `fn_` must stand being called repeatedly.
class UntypedType final : public ServerType {
 public:
  UntypedType(std::string name, ServerFunc fn) : ServerType(std::move(name)), fn_(std::move(fn)) {}

  void CheckConfig(const ReverseConfig&, const common::config::Collector&) const override {}
  std::any ConfigPrototype() const override { return {}; }
  Result<ServerPtr> NewServer(Context ctx, const ReverseConfig& config) const override {
    return fn_(std::move(ctx), config);
  }

 private:
  ServerFunc fn_;
};

class UntypedAsyncType final : public ServerType {
 public:
  UntypedAsyncType(std::string name, AsyncServerFunc fn) : ServerType(std::move(name)), fn_(std::move(fn)) {}

  void CheckConfig(const ReverseConfig&, const common::config::Collector&) const override {}
  std::any ConfigPrototype() const override { return {}; }
  Result<ServerPtr> NewServer(Context, const ReverseConfig&) const override {
    return Errorf("tunnel type %q builds its servers only asynchronously", Name());
  }
  asio::awaitable<Result<ServerPtr>> NewServerAsync(Context ctx,
                                                    std::shared_ptr<const ReverseConfig> config) const override {
    // This copy lives in the coroutine's frame, so the function's captures survive a suspension
    // even if the type is released meanwhile.
    AsyncServerFunc fn = fn_;
    co_return co_await fn(std::move(ctx), *config);
  }

 private:
  AsyncServerFunc fn_;
};

}  // namespace

asio::awaitable<Result<ServerPtr>> ServerType::NewServerAsync(Context ctx,
                                                              std::shared_ptr<const ReverseConfig> config) const {
  // Nothing suspends here: NewServer runs to its end on the awaiting thread, and one that blocks
  // holds that thread up.
  co_return NewServer(std::move(ctx), *config);
}

ServerTypePtr UntypedAsyncServerType(std::string name, AsyncServerFunc fn) {
  return std::make_shared<UntypedAsyncType>(std::move(name), std::move(fn));
}

asio::awaitable<Status> ExtensionServer::Serve(Context ctx, platform::net::ListenerPtr listener) {
  co_return co_await server_->Serve(std::move(ctx), std::move(listener));
}

ServerTypePtr UntypedServerType(std::string name, ServerFunc fn) {
  return std::make_shared<UntypedType>(std::move(name), std::move(fn));
}

void AnnounceTraffic(ReverseConfig& config, const platform::log::Logger& logger,
                     const nlohmann::ordered_json& settings, std::string_view traffic_protocol) {
  logger.Trace().Any("config", settings).Msg("tunnelServerConfig");
  // Only the protocol is filled in; the other fields keep their defaults when this goes to Update.
  tunnel::model::TunnelMetadata traffic;
  traffic.TrafficProtocol = std::string(traffic_protocol);
  config.Update(traffic, logger);
}

}  // namespace brinmor::agent::types
