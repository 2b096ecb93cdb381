#pragma once

// The agent's hold on its plug-ins: built from the `plugins` section, it finds and checks the
// releases of the plug-in directory, registers their tunnel types after the built-in ones, and
// is the agent's "plugin" service, whose stop ends every plug-in process. Nothing is launched
// here: a plug-in's process starts on the first use of one of its types.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugins/config.h"
#include "agent/plugins/process.h"
#include "agent/types/registry.h"
#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "plugin/framework/launcher.h"
#include "plugin/manifest/signature.h"
#include "tunnel/model/retry.h"

namespace brinmor::agent::plugins {

namespace asio = boost::asio;

struct ManagerOptions {
  // Makes the framework's handle of a plug-in process; null: the real framework.
  plugin::framework::NewClientFunc NewClient = {};
  // The time of launch failures and the waits between launch attempts; null: the steady clock
  // and real timers.
  std::shared_ptr<tunnel::model::RetryClock> Clock = {};
};

// The permission check of every file and directory that discovery trusts: not a symbolic link,
// not writable by group or others, owned by root or the agent's user. The status error of a
// missing entry is returned unchanged.
Status CheckPrivate(const std::string& path);

class Manager final : public common::service::Service {
 public:
  // Its name among the agent's services.
  static constexpr std::string_view kKind = "plugin";

  // Use NewManager.
  Manager(std::shared_ptr<const ProcessHost> host, std::string dir,
          std::optional<plugin::manifest::Ed25519Verifier> verifier);

  // Finds the releases of the plug-in directory, in name order, and keeps those that pass every
  // check; a rejected release is logged ("plugin rejected") and dropped. Fails only when the
  // directory itself fails its permission check ("plugins directory: %w") or cannot be listed
  // ("read plugins directory: %w"). Without a directory there is nothing to do.
  Status Discover();
  // Registers every accepted plug-in's tunnel types whose names are all still free; a plug-in
  // with a taken type is dropped whole, so the release that sorts first wins a contested type and
  // no plug-in replaces a type registered before.
  void RegisterTypes(agent::types::Registrar& registrar);
  // Whether the tunnel type belongs to an accepted plug-in. Safe from any task.
  bool IsPluginType(std::string_view tunnel_type) const;

  // Plug-in processes start on first use, so there is nothing to start.
  asio::awaitable<Status> Start(Context ctx) override;
  // Ends every plug-in process; never fails.
  asio::awaitable<Status> Stop(Context ctx) override;
  asio::awaitable<Status> Health(Context ctx) override;

 private:
  Result<PluginProcessPtr> Load(const std::string& name) const;
  Result<std::string> VerifySignature(const std::string& name, const std::string& manifest,
                                      const std::string& signature_path) const;

  std::shared_ptr<const ProcessHost> host_;
  std::string dir_;  // absolute; empty when plug-ins are off
  std::optional<plugin::manifest::Ed25519Verifier> verifier_;
  mutable std::shared_mutex mu_;  // guards plugins_ and types_
  std::vector<PluginProcessPtr> plugins_;  // in discovery order
  std::map<std::string, PluginProcessPtr, std::less<>> types_;
};

// The manager of the section, logging with component=pluginhost. It reads nothing from the
// plug-in directory. With a directory it parses the trusted keys and resolves the plug-in and
// cache directories, returning the first failure; without one, a section that sets trusted-keys,
// allow-unsigned or cache-directory is warned about, as those settings then do nothing.
Result<std::shared_ptr<Manager>> NewManager(Config cfg, const platform::log::Logger& logger,
                                            ManagerOptions options = {});

}  // namespace brinmor::agent::plugins
