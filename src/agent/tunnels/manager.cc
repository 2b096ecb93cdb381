/*
 * Keeps the set of configured tunnels and starts, stops and reports on them. The registry is the
 * shared state: Add fills it, a start records a cancel function there and spawns a lifecycle, and
 * the lifecycle writes its state, reason and retry time back through the Publish methods. Those
 * write to the registry first and then queue an event, so a subscriber can look up what it was
 * told about. StartAll has to run before single tunnels can be started, because it supplies the
 * context they derive from. Stopping cancels contexts, and the wait group tells when the runs are
 * really over.
 */
#include "agent/tunnels/manager.h"

#include <chrono>

#include "agent/tunnels/forward.h"
#include "agent/tunnels/lifecycle.h"
#include "agent/tunnels/search.h"
#include "common/httpserver/request_id.h"
#include "platform/base/format.h"
#include "platform/http/server.h"
#include "platform/net/conn.h"
#include "tunnel/client/errors.h"

namespace brinmor::agent::tunnels {

namespace log = platform::log;
namespace prometheus = platform::prometheus;
using agent::types::ForwardConfig;
using agent::types::ReverseConfig;
using tunnel::model::State;

namespace {

// Upper bound for the wait in StopAll; a caller's context that ends sooner shortens it further.
constexpr Duration kStopAllLimit = 10 * Second;

// The configuration's identifier, kept in its metadata.
std::string IDOf(const TunnelConfigPtr& config) { return config->Base().ID(); }

}  // namespace

// ---- options ----

ManagerServiceOpt WithTunnelClient(std::shared_ptr<const tunnel::client::Client> client) {
  return [client](ManagerServiceOptions& o) { o.TunnelClient = client; };
}
ManagerServiceOpt WithServiceLogger(log::Logger logger) {
  // The tag is added here, so loggers derived from the manager's, including the one given to each
  // tunnel client, carry it too.
  return [logger](ManagerServiceOptions& o) { o.Logger = logger.With().Str("component", "tunnel-manager").Logger(); };
}
ManagerServiceOpt WithMetricsRegisterer(std::shared_ptr<prometheus::Registerer> registerer) {
  // Without a registerer metrics_ stays null and RecordConnect does nothing.
  return [registerer](ManagerServiceOptions& o) { o.MetricsRegisterer = registerer; };
}
ManagerServiceOpt WithServerTypes(std::shared_ptr<const agent::types::Registry> registry) {
  // Needed for reverse tunnels: without it GetServer fails, and ServeReverseTunnel makes that a
  // permanent error.
  return [registry](ManagerServiceOptions& o) { o.ServerTypes = registry; };
}
ManagerServiceOpt WithTokenSourceFactory(TokenSourceFactory factory) {
  return [factory](ManagerServiceOptions& o) { o.TokenSources = factory; };
}
ManagerServiceOpt WithRetryClock(std::shared_ptr<tunnel::model::RetryClock> clock) {
  // Drives the waits between attempts of a lifecycle; the client's own clock is set separately by
  // WithClientRetryClock.
  return [clock](ManagerServiceOptions& o) { o.Clock = clock; };
}
ManagerServiceOpt WithRetryRandom(std::function<double()> random) {
  return [random](ManagerServiceOptions& o) { o.RetryRandom = random; };
}
ManagerServiceOpt WithWallClock(std::function<std::chrono::system_clock::time_point()> clock) {
  // Affects the reported time of the next try, not how long the retry loop waits.
  return [clock](ManagerServiceOptions& o) { o.WallClock = clock; };
}
ManagerServiceOpt WithClientRetryClock(std::shared_ptr<tunnel::model::RetryClock> clock) {
  return [clock](ManagerServiceOptions& o) { o.ClientClock = clock; };
}
ManagerServiceOpt WithProxy(tunnel::client::ProxyFunc proxy) {
  return [proxy](ManagerServiceOptions& o) { o.Proxy = proxy; };
}
ManagerServiceOpt WithForwardPingInterval(Duration interval) {
  return [interval](ManagerServiceOptions& o) { o.ForwardPingInterval = interval; };
}

// ---- errors ----

std::string ConnectResult(const Error& err) {
  // The first match wins. An error of none of these types, a ListenError for instance, counts as
  // "error" even though ErrorReason has a reason for it.
  if (err.As<tunnel::client::DeniedError>()) return "denied";
  if (err.As<tunnel::client::RateLimitError>()) return "rate_limited";
  if (err.As<tunnel::client::ServerError>()) return "server_error";
  if (err.As<tunnel::client::ConfigurationError>()) return "rejected";
  return "error";
}

// An empty result means there is nothing specific to tell, as with a RateLimitError or
// ServerError. SyncReason takes that as a request to clear the old reason.
std::string ErrorReason(const Error& err) {
  if (const auto* c = err.As<tunnel::client::ConfigurationError>()) return c->Reason;
  if (const auto* d = err.As<tunnel::client::DeniedError>()) return d->Reason;
  if (err.As<ListenError>()) return std::string(kListenFailedReason);
  return "";
}

bool IsExpectedServeError(const Error& err) {
  // ErrServerClosed is what an HTTP server returns after being shut down, so it marks an ordinary
  // end as well.
  return tunnel::model::IsExpectedCloseError(err) || err.Is(platform::http::ErrServerClosed);
}

// ---- construction ----

ManagerService::ManagerService(asio::any_io_executor executor, ManagerServiceOptions options)
    : executor_(executor),
      options_(std::move(options)),
      logger_(options_.Logger ? *options_.Logger : log::Default()),
      eventPublisher_(common::pubsub::NewPubSub(executor)),
      events_(std::make_shared<EventQueue>()),
      lifecycles_(executor),
      tasks_(executor) {
  events_->Logger = logger_;
}

ManagerService::~ManagerService() = default;

ManagerServicePtr NewTunnelManagerService(asio::any_io_executor executor, std::vector<ManagerServiceOpt> opts) {
  ManagerServiceOptions options;
  for (const auto& opt : opts)
    if (opt) opt(options);
  // The manager must be owned by a shared pointer, since BuilderFor and StartLifecycle obtain
  // pointers to it from itself. The options are copied, not moved, because the registerer is read
  // again below.
  auto m = std::make_shared<ManagerService>(executor, options);
  // Needs the finished shared pointer, so it cannot be set in the constructor.
  m->search_ = std::make_shared<agent::tunnels::SearchService>(m);
  if (options.MetricsRegisterer) {
    prometheus::Registerer& reg = *options.MetricsRegisterer;
    // A counter of the same shape registered before (an earlier manager of this process) is used.
    auto counter = prometheus::RegisterOrExisting(reg, NewConnectCounter());
    // A registration failure is logged and the manager is still returned; it then runs without
    // connection counts.
    if (counter) m->metrics_ = std::make_shared<TunnelMetrics>(*counter);
    else m->logger_.Error().Err(counter.error()).Msg("failed to register tunnel metric");
    // The same for the collector, which then counts this manager's tunnels.
    auto collector = prometheus::RegisterOrExisting(reg, std::make_shared<StateCollector>());
    // Points at the registry but shares ownership of the manager, so the registry cannot be freed
    // while this pointer is held.
    if (collector) (*collector)->Point(std::shared_ptr<const TunnelRegistry>(m, &m->registry_));
    else m->logger_.Error().Err(collector.error()).Msg("failed to register tunnel metric");
  }
  return m;
}

// ---- registration and runs ----

void ManagerService::Add(const std::vector<TunnelConfigPtr>& configs) {
  std::vector<std::pair<std::string, TunnelConfigPtr>> added;
  for (const auto& config : configs) {
    std::string id = common::httpserver::NewUUID();
    tunnel::model::TunnelMetadata md;
    md.ID = id;
    // Writing the ID into the configuration is what lets IDOf and the lifecycle find it later, so
    // it happens before the entry is registered.
    config->Base().MergeMetadata(md);
    auto entry = std::make_shared<TunnelEntry>();
    entry->Config = config;
    registry_.Add(id, std::move(entry));
    added.emplace_back(std::move(id), config);
  }
  // Announced after the whole batch is registered: with three configurations, three entries exist
  // before the first of three events is queued.
  for (auto& [id, config] : added) Announce({id, State::kRegistered, config, "", WallTime()});
}

// The builders hold the manager weakly and so do not extend its life. The lock succeeds during a
// run because the lifecycle coroutine itself owns the manager. Null is returned for a
// configuration that is neither reverse nor forward, and callers must check for it.
LifecycleBuilder ManagerService::BuilderFor(const TunnelConfigPtr& config) {
  std::weak_ptr<ManagerService> weak = weak_from_this();
  if (auto reverse = std::dynamic_pointer_cast<ReverseConfig>(config)) {
    return [weak, reverse](std::shared_ptr<const tunnel::client::Client> client) {
      return CreateReverseTunnel(weak.lock(), reverse, std::move(client));
    };
  }
  if (auto forward = std::dynamic_pointer_cast<ForwardConfig>(config)) {
    return [weak, forward](std::shared_ptr<const tunnel::client::Client> client) {
      return CreateForwardTunnel(weak.lock(), forward, std::move(client));
    };
  }
  return nullptr;
}

void ManagerService::StartLifecycle(Context ctx, CancelFunc cancel, TunnelConfigPtr config, LifecycleBuilder builder) {
  // Counted before the spawn, so a Wait that begins right afterwards cannot miss this run. The
  // matching Done is in ExecuteTunnelLifecycle.
  wg_.Add(1);
  lifecycles_.Spawn(ExecuteTunnelLifecycle(shared_from_this(), ctx, cancel, config, builder));
}

void ManagerService::StartAll(Context ctx) {
  {
    std::lock_guard lock(ctx_mu_);
    serviceCtx_ = ctx;
  }
  // Set after the context is stored: StartTunnel tests this flag first, so once it passes,
  // serviceCtx_ is there to read.
  started_.store(true);
  for (auto& [id, config] : registry_.AllEntries()) {
    LifecycleBuilder builder = BuilderFor(config);
    if (!builder) {
      logger_.Error().Str("tunnel_id", id).Msgf("tunnel %q has unknown config type", id);
      // One unknown configuration does not keep the remaining tunnels from starting.
      continue;
    }
    auto [lctx, cancel] = WithCancel(ctx);
    // Recorded before the run starts. A run that ended at once would otherwise delete its entry
    // first, and the late one would leave the tunnel marked as running.
    registry_.SetCancel(id, cancel);
    StartLifecycle(lctx, cancel, config, std::move(builder));
  }
}

Status ManagerService::StartTunnel(const std::string& id) {
  if (!started_.load()) return ErrManagerNotStarted;
  Context parent;
  {
    std::lock_guard lock(ctx_mu_);
    parent = serviceCtx_;
  }
  // Derived from the service context, so cancelling that also ends tunnels started later.
  auto [lctx, cancel] = WithCancel(parent);
  // Looks the tunnel up and records the cancel function in one registry call; with a separate
  // check, a second start could slip in between.
  TunnelRegistry::Claim claim = registry_.ConfigAndClaim(id, cancel);
  if (!claim.Found) {
    cancel();
    return Errorf("%w: %s", ErrTunnelNotFound, id);
  }
  if (claim.AlreadyRunning) {
    cancel();
    return Errorf("%w: %s", ErrTunnelAlreadyRunning, id);
  }
  LifecycleBuilder builder = BuilderFor(claim.Config);
  if (!builder) {
    cancel();
    // Undoes the claim, or the tunnel would go on counting as running and later starts would be
    // refused.
    registry_.DeleteCancel(id);
    return Errorf("tunnel %q has unknown config type", id);
  }
  StartLifecycle(lctx, cancel, claim.Config, std::move(builder));
  return Ok();
}

Status ManagerService::StopTunnel(const std::string& id) {
  TunnelRegistry::CancelLookup found = registry_.FindCancel(id);
  if (!found.Found) return Errorf("%w: %s", ErrTunnelNotFound, id);
  if (!found.Running) return Errorf("%w: %s", ErrTunnelIsNotRunning, id);
  // This is a request and not a wait: the cancel entry stays until the lifecycle has wound down,
  // so a StartTunnel directly afterwards can still get ErrTunnelAlreadyRunning.
  found.Cancel();
  return Ok();
}

Status ManagerService::RemoveTunnel(const std::string& id) {
  Status stopped = StopTunnel(id);
  // A tunnel that is not running can be removed as well; an unknown ID is returned as an error.
  if (!stopped.has_value() && !stopped.error().Is(ErrTunnelIsNotRunning)) return stopped;
  // The run may still be winding down. State changes it publishes from here on find no entry and
  // are dropped by PublishState.
  registry_.Remove(id);
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(on_remove_mu_);
    // Copied under the lock and called outside it, so the callback may itself call SetOnRemove
    // without deadlock.
    notify = on_remove_;
  }
  if (notify) notify();
  return Ok();
}

