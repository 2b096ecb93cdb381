#pragma once

// The agent's hold on its plug-ins: built from the `plugins` section, it finds the releases in
// the plug-in directory, registers their tunnel types after the built-in ones, and is the
// agent's "plugin" service. This build loads no plug-ins: without a directory the manager stays
// empty, and a configured directory is refused by Discover.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "agent/plugins/config.h"
#include "agent/types/registry.h"
#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent::plugins {

namespace asio = boost::asio;

class Manager final : public common::service::Service {
 public:
  // Its name among the agent's services.
  static constexpr std::string_view kKind = "plugin";

  Manager(Config cfg, std::string dir, platform::log::Logger logger);

  // Finds the releases of the plug-in directory. No directory: nothing to do. A directory: fails,
  // as this build cannot load plug-ins, so an agent configured with them does not start without.
  Status Discover();
  // Registers the accepted plug-ins' tunnel types where their names are still free; this build
  // accepts none, so nothing is registered.
  void RegisterTypes(agent::types::Registry& registrar);
  // Whether the tunnel type belongs to an accepted plug-in. Safe from any task.
  bool IsPluginType(std::string_view tunnel_type) const;

  // Plug-in processes start on first use, so there is nothing to start.
  asio::awaitable<Status> Start(Context ctx) override;
  // Ends every plug-in process; without plug-ins there are none.
  asio::awaitable<Status> Stop(Context ctx) override;
  // Healthy: no plug-in process runs that could have failed.
  asio::awaitable<Status> Health(Context ctx) override;

  const Config& Cfg() const { return cfg_; }
  // The plug-in directory made absolute; empty when plug-ins are off.
  const std::string& Dir() const { return dir_; }

 private:
  Config cfg_;
  std::string dir_;
  platform::log::Logger logger_;
};

// The manager of the section, logging with component=pluginhost. It reads nothing from the
// plug-in directory; with a directory it resolves its path ("expand plugins directory: %w").
// Without one, a section that sets trusted-keys, allow-unsigned or cache-directory is warned
// about, as those settings then do nothing.
Result<std::shared_ptr<Manager>> NewManager(Config cfg, const platform::log::Logger& logger);

}  // namespace brinmor::agent::plugins
