#include "agent/plugins/manager.h"

#include <utility>

#include "common/util/path.h"
#include "platform/base/format.h"

namespace brinmor::agent::plugins {

Manager::Manager(Config cfg, std::string dir, platform::log::Logger logger)
    : Service(std::string(kKind)), cfg_(std::move(cfg)), dir_(std::move(dir)), logger_(std::move(logger)) {}

Status Manager::Discover() {
  if (dir_.empty()) return Ok();
  return Errorf(
      "plugins directory %s: plugins are not supported by this build yet; remove plugins.directory to start "
      "without them",
      dir_);
}

void Manager::RegisterTypes(agent::types::Registry&) {}

bool Manager::IsPluginType(std::string_view) const { return false; }

asio::awaitable<Status> Manager::Start(Context) { co_return Ok(); }

asio::awaitable<Status> Manager::Stop(Context) { co_return Ok(); }

asio::awaitable<Status> Manager::Health(Context) { co_return Ok(); }

Result<std::shared_ptr<Manager>> NewManager(Config cfg, const platform::log::Logger& logger) {
  platform::log::Logger own = logger.With().Str("component", "pluginhost").Logger();
  std::string dir;
  if (cfg.Enabled()) {
    auto expanded = common::util::ExpandPath(cfg.Directory);
    if (!expanded.has_value()) return Errorf("expand plugins directory: %w", expanded.error());
    dir = std::move(*expanded);
  } else if (!cfg.TrustedKeys.empty() || !cfg.AllowUnsigned.empty() || !cfg.CacheDirectory.empty()) {
    own.Warn().Msg("plugins is configured without a directory, so no plugins are loaded");
  }
  return std::make_shared<Manager>(std::move(cfg), std::move(dir), std::move(own));
}

}  // namespace brinmor::agent::plugins