void ManagerService::SetOnRemove(std::function<void()> on_remove) {
  std::lock_guard<std::mutex> lock(on_remove_mu_);
  on_remove_ = std::move(on_remove);
}

asio::awaitable<Result<std::string>> ManagerService::CreateAndStartTunnel(TunnelConfigPtr config) {
  // Checked before Add, so a call made too early leaves no tunnel registered.
  if (!started_.load()) co_return Error(ErrManagerNotStarted);
  std::vector<TunnelConfigPtr> one;
  one.push_back(config);
  Add(one);
  // Add returns nothing; the new ID is read back from the configuration it was merged into.
  std::string id = IDOf(config);
  Status st = StartTunnel(id);
  if (!st.has_value()) co_return Errorf("failed to start tunnel: %w", st.error());
  co_return id;
}

asio::awaitable<Status> ManagerService::StopAll(Context ctx) {
  logger_.Info().Msg("stopping all tunnels");
  auto [stop_ctx, cancel_stop] = WithTimeout(ctx, kStopAllLimit);
  // Contexts are cancelled before anything is closed, so that a run broken by the closes below
  // finds its context ended instead of trying again.
  for (auto& [id, cancel] : registry_.AllCancels()) {
    logger_.Trace().Str("tunnel_id", id).Msg("cancelling tunnel context");
    cancel();
  }
  for (auto& [id, listener] : registry_.AllListeners()) {
    logger_.Trace().Str("tunnel_id", id).Msg("closing tunnel listener");
    Status closed = listener->Close();
    // An already closed listener is normal here, since the cancelled run may have shut it down
    // first.
    if (!closed.has_value() && !closed.error().Is(platform::net::ErrClosed))
      logger_.Error().Err(closed.error()).Str("tunnel_id", id).Msg("error closing tunnel listener");
  }
  for (auto& [id, stats] : registry_.AllStats()) {
    // Read before the close, for the final byte counts and times.
    tunnel::model::TunnelStatus st = stats->Stats();
    logger_.Trace()
        .Str("tunnel_id", id)
        .Dur("duration", st.Elapsed)
        .Uint("bytes_read", st.BytesRead)
        .Uint("bytes_written", st.BytesWritten)
        .Time("start_time", st.StartTime.Point())
        .Time("last_update_time", st.UpdateTime.Point())
        .Msg("closing tunnel connection");
    Status closed = stats->Close();
    if (!closed.has_value() && !tunnel::model::IsExpectedCloseError(closed.error()))
      logger_.Error().Err(closed.error()).Str("tunnel_id", id).Msg("error closing tunnel connection");
  }
  Status waited = co_await wg_.Wait(stop_ctx);
  // Placed before the result is checked, so the timer is released on both ways out.
  cancel_stop();
  if (!waited.has_value()) {
    logger_.Warn().Msg("timeout waiting for tunnels to stop");
    co_return Errorf("timeout waiting for tunnels to stop: %w", waited.error());
  }
  logger_.Trace().Msg("all tunnels stopped");
  co_return Ok();
}

