#pragma once

// The agent's tunnel manager: every tunnel the agent runs, wherever its configuration comes from
// (the configuration file, discovery, the management interface). It gives each tunnel an
// identifier, runs one retrying lifecycle task per running tunnel, announces every state change
// as a StateEvent on its event hub, counts connection attempts, and answers the queries of the
// search, the status writer and the management interface.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tunnels/events.h"
#include "agent/tunnels/registry.h"
#include "agent/types/config.h"
#include "agent/types/registry.h"
#include "auth/token.h"
#include "common/pubsub/chan.h"
#include "common/pubsub/pubsub.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/log/logger.h"
#include "platform/prometheus/registry.h"
#include "tunnel/client/client.h"
#include "tunnel/model/lifecycle.h"
#include "tunnel/model/retry.h"
#include "tunnel/model/search_opts.h"

namespace brinmor::agent::tunnels {

namespace asio = boost::asio;

inline constexpr Sentinel ErrTunnelNotFound{"tunnel not found"};
inline constexpr Sentinel ErrTunnelAlreadyRunning{"tunnel is already running"};
// Named apart from the server's "tunnel not running", a sentinel of its own.
inline constexpr Sentinel ErrTunnelIsNotRunning{"tunnel is not running"};
inline constexpr Sentinel ErrManagerNotStarted{"tunnel manager has not been started"};

// An identity token source for one tunnel lifecycle.
using TokenSourceFactory = std::function<auth::TokenSourcePtr(Context ctx)>;

struct ManagerServiceOptions {
  // Stored; no lifecycle uses it (each builds its own client with the tunnel's settings).
  std::shared_ptr<const tunnel::client::Client> TunnelClient;
  // The manager's logger, with component "tunnel-manager"; unset: the process logger.
  std::optional<platform::log::Logger> Logger;
  // Where the two metrics are registered; null: none.
  std::shared_ptr<platform::prometheus::Registerer> MetricsRegisterer;
  // The server types a reverse tunnel's local server is built from; null: none.
  std::shared_ptr<const agent::types::Registry> ServerTypes;
  // Called once per lifecycle; unset: tunnel requests carry no token.
  TokenSourceFactory TokenSources;
  // The waits of the retry policy, and those of the tunnel clients' quick attempts; null: real
  // time. Tests hold or skip waits with clocks of their own.
  std::shared_ptr<tunnel::model::RetryClock> Clock;
  std::shared_ptr<tunnel::model::RetryClock> ClientClock;
  // Uniform in [0, 1) for the jitter of the retry policy; unset: the process's random source.
  std::function<double()> RetryRandom;
  // The wall clock that dates the next attempt in logs and events; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> WallClock;
  // The proxy of the tunnel clients' endpoints; unset: from the environment.
  std::optional<tunnel::client::ProxyFunc> Proxy;
  // How often a connected forward tunnel pings its connection; zero: 5 s.
  Duration ForwardPingInterval;
};

using ManagerServiceOpt = std::function<void(ManagerServiceOptions&)>;

ManagerServiceOpt WithTunnelClient(std::shared_ptr<const tunnel::client::Client> client);
ManagerServiceOpt WithServiceLogger(platform::log::Logger logger);
ManagerServiceOpt WithMetricsRegisterer(std::shared_ptr<platform::prometheus::Registerer> registerer);
ManagerServiceOpt WithServerTypes(std::shared_ptr<const agent::types::Registry> registry);
ManagerServiceOpt WithTokenSourceFactory(TokenSourceFactory factory);
ManagerServiceOpt WithRetryClock(std::shared_ptr<tunnel::model::RetryClock> clock);
ManagerServiceOpt WithClientRetryClock(std::shared_ptr<tunnel::model::RetryClock> clock);
ManagerServiceOpt WithRetryRandom(std::function<double()> random);
ManagerServiceOpt WithWallClock(std::function<std::chrono::system_clock::time_point()> clock);
ManagerServiceOpt WithProxy(tunnel::client::ProxyFunc proxy);
ManagerServiceOpt WithForwardPingInterval(Duration interval);

// The management interface's view.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual asio::awaitable<Result<std::string>> CreateAndStartTunnel(TunnelConfigPtr config) = 0;
  virtual bool IsTunnelRunning(const std::string& id) const = 0;
  virtual Status RemoveTunnel(const std::string& id) = 0;
  virtual Status StartTunnel(const std::string& id) = 0;
  virtual Status StopTunnel(const std::string& id) = 0;
  virtual std::optional<tunnel::model::State> TunnelCurrentState(const std::string& id) const = 0;
  virtual std::vector<std::string> TunnelIDs() const = 0;
  virtual WallTime TunnelNextRetryAt(const std::string& id) const = 0;
  virtual std::string TunnelReason(const std::string& id) const = 0;
};

