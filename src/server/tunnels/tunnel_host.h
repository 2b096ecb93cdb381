#pragma once

// One tunnel service of the server: a public traffic listener for one service type, and the
// tunnels the tunnel endpoint hands over after answering an agent's upgrade. The host runs
// each tunnel's lifecycle, keeps the registry and count of the live ones, has a reverse
// tunnel's endpoint names routed to it for as long as its session lasts, posts the tunnel
// events and feeds the server's metrics.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/service/failure_signal.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/net/loops.h"
#include "server/authz/tag_policy.h"
#include "server/events/event_publisher.h"
#include "server/tunnels/admission.h"
#include "server/tunnels/forward_targets.h"
#include "server/tunnels/host_registry.h"
#include "server/tunnels/metrics.h"
#include "server/tunnels/own_hops.h"
#include "server/tunnels/route_manager.h"
#include "server/tunnels/tunnel.h"
#include "server/tunnels/tunnel_info.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/lifecycle.h"
#include "tunnel/model/metadata.h"

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

struct TunnelHostConfig {
  tunnel::model::ServiceKind ServiceType;  // the service's, on every event and metric
  std::string ListenAddress;  // the public traffic listener; its host may be empty (":443")
  bool EnableProxyProtocol = false;  // traffic connections begin with a PROXY header
  int64_t ExternalPort = 0;          // the service's public port, reported in events
  tunnel::model::VisibilityKind VisibilityType;  // the service's: public or private
  // The service's config section: a forward service's target settings (ForwardTargetConfig).
  std::shared_ptr<const nlohmann::ordered_json> Config;
  tunnel::model::DirectionKind DirectionType;
  std::shared_ptr<MetricsRecorder> Metrics;  // may be null
  authz::TagPolicyConfig TagPolicy;  // read only to warn of forward-target tags no prefix guards
  // Makes each reverse tunnel's route manager; may be empty (see ConfigureReverseRouteManager).
  RouteManagerFactory RouteFactory;
  // The limits of each reverse tunnel's public connections (TunnelControlInfo).
  ConnectionLimits Limits;
  // What this server's forward tunnels dial of its own listeners, shared by all its services;
  // null: a hop's principal is never known (and never taken from its PROXY header).
  std::shared_ptr<OwnHops> Hops;
  // The loop of the host's own tasks, and of its traffic listener unless Loops is set. Required.
  asio::any_io_executor Executor;
  // When set, the traffic listener accepts on each of these loops (one per core), and a public
  // connection moves to its tunnel's loop when it is routed.
  platform::net::Loops* Loops = nullptr;
};

// What tests move; the defaults are the server's.
struct TunnelHostOptions {
  // The period of the "TunnelUpdates" event.
  Duration UpdatePeriod = kPingPeriod;
  // How long a Status map is served from the cache.
  Duration StatusCacheTTL = 2 * Second;
  // The wall clock of connection times and of the status cache; the system clock when unset.
  WallClock Now;
  // Given to every tunnel of the host.
  TunnelOptions Tunnel;
  // How a forward tunnel's stream or upgrade searches for its targets: at once, then every
  // interval, for this many intervals.
  int ForwardTargetChecks = kForwardTargetChecks;
  Duration ForwardTargetInterval = kForwardTargetInterval;
};

class TunnelHost : public std::enable_shared_from_this<TunnelHost> {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  TunnelHost(Context ctx, events::EventPublisherPtr publisher, std::shared_ptr<ForwardTargetSearcher> searcher,
             TunnelHostConfig config, std::shared_ptr<const ForwardTargetConfig> targets, TunnelHostOptions options,
             platform::log::Logger logger);
  TunnelHost(const TunnelHost&) = delete;
  TunnelHost& operator=(const TunnelHost&) = delete;

  // Opens the traffic listener, then starts the updates loop and the listener watch.
  brinmor::Status Start();
  // Closes the traffic listener and every tunnel; does not wait for them (Wait does).
  void Stop();
  // Stop, then ends the public connections the proxy is still routing and waits for their
  // tasks, within what is left of ctx (5 s without a deadline): false when some did not end.
  asio::awaitable<bool> Stop(Context ctx);
  // Ends once every tunnel's clean-up has finished (its connection ended and, for a reverse
  // tunnel, its routes removed) and its lifecycle has posted its last event, or fails with ctx's
  // error.
  asio::awaitable<brinmor::Status> Wait(Context ctx) const;