// Cancels nothing, unlike StopAll: it returns when the running lifecycles have ended by themselves
// or when ctx ends.
asio::awaitable<Status> ManagerService::Wait(Context ctx) {
  Status waited = co_await wg_.Wait(ctx);
  co_return waited;
}

// ---- queries ----

std::vector<std::string> ManagerService::TunnelIDs() const {
  std::vector<std::string> out;
  for (auto& [id, config] : registry_.AllEntries()) out.push_back(id);
  return out;
}
std::vector<TunnelConfigPtr> ManagerService::Tunnels() const { return registry_.AllConfigs(); }
TunnelConfigPtr ManagerService::Tunnel(const std::string& id) const { return registry_.Config(id); }
std::vector<tunnel::model::TunnelMetadata> ManagerService::Metadata() const { return registry_.AllMetadata(); }
std::map<std::string, tunnel::model::TunnelStatus> ManagerService::Stats() const {
  std::map<std::string, tunnel::model::TunnelStatus> out;
  // Taken live from each recorded source; a tunnel without one has no entry in the result.
  for (auto& [id, stats] : registry_.AllStats()) out.emplace(id, stats->Stats());
  return out;
}
std::optional<State> ManagerService::TunnelCurrentState(const std::string& id) const { return registry_.StateOf(id); }
bool ManagerService::IsTunnelRunning(const std::string& id) const { return registry_.IsRunning(id); }
std::string ManagerService::TunnelReason(const std::string& id) const { return registry_.Reason(id); }
WallTime ManagerService::TunnelNextRetryAt(const std::string& id) const { return registry_.NextRetryAt(id); }
std::shared_ptr<const Statser> ManagerService::TunnelStats(const std::string& id) const { return registry_.Stats(id); }
ExtensionPtr ManagerService::TunnelExtension(const std::string& id) const { return registry_.Extension(id); }
log::Logger ManagerService::GetLogger() const { return logger_; }