// The search's view.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual platform::log::Logger GetLogger() const = 0;
  virtual bool IsTunnelRunning(const std::string& id) const = 0;
  virtual std::optional<tunnel::model::State> TunnelCurrentState(const std::string& id) const = 0;
  virtual ExtensionPtr TunnelExtension(const std::string& id) const = 0;
  virtual std::string TunnelReason(const std::string& id) const = 0;
  virtual std::shared_ptr<const Statser> TunnelStats(const std::string& id) const = 0;
  virtual std::vector<TunnelConfigPtr> Tunnels() const = 0;
};

// The discovery watchers' view.
class SourceController {
 public:
  virtual ~SourceController() = default;
  virtual asio::awaitable<Result<std::string>> CreateAndStartTunnel(TunnelConfigPtr config) = 0;
  virtual Status RemoveTunnel(const std::string& id) = 0;
};

class SearchService;

// Builds the attempt's callbacks from the lifecycle's tunnel client.
using LifecycleBuilder = std::function<tunnel::model::Lifecycle(std::shared_ptr<const tunnel::client::Client>)>;

class ManagerService final : public Controller,
                             public Provider,
                             public SourceController,
                             public std::enable_shared_from_this<ManagerService> {
 public:
  // Use NewTunnelManagerService.
  ManagerService(asio::any_io_executor executor, ManagerServiceOptions options);
  ~ManagerService() override;
  ManagerService(const ManagerService&) = delete;
  ManagerService& operator=(const ManagerService&) = delete;

  // Registers each configuration under a new identifier (stored in its metadata) and announces
  // it as "registered". Starts nothing.
  void Add(const std::vector<TunnelConfigPtr>& configs);
  // Starts a lifecycle for every registered tunnel; later starts derive from ctx.
  void StartAll(Context ctx);
  Status StartTunnel(const std::string& id) override;
  // Cancels the tunnel's lifecycle without waiting for it to end.
  Status StopTunnel(const std::string& id) override;
  Status RemoveTunnel(const std::string& id) override;
  // Called on the remover's thread after a tunnel has left the registry (empty: none). A removal
  // announces no event, and what lists the tunnels (the status file) must still drop it at once.
  void SetOnRemove(std::function<void()> on_remove);
  asio::awaitable<Result<std::string>> CreateAndStartTunnel(TunnelConfigPtr config) override;
  // Stops every tunnel and waits for the lifecycles within ctx and at most 10 s.
  asio::awaitable<Status> StopAll(Context ctx);
  // Waits for every lifecycle task to end, or for ctx.
  asio::awaitable<Status> Wait(Context ctx);

  std::vector<std::string> TunnelIDs() const override;
  std::vector<TunnelConfigPtr> Tunnels() const override;
  TunnelConfigPtr Tunnel(const std::string& id) const;
  std::vector<tunnel::model::TunnelMetadata> Metadata() const;
  // The statistics of every tunnel that has a source, without a fresh round trip.
  std::map<std::string, tunnel::model::TunnelStatus> Stats() const;
  std::optional<tunnel::model::State> TunnelCurrentState(const std::string& id) const override;
  bool IsTunnelRunning(const std::string& id) const override;
  std::string TunnelReason(const std::string& id) const override;
  WallTime TunnelNextRetryAt(const std::string& id) const override;
  std::shared_ptr<const Statser> TunnelStats(const std::string& id) const override;
  ExtensionPtr TunnelExtension(const std::string& id) const override;
  platform::log::Logger GetLogger() const override;
  const std::shared_ptr<agent::tunnels::SearchService>& GetSearchService() const { return search_; }
  asio::awaitable<std::vector<SearchResponse>> SearchTunnels(tunnel::model::SearchOpts opts) const;

  // Every event of the hub, as untyped values holding StateEvent; released when ctx ends.
  common::pubsub::Chan<common::pubsub::Event> Events(Context ctx);
  // Every event of the hub; released (and closed) when ctx ends or the manager goes.
  common::pubsub::Chan<StateEvent> TypedEvents(Context ctx);
  // Waits until every event announced so far has been published, or ctx ends.
  asio::awaitable<Status> FlushEvents(Context ctx);

  const std::shared_ptr<const tunnel::client::Client>& Client() const { return options_.TunnelClient; }
  const asio::any_io_executor& Executor() const { return executor_; }
  Duration ForwardPingInterval() const;

  // ---- the lifecycle's steps, also reached by tests ----
  void PublishState(const std::string& id, tunnel::model::State state);
  void PublishReason(const std::string& id, const std::string& reason);
  void ClearReason(const std::string& id);
  void SyncReason(const std::string& id, const std::string& reason);
  void PublishServerReady(const std::string& id);
  void PublishRetryDelay(const std::string& id, Duration delay);
  // When a retry that waits delay from now is due, by the wall clock.
  std::chrono::system_clock::time_point RetryDueAt(Duration delay) const;
  void UpdateStatsMap(const std::string& id, StatserPtr stats);
  // One tunnel's lifecycle task.
  static asio::awaitable<void> ExecuteTunnelLifecycle(std::shared_ptr<ManagerService> self, Context ctx,
                                                      CancelFunc cancel, TunnelConfigPtr config,
                                                      LifecycleBuilder builder);
  struct BuiltClient {
    std::shared_ptr<const tunnel::client::Client> Client;  // talks to the tunnel's endpoint with its token
    platform::log::Logger Logger;  // the manager's, with the tunnel's fields
  };
  static asio::awaitable<Result<BuiltClient>> CreateTunnelClient(std::shared_ptr<ManagerService> self, Context ctx,
                                                                 TunnelConfigPtr config);
  struct Served {
    ExtensionPtr Extension;  // the local server's management extension; null: none
    Status Result;           // no error when serving ended as expected
  };
  static asio::awaitable<Served> ServeReverseTunnel(std::shared_ptr<ManagerService> self, Context ctx,
                                                    std::shared_ptr<agent::types::ReverseConfig> config,
                                                    std::string id, tunnel::client::ListenerPtr listener);
  asio::awaitable<Result<agent::types::TunnelServerBuild>> GetServer(Context ctx,
                                                                     agent::types::ReverseConfig config) const;
  const TunnelRegistry& Registry() const { return registry_; }
  TunnelRegistry& Registry() { return registry_; }

 private:
  // The lifecycle builder of the configuration's direction; empty for neither.
  LifecycleBuilder BuilderFor(const TunnelConfigPtr& config);
  void StartLifecycle(Context ctx, CancelFunc cancel, TunnelConfigPtr config, LifecycleBuilder builder);
  void Announce(StateEvent event);
  void RecordConnect(const std::string& result) const;

  asio::any_io_executor executor_;
  ManagerServiceOptions options_;
  platform::log::Logger logger_;
  std::shared_ptr<agent::tunnels::SearchService> search_;
  TunnelRegistry registry_;
  mutable std::mutex ctx_mu_;
  Context serviceCtx_;
  std::mutex on_remove_mu_;
  std::function<void()> on_remove_;  // guarded by on_remove_mu_
  std::atomic<bool> started_{false};
  std::shared_ptr<common::pubsub::PubSub> eventPublisher_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<TunnelMetrics> metrics_;
  WaitGroup wg_;
  TaskGroup lifecycles_;  // one task per running tunnel, each holding the manager
  TaskGroup tasks_;       // the event publisher and the event streams' tasks; last, so it goes first

  friend std::shared_ptr<ManagerService> NewTunnelManagerService(asio::any_io_executor executor,
                                                                 std::vector<ManagerServiceOpt> opts);
};

using ManagerServicePtr = std::shared_ptr<ManagerService>;

// A manager with an empty registry and a new event hub; its tasks run on executor. With a
// registerer, the two metrics are registered (failures logged).
ManagerServicePtr NewTunnelManagerService(asio::any_io_executor executor, std::vector<ManagerServiceOpt> opts);

// The result label of a failed attempt's error: "denied", "rate_limited", "server_error",
// "rejected" or "error".
std::string ConnectResult(const Error& err);
// The server's reason of a rejection, else of a denial, else "listen_failed" for a forward
// tunnel's local listener, else empty.
std::string ErrorReason(const Error& err);
// An orderly end of serving: an expected close error or the HTTP server's "server closed".
bool IsExpectedServeError(const Error& err);

}  // namespace brinmor::agent::tunnels