  // The start error, or the listener's failure; none while healthy.
  Error Err() const;
  // Delivers one failure: the traffic listener stopped while the host was not stopped.
  std::shared_ptr<common::service::FailureSignal> Failed() const { return failed_; }
  // Set when the traffic listener stopped on its own.
  std::shared_ptr<const Event> Dead() const { return dead_; }
  bool IsStopped() const { return stopped_.load(); }
  // "<service type>@<listen address>".
  std::string Name() const;
  const tunnel::model::ServiceKind& ServiceType() const { return service_type_; }
  // The forward-target settings of the service's config section.
  const ForwardTargetConfig& ForwardTargets() const { return *forward_target_config_; }
  // The traffic listener: its proxy and addresses.
  const TunnelTransport& Transport() const { return *transport_; }

  // Each registered tunnel's statistics by identifier, at most StatusCacheTTL old; a copy.
  std::map<TunnelUUID, tunnel::model::TunnelStatus> Status() const;
  std::vector<TunnelPtr> Tunnels() const { return registry_.All(); }
  int64_t TunnelCount() const { return tunnel_count_.load(); }
  // Registered tunnels whose principal is exactly this one.
  int64_t TunnelCountForPrincipal(std::string_view principal) const;

  // Admits a tunnel before the endpoint answers 101: the caps are checked and the names taken
  // at once (see AdmissionTable). The tunnel made with the admission holds it until its
  // clean-up has finished; dropping it before releases the slot.
  Result<AdmissionPtr> Admit(const AdmissionRequest& request);
  // Tunnels admitted and not yet cleaned up, from the admission on: what the caps count.
  int64_t AdmittedCount() const { return admissions_.Count(); }
  int64_t AdmittedCountForPrincipal(std::string_view principal) const {
    return admissions_.CountForPrincipal(principal);
  }
  // The principals of the admitted tunnels that hold the name, or the zone it lies in.
  std::vector<std::string> NameHolders(std::string_view name) const { return admissions_.Holders(name); }

  // Routes the host's reverse tunnels over its traffic listener. Call before Start.
  void ConfigureReverseRouteManager();

  // Makes the tunnel over the taken-over connection, has its endpoint names routed to it
  // (with a route manager factory) and runs its lifecycle. ctx's values reach the route
  // manager; it is never used for cancellation. On failure the caller closes conn, except
  // when the route manager could not be made: the host has closed the tunnel then. Without an
  // admission the tunnel is recorded as admitted, unchecked.
  Result<ReverseTunnelPtr> CreateReverseTunnel(Context ctx, platform::net::ConnPtr conn,
                                               std::shared_ptr<const ReverseTunnelInfo> info,
                                               AdmissionPtr admission = nullptr);
  // Makes the tunnel over the taken-over connection and runs its lifecycle, with a task that hands
  // every stream the agent opens to the tunnel's forward matcher. ctx is not used. A failure is
  // logged as "failed to create forward tunnel"; the caller closes conn then. Without an
  // admission the tunnel is recorded as admitted, unchecked.
  Result<ForwardTunnelPtr> CreateForwardTunnel(Context ctx, platform::net::ConnPtr conn,
                                               std::shared_ptr<const ForwardTunnelInfo> info,
                                               AdmissionPtr admission = nullptr);
  // The targets of the service's forward settings, for an upgrade: the static target, or a
  // search retried until something is found.
  server::tunnels::ForwardTargetsFunc ForwardTargets(Context ctx) const;
  // One of those targets, picked at random.
  server::tunnels::ForwardTargetFunc ForwardTarget(Context ctx) const;

  // The live figures the metrics read at each scrape: one per registered tunnel with counters.
  std::vector<LiveTunnelInfo> LiveTunnelReader() const;
  // The event payload of one tunnel.
  tunnel::model::TunnelLocation TunnelLocation(const Tunnel& tunnel) const;

 private:
  struct LifecycleRun;

  WallTime Now() const;
  void SetStartErr(Error err);
  platform::log::Logger TunnelLogger(const BaseTunnelInfo& info) const;
  void ManageTunnelLifecycle(TunnelPtr tunnel, asio::any_io_executor executor);
  void AddTunnel(const TunnelPtr& tunnel);
  void RemoveTunnel(const TunnelPtr& tunnel);
  void UpdateTunnelCount(int64_t delta);
  void RecordCreationMetrics(Duration d, const Error& err) const;
  void RecordCleanupMetrics(const Tunnel& tunnel, WallTime connected_at) const;
  void LogEventError(const Error& err, std::string_view tunnel_id, std::string_view principal,
                     std::string_view connection_id, std::string_view message) const;