Duration ManagerService::ForwardPingInterval() const {
  // Zero, the value when nothing was set, and negative intervals fall back to the default.
  return options_.ForwardPingInterval > Duration() ? options_.ForwardPingInterval : kForwardPingInterval;
}

asio::awaitable<std::vector<SearchResponse>> ManagerService::SearchTunnels(tunnel::model::SearchOpts opts) const {
  // Held in the coroutine frame, so the search service outlives the suspension.
  std::shared_ptr<agent::tunnels::SearchService> search = search_;
  std::vector<SearchResponse> found = co_await search->Search(std::move(opts));
  co_return found;
}

// ---- events ----

void ManagerService::Announce(StateEvent event) {
  // Events go through the queue and a separate task, so the caller does not wait for subscribers.
  // A task is spawned when Push asks for one, not for every event.
  if (events_->Push(std::move(event))) tasks_.Spawn(PublishQueued(events_, eventPublisher_, tasks_.Ctx()));
}

void ManagerService::RecordConnect(const std::string& result) const {
  if (metrics_) metrics_->RecordConnect(result);
}

void ManagerService::PublishState(const std::string& id, State state) {
  TunnelRegistry::Transition moved = registry_.SetStateAndGetConfig(id, state);
  // A refused transition is logged and goes no further: no event, and no "connected" count.
  if (moved.Err) {
    logger_.Error()
        .Err(moved.Err)
        .Str("tunnel_id", id)
        .Str("state", tunnel::model::StateName(state))
        .Msg("invalid tunnel state transition");
    return;
  }
  // The tunnel was removed while its run was still ending.
  if (!moved.Found) return;
  if (state == State::kConnected) RecordConnect("connected");
  Announce({id, state, moved.Config, "", WallTime()});
}

