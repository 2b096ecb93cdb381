#pragma once

// The agent service "tunnel": prepares and registers the tunnels known at start, starts them,
// runs one watcher per discovery source (which adds and removes tunnels as the source reports
// them), reports health, and stops everything.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/discovery/source.h"
#include "agent/tunnels/manager.h"
#include "common/service/service.h"
#include "common/tlsconfig/acme.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/log/logger.h"

namespace brinmor::agent::tunnels {

// The built-in DNS server's store of ACME DNS-01 challenges, as the tunnels see it.
class ChallengeStore {
 public:
  virtual ~ChallengeStore() = default;
  // A provider over the store that waits up to ready_wait for the DNS server to serve before it
  // presents a challenge.
  virtual std::shared_ptr<common::tlsconfig::DNS01Provider> NewChallengeProvider(Duration ready_wait) = 0;
};

// Whether a tunnel type name is served by a plug-in.
using PluginTypePredicate = std::function<bool(std::string_view type)>;
// A check of a discovered configuration before it is started; an error skips it.
using TunnelCheck = std::function<Status(const agent::types::TunnelConfig& config)>;

// How long the DNS-01 provider waits for the built-in DNS server.
inline constexpr Duration kDNS01ReadyWait = 120 * Second;

// The preparation of configurations before they are registered.
struct TunnelPreparer {
  std::shared_ptr<agent::tunnels::ChallengeStore> ChallengeStore;  // null: no DNS-01 provider is attached
  PluginTypePredicate PluginTypes;  // empty: no type is a plug-in's, no ALPN is pinned
  TunnelCheck CheckTunnel;  // used by the watchers, not by prepare
  platform::log::Logger Logger;  // warnings of the pinning, the watchers' lines

  // AttachDNS01Providers, then PinPluginALPN.
  Status Prepare(const std::vector<TunnelConfigPtr>& configs) const;
  void PinPluginALPN(const std::vector<TunnelConfigPtr>& configs) const;
};

Status AttachDNS01Providers(const std::vector<TunnelConfigPtr>& configs, const std::shared_ptr<ChallengeStore>& store);

class ServiceAdapter final : public common::service::Service {
 public:
  // Its name among the agent's services.
  static constexpr std::string_view kKind = "tunnel";

  explicit ServiceAdapter(ManagerServicePtr manager) : Service(std::string(kKind)), Manager(std::move(manager)) {}

  // The manager's operations, as the adapter's own.
  ManagerService* operator->() const { return Manager.get(); }

  asio::awaitable<Status> Start(Context ctx) override;
  // No tunnel registered, or at least one connected; else "no tunnel is connected".
  asio::awaitable<Status> Health(Context ctx) override;
  asio::awaitable<Status> Stop(Context ctx) override;

  ManagerServicePtr Manager;  // runs the tunnels; never null
  // Set before Start, which reads them once.
  std::vector<TunnelConfigPtr> Configs;  // the configured tunnels, prepared and added by Start
  std::vector<agent::discovery::TunnelConfigSourcePtr> Sources;  // watched from Start until Stop
  std::shared_ptr<agent::tunnels::ChallengeStore> ChallengeStore;  // null: no DNS-01 provider
  PluginTypePredicate PluginTypes;  // empty: no type is a plug-in's
  TunnelCheck CheckTunnel;          // of discovered tunnels only; empty: none

 private:
  CancelFunc watcherCancel_;
  std::shared_ptr<WaitGroup> watcherWg_ = std::make_shared<WaitGroup>();
  std::unique_ptr<TaskGroup> watchers_;  // made by Start on its executor; last, so it goes first
};

// One discovery source's watcher: adds and removes tunnels as its events say, until ctx ends or
// its event queue closes. source_map: source identifier to tunnel identifier, a private copy.
asio::awaitable<void> WatchSourceWithController(Context ctx, agent::discovery::TunnelConfigSourcePtr source,
                                                std::shared_ptr<SourceController> controller,
                                                std::map<std::string, std::string> source_map, TunnelPreparer preparer,
                                                std::shared_ptr<WaitGroup> done);

}  // namespace brinmor::agent::tunnels