  static asio::awaitable<brinmor::Status> PostTunnelEvent(std::shared_ptr<TunnelHost> self, Context ctx,
                                                           TunnelPtr tunnel, tunnel::model::Type type);
  static asio::awaitable<brinmor::Status> PostTunnelUpdatesEvent(std::shared_ptr<TunnelHost> self, Context ctx);
  static asio::awaitable<void> RunTunnelUpdates(std::shared_ptr<TunnelHost> self);
  static asio::awaitable<void> WatchListener(std::shared_ptr<TunnelHost> self);
  static asio::awaitable<void> RunTunnelLifecycle(std::shared_ptr<TunnelHost> self, TunnelPtr tunnel);
  static asio::awaitable<Result<tunnel::model::ResourcePtr>> CreateStep(std::shared_ptr<TunnelHost> self,
                                                                      std::shared_ptr<LifecycleRun> run, Context ctx);
  static asio::awaitable<brinmor::Status> RunStep(std::shared_ptr<TunnelHost> self, std::shared_ptr<LifecycleRun> run,
                                                  Context ctx);
  static asio::awaitable<void> RegisterRoutes(std::shared_ptr<RouteManager> routes, Context ctx,
                                              std::shared_ptr<Event> registered);
  static asio::awaitable<void> ForwardAccept(std::shared_ptr<TunnelHost> self, ForwardTunnelPtr tunnel);
  static asio::awaitable<void> ForwardCleanupWatcher(std::shared_ptr<TunnelHost> self, TunnelPtr tunnel,
                                                     AdmissionPtr admission);
  std::shared_ptr<const ForwardTunnelFinder> Finder() const;
  static asio::awaitable<void> ReverseCleanupWatcher(std::shared_ptr<TunnelHost> self, TunnelPtr tunnel,
                                                     std::shared_ptr<RouteManager> routes, Context ctx,
                                                     std::shared_ptr<Event> registered, AdmissionPtr admission);

  std::unique_ptr<TunnelTransport> transport_;
  const tunnel::model::ServiceKind service_type_;
  const tunnel::model::DirectionKind direction_type_;
  const events::EventPublisherPtr event_publisher_;
  const platform::log::Logger logger_;
  std::atomic<int64_t> tunnel_count_{0};
  WaitGroup tunnel_wait_group_;
  WaitGroup lifecycle_wait_group_;  // one per lifecycle run, until its last event is posted
  AdmissionTable admissions_;
  const std::shared_ptr<MetricsRecorder> metrics_;
  const std::shared_ptr<ForwardTargetSearcher> forward_target_searcher_;
  HostTunnelRegistry registry_;
  const tunnel::model::VisibilityKind visibility_type_;
  const std::shared_ptr<const ForwardTargetConfig> forward_target_config_;
  const TunnelHostOptions options_;
  std::atomic<bool> stopped_{false};
  const Context ctx_;
  RouteManagerFactory route_manager_factory_;
  const ConnectionLimits limits_;
  const std::shared_ptr<OwnHops> hops_;

  mutable std::shared_mutex status_mu_;  // over the status cache
  mutable std::map<TunnelUUID, tunnel::model::TunnelStatus> status_cache_;
  mutable WallTime status_stored_{};

  const std::shared_ptr<common::service::FailureSignal> failed_ = std::make_shared<common::service::FailureSignal>();
  const std::shared_ptr<Event> dead_ = std::make_shared<Event>();
  std::once_flag failed_once_;
  mutable std::shared_mutex start_err_mu_;
  Error start_err_;

  TaskGroup tasks_;  // the host's and its tunnels' tasks; last, so it goes first
};

// A host for one service; logs through the logger of ctx, with the field "service_type". Nothing
// is started. The config section is decoded into the forward-target settings: "failed to decode
// forward target config: %w".
Result<TunnelHostPtr> NewTunnelHost(Context ctx, events::EventPublisherPtr publisher,
                                    std::shared_ptr<ForwardTargetSearcher> searcher, TunnelHostConfig config);
Result<TunnelHostPtr> NewTunnelHost(Context ctx, events::EventPublisherPtr publisher,
                                    std::shared_ptr<ForwardTargetSearcher> searcher, TunnelHostConfig config,
                                    TunnelHostOptions options);

}  // namespace brinmor::server::tunnels