void ManagerService::PublishReason(const std::string& id, const std::string& reason) {
  // An empty reason is ignored here, so that clearing has to go through ClearReason.
  if (reason.empty()) return;
  registry_.SetReason(id, reason);
  TunnelConfigPtr config = registry_.Config(id);
  std::optional<State> state = registry_.StateOf(id);
  if (!config || !state) return;
  // The state is the current one, repeated; what is new to subscribers is the reason.
  Announce({id, *state, config, reason, WallTime()});
}

void ManagerService::ClearReason(const std::string& id) {
  // Without this, every failed attempt that has no reason would send another event through
  // SyncReason.
  if (registry_.Reason(id).empty()) return;
  registry_.SetReason(id, "");
  TunnelConfigPtr config = registry_.Config(id);
  std::optional<State> state = registry_.StateOf(id);
  if (!config || !state) return;
  Announce({id, *state, config, "", WallTime()});
}

void ManagerService::SyncReason(const std::string& id, const std::string& reason) {
  if (!reason.empty()) PublishReason(id, reason);
  else ClearReason(id);
}

void ManagerService::PublishServerReady(const std::string& id) {
  TunnelConfigPtr config = registry_.Config(id);
  std::optional<State> state = registry_.StateOf(id);
  if (!config || !state) return;
  // Repeats the current state with no reason or retry time; it prompts subscribers to look again,
  // now that the server and its extension exist.
  Announce({id, *state, config, "", WallTime()});
}

void ManagerService::PublishRetryDelay(const std::string& id, Duration delay) {
  WallTime at(RetryDueAt(delay));
  // Stored before the event is queued, so TunnelNextRetryAt agrees with the time in the event.
  registry_.SetNextRetryAt(id, at);
  TunnelConfigPtr config = registry_.Config(id);
  std::optional<State> state = registry_.StateOf(id);
  if (!config || !state) return;
  Announce({id, *state, config, "", at});
}

std::chrono::system_clock::time_point ManagerService::RetryDueAt(Duration delay) const {
  const auto now = options_.WallClock ? options_.WallClock() : std::chrono::system_clock::now();
  // For example, a delay of 5 s at 12:00:00 gives 12:00:05. The cast drops whatever is finer than
  // the system clock's own unit.
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay.Chrono());
}

void ManagerService::UpdateStatsMap(const std::string& id, StatserPtr stats) { registry_.SetStats(id, std::move(stats)); }

common::pubsub::Chan<common::pubsub::Event> ManagerService::Events(Context ctx) {
  // Subscribed before returning, so events published after this call reach the channel. The
  // caller's ctx goes to the release task and bounds the subscription.
  common::pubsub::Chan<common::pubsub::Event> sub = eventPublisher_->SubscribeAll();
  tasks_.Spawn(ReleaseWhenDone(eventPublisher_, sub, ctx, tasks_.Ctx()));
  return sub;
}

common::pubsub::Chan<StateEvent> ManagerService::TypedEvents(Context ctx) {
  common::pubsub::Chan<common::pubsub::Event> sub = eventPublisher_->SubscribeAll();
  auto out = common::pubsub::Chan<StateEvent>::Make(1);
  // The raw subscription stays internal; this task carries its events over to the typed channel,
  // which is what the caller reads.
  tasks_.Spawn(ForwardTyped(eventPublisher_, sub, out, ctx, tasks_.Ctx()));
  return out;
}

asio::awaitable<Status> ManagerService::FlushEvents(Context ctx) {
  // The local copy keeps the queue alive during the wait. The wait covers publishing, not whether
  // subscribers have read the events.
  std::shared_ptr<EventQueue> queue = events_;
  Status flushed = co_await queue->Unpublished.Wait(ctx);
  co_return flushed;
}

}  // namespace brinmor::agent::tunnels
