/*
 * Runs the tunnels of one service, from the public listener through each tunnel's start to its
 * last event. A creation call builds the tunnel and spawns its tasks on the connection's executor:
 * a lifecycle that starts, registers, announces and finally unregisters it, and a clean-up watcher
 * that holds its admission. A reverse tunnel may add route registration, a forward tunnel adds
 * stream forwarding. The tasks do not call each other; they meet at the tunnel's done signal. Stop
 * shares the registry and stopped_ with them, and Wait drains one wait group for the watchers and
 * one for the lifecycles.
 */
#include "server/tunnels/tunnel_host.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/check.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "server/tunnels/forward_matcher.h"
#include "tunnel/model/lifecycle.h"
#include "tunnel/model/type.h"

namespace brinmor::server::tunnels {

namespace log = platform::log;
namespace pnet = platform::net;
using tunnel::model::ResourcePtr;

// What the steps of one tunnel's lifecycle share.
struct TunnelHost::LifecycleRun {
  TunnelPtr Tunnel;
  // Taken from the steady side of the host's timing (Clock), apart from the wall time below: it
  // only measures how long the start step took.
  TimePoint Started;
  WallTime ConnectedAt{};  // set by the register step
};

// Members are initialised in the order the class declares them, so transport_ gets the logger
// before logger_ moves it away. Null targets become an empty configuration, which lets the
// accessor and ForwardAccept dereference forward_target_config_ unchecked.
TunnelHost::TunnelHost(Context ctx, events::EventPublisherPtr publisher, std::shared_ptr<ForwardTargetSearcher> searcher,
                       TunnelHostConfig config, std::shared_ptr<const ForwardTargetConfig> targets,
                       TunnelHostOptions options, log::Logger logger)
    : transport_(NewTunnelTransport(config.Executor, config.Loops, logger, config.ListenAddress,
                                    config.ExternalPort, config.EnableProxyProtocol)),
      service_type_(config.ServiceType),
      direction_type_(config.DirectionType),
      event_publisher_(std::move(publisher)),
      logger_(std::move(logger)),
      metrics_(std::move(config.Metrics)),
      forward_target_searcher_(std::move(searcher)),
      visibility_type_(config.VisibilityType),
      forward_target_config_(targets ? std::move(targets) : std::make_shared<const ForwardTargetConfig>()),
      options_(std::move(options)),
      ctx_(std::move(ctx)),
      route_manager_factory_(std::move(config.RouteFactory)),
      limits_(config.Limits),
      hops_(std::move(config.Hops)),
      tasks_(config.Executor) {}

Result<TunnelHostPtr> NewTunnelHost(Context ctx, events::EventPublisherPtr publisher,
                                    std::shared_ptr<ForwardTargetSearcher> searcher, TunnelHostConfig config) {
  return NewTunnelHost(std::move(ctx), std::move(publisher), std::move(searcher), std::move(config),
                       TunnelHostOptions{});
}

// The outcomes differ by cause: a null publisher or empty executor fails a check, an undecodable
// config section is returned as an error, and doubtful forward tags only log a warning while the
// host is still made. config is read throughout, so it is moved only in the last statement.
Result<TunnelHostPtr> NewTunnelHost(Context ctx, events::EventPublisherPtr publisher,
                                    std::shared_ptr<ForwardTargetSearcher> searcher, TunnelHostConfig config,
                                    TunnelHostOptions options) {
  BRINMOR_CHECK(publisher != nullptr, "a tunnel host needs an event publisher");
  BRINMOR_CHECK(static_cast<bool>(config.Executor), "a tunnel host needs an executor");
  log::Logger logger = log::FromContext(ctx).With().Str("service_type", config.ServiceType.String()).Logger();
  auto targets = std::make_shared<ForwardTargetConfig>();
  // Without a section the targets keep their defaults, which means no tags to warn about unless
  // the defaults name some.
  if (config.Config) {
    Status decoded = platform::record::DecodeLenient(*config.Config, *targets);
    if (!decoded) return Errorf("failed to decode forward target config: %w", decoded.error());
  }
  if (!targets->Tags.empty()) {
    // Targets are found by tag: an unguarded tag is a claim anyone may make.
    if (targets->TargetServiceType.IsZero())
      logger.Warn().Strs("tags", targets->Tags).Msg("forward targets are chosen by tags without a target service type");
    std::vector<std::string> unreserved = config.TagPolicy.UnreservedTags(targets->Tags);
    if (!unreserved.empty())
      logger.Warn().Strs("tags", unreserved).Msg("forward targets are chosen by tags that no reserved prefix protects");
  }
  return std::make_shared<TunnelHost>(std::move(ctx), std::move(publisher), std::move(searcher), std::move(config),
                                      std::move(targets), std::move(options), std::move(logger));
}

TunnelHost::WallTime TunnelHost::Now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

std::string TunnelHost::Name() const { return Sprintf("%s@%s", service_type_.String(), transport_->ListenAddress()); }

// Returns a copy made under the lock, since WatchListener may replace the error from its own task
// while a caller asks.
Error TunnelHost::Err() const {
  std::shared_lock lock(start_err_mu_);
  return start_err_;
}

void TunnelHost::SetStartErr(Error err) {
  std::unique_lock lock(start_err_mu_);
  start_err_ = std::move(err);
}

// ---- start, stop, wait ----

Status TunnelHost::Start() {
  // The listener comes first: when it cannot open, no task has been spawned and no reader
  // registered. The bare error is kept for Err, while the caller gets it wrapped with the host's
  // name.
  brinmor::Status started = transport_->Start();
  if (!started) {
    SetStartErr(started.error());
    return Errorf("failed to start tunnel host %s: %w", Name(), started.error());
  }
  if (metrics_) {
    // The recorder keeps this callback, so it holds the host weakly. A scrape after the host is
    // gone reads an empty list instead of keeping the host alive.
    std::weak_ptr<TunnelHost> weak = weak_from_this();
    metrics_->RegisterLiveTunnelReader([weak] {
      auto host = weak.lock();
      return host ? host->LiveTunnelReader() : std::vector<LiveTunnelInfo>{};
    });
  }
  // Both tasks own the host through shared_from_this, so it must already be held by a shared_ptr.
  // The updates loop is not ended by Stop; it leaves only when its sleep on ctx_ fails.
  tasks_.Spawn(RunTunnelUpdates(shared_from_this()));
  tasks_.Spawn(WatchListener(shared_from_this()));
  return Ok();
}

void TunnelHost::Stop() {
  // Set before anything is closed, for two readers. WatchListener then takes the listener's end as
  // intended and reports no failure. A lifecycle registers its tunnel first and reads this flag
  // second, while Stop writes the flag first and reads the registry second, so at least one of
  // them sees a tunnel that starts during the stop.
  stopped_.store(true);
  logger_.Debug().Msg("stopping tunnel host");
  (void)transport_->TCPProxy()->Close();
  for (const auto& tunnel : registry_.All()) {
    // A tunnel that fails to close is logged and the loop goes on, so one error does not leave the
    // rest open.
    brinmor::Status closed = tunnel->Close();
    if (!closed) logger_.Warn().Err(closed.error()).Str("tunnel_id", tunnel->ID()).Msg("failed to close tunnel during stop");
  }
}

asio::awaitable<bool> TunnelHost::Stop(Context ctx) {
  Stop();
  // The proxy gets the time the caller has left, with a negative remainder raised to zero. For
  // example, 3 s left gives 3 s, a deadline 1 s in the past gives 0, and no deadline gives 5 s.
  std::optional<Duration> left = ctx.Remaining();
  bool ended = co_await transport_->TCPProxy()->Stop(left ? std::max(*left, Duration()) : 5 * Second);
  co_return ended;
}

// The same ctx bounds both waits. If it ends during the first, its error is returned and the
// lifecycles are not waited for.
asio::awaitable<Status> TunnelHost::Wait(Context ctx) const {
  BRINMOR_CO_TRY(co_await tunnel_wait_group_.Wait(ctx));
  // The disconnect events go out after the clean-up has begun; the broker's client closes only
  // once they are buffered.
  brinmor::Status posted = co_await lifecycle_wait_group_.Wait(ctx);
  co_return posted;
}

Result<AdmissionPtr> TunnelHost::Admit(const AdmissionRequest& request) { return admissions_.Admit(request); }

asio::awaitable<void> TunnelHost::WatchListener(std::shared_ptr<TunnelHost> self) {
  // The host's context ends the watch too: the server is going down and reports nothing.
  brinmor::Status served = co_await self->transport_->TCPProxy()->Wait(self->ctx_);
  if (self->stopped_.load() || self->ctx_.Done()) co_return;
  // A listener that ends without an error is still a failure here, because nobody asked it to
  // stop; it gets a cause of its own so that Err is not empty.
  Error cause = served ? Error("traffic listener closed") : served.error();
  std::call_once(self->failed_once_, [&self, &cause] {
    // The error is stored before dead_ is set and the failure reported, so whoever wakes on either
    // of them already finds the cause in Err.
    self->SetStartErr(cause);
    self->dead_->Set();
    self->failed_->Report(Errorf("%s stopped accepting connections: %w", self->Name(), cause));
  });
}

// ---- events ----

tunnel::model::TunnelLocation TunnelHost::TunnelLocation(const Tunnel& tunnel) const {
  // Principal, connection, direction and tags come from the tunnel's own info. Visibility, service
  // type and ports are the host's, even though the info also carries a visibility and a service
  // type.
  BaseTunnelInfo info = tunnel.Info();
  tunnel::model::TunnelLocation location;
  location.Principal = info.Principal;
  location.ConnectionID = info.ConnectionID;
  location.DirectionType = info.DirectionType;
  location.Tags = info.Tags;
  location.SourceAddress = tunnel.RemoteAddr().String();
  location.TunnelID = tunnel.ID();
  location.VisibilityType = visibility_type_;
  location.ServiceType = service_type_;
  location.ExternalPort = transport_->ExternalPort();
  location.ServicePort = ServicePort(transport_->ListenAddress());
  location.Status = tunnel.Status();
  return location;
}

// self, ctx and tunnel are taken by value because the coroutine is suspended while the post is
// under way, and references could outlive the caller's objects.
asio::awaitable<brinmor::Status> TunnelHost::PostTunnelEvent(std::shared_ptr<TunnelHost> self, Context ctx,
                                                              TunnelPtr tunnel, tunnel::model::Type type) {
  // The payload is built before the first suspension, so it shows the tunnel's status at the time
  // of the call and not at the time the publisher sends it.
  nlohmann::ordered_json data = platform::record::ToJson(self->TunnelLocation(*tunnel));
  if (self->logger_.Enabled(log::Level::Trace)) self->logger_.Trace().Str("event", type).Any("data", data).Msg("postTunnelEvent");
  brinmor::Status posted = co_await self->event_publisher_->PostSimpleEvent(ctx, type, std::move(data));
  co_return posted;
}

// Sends one event whose data is an array with one location per registered tunnel, where the
// connect and disconnect events carry a single object. The identifiers are gathered only for the
// trace line.
asio::awaitable<brinmor::Status> TunnelHost::PostTunnelUpdatesEvent(std::shared_ptr<TunnelHost> self, Context ctx) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> ids;
  for (const auto& tunnel : self->registry_.All()) {
    list.push_back(platform::record::ToJson(self->TunnelLocation(*tunnel)));
    ids.push_back(tunnel->ID());
  }
  self->logger_.Trace().Str("event", tunnel::model::kTunnelUpdates).Strs("tunnel_ids", ids).Msg("postTunnelUpdatesEvent");
  brinmor::Status posted = co_await self->event_publisher_->PostSimpleEvent(ctx, tunnel::model::kTunnelUpdates, std::move(list));
  co_return posted;
}

void TunnelHost::LogEventError(const Error& err, std::string_view tunnel_id, std::string_view principal,
                               std::string_view connection_id, std::string_view message) const {
  // A skipped post is a normal outcome and stays out of the log, like success. Empty identifiers
  // are left out of the record: the periodic update concerns no single tunnel and passes all three
  // empty.
  if (!err || err.Is(events::ErrSkippedPostEvent)) return;
  auto record = logger_.Warn();
  record.Err(err);
  if (!tunnel_id.empty()) record.Str("tunnel_id", tunnel_id);
  if (!principal.empty()) record.Str("principal", principal);
  if (!connection_id.empty()) record.Str("connection_id", connection_id);
  record.Msg(message);
}

asio::awaitable<void> TunnelHost::RunTunnelUpdates(std::shared_ptr<TunnelHost> self) {
  // Ticks keep their phase from the host's start; nothing is posted at the start or the end.
  const Duration period = self->options_.UpdatePeriod;
  // Late ticks are dropped, not made up. With a period of 10 s and a post that ends at 23 s, next
  // goes from 10 to 20 to 30 and the loop sleeps 7 s. The period must be positive, or the catch-up
  // loop would not get past now.
  TimePoint next = Clock::now() + period.Chrono();
  for (;;) {
    TimePoint now = Clock::now();
    while (next <= now) next += period.Chrono();
    brinmor::Status slept = co_await Sleep(self->ctx_, Duration(next - now));
    if (!slept) co_return;
    // An idle host posts no empty list, yet keeps ticking, so the first tunnel to arrive is
    // reported at the next regular tick.
    if (self->tunnel_count_.load() == 0) continue;
    brinmor::Status posted = co_await PostTunnelUpdatesEvent(self, self->ctx_);
    self->LogEventError(posted ? Error() : posted.error(), "", "", "", "failed to post tunnel update event");
  }
}

// ---- registry, counts and metrics ----

void TunnelHost::UpdateTunnelCount(int64_t delta) {
  // fetch_add returns the value before the change, so delta is added again to log the new count:
  // from 2 with a delta of -1 it returns 2 and logs 1. Loading the counter afterwards could show
  // another task's change.
  int64_t count = tunnel_count_.fetch_add(delta) + delta;
  logger_.Trace().Int("count", count).Int("delta", delta).Msg("update tunnel count");
}

// Registry, count and gauge move together here and in RemoveTunnel. Each registered tunnel needs
// exactly one call of both, or the count and the gauge drift from the registry.
void TunnelHost::AddTunnel(const TunnelPtr& tunnel) {
  registry_.Add(tunnel);
  UpdateTunnelCount(1);
  if (metrics_) metrics_->IncrActiveTunnels(direction_type_.String(), service_type_.String());
}

void TunnelHost::RemoveTunnel(const TunnelPtr& tunnel) {
  registry_.Remove(tunnel->TunnelID());
  UpdateTunnelCount(-1);
  if (metrics_) metrics_->DecrActiveTunnels(direction_type_.String(), service_type_.String());
}

void TunnelHost::RecordCreationMetrics(Duration d, const Error& err) const {
  if (metrics_) metrics_->RecordTunnelCreation(d, err, direction_type_.String(), service_type_.String());
}

void TunnelHost::RecordCleanupMetrics(const Tunnel& tunnel, WallTime connected_at) const {
  if (!metrics_) return;
  // A default WallTime marks a tunnel whose connection time was not recorded. Without this test
  // its lifetime would be measured from the clock's epoch.
  if (connected_at != WallTime{})
    metrics_->RecordTunnelLifetime(Duration(Now() - connected_at), direction_type_.String(), service_type_.String());
  if (auto counters = tunnel.Metrics())
    metrics_->RecordTunnelBytes(counters->BytesRead(), counters->BytesWritten(), direction_type_.String(),
                                service_type_.String());
}

// Scans the registry, so a tunnel that is admitted but not yet started is missing here;
// AdmittedCountForPrincipal includes it.
int64_t TunnelHost::TunnelCountForPrincipal(std::string_view principal) const {
  int64_t n = 0;
  for (const auto& tunnel : registry_.All()) {
    if (tunnel->Info().Principal == principal) ++n;
  }
  return n;
}

std::map<TunnelUUID, tunnel::model::TunnelStatus> TunnelHost::Status() const {
  WallTime t = Now();
  {
    std::shared_lock lock(status_mu_);
    // A default status_stored_ means the cache was never filled. With a lifetime of 2 s, a map
    // stored at 100.0 s is served at 101.9 s and rebuilt at 102.0 s, since the comparison is
    // strict.
    if (status_stored_ != WallTime{} && Duration(t - status_stored_) < options_.StatusCacheTTL) return status_cache_;
  }
  // The map is built with no lock held, so readers are not blocked while each tunnel is asked for
  // its status. Callers that find the cache stale together each build one, and the last to store
  // wins.
  std::map<TunnelUUID, tunnel::model::TunnelStatus> fresh;
  for (const auto& tunnel : registry_.All()) fresh.emplace(tunnel->TunnelID(), tunnel->Status());
  std::unique_lock lock(status_mu_);
  status_cache_ = fresh;
  status_stored_ = t;
  return fresh;
}

std::vector<LiveTunnelInfo> TunnelHost::LiveTunnelReader() const {
  std::vector<LiveTunnelInfo> out;
  for (const auto& entry : registry_.Entries()) {
    auto counters = entry.Tunnel->Metrics();
    if (!counters) continue;
    LiveTunnelInfo info;
    info.ConnectedAt = entry.ConnectedAt;
    info.BytesRead = counters->BytesRead();
    info.BytesWritten = counters->BytesWritten();
    info.Direction = direction_type_.String();
    info.ServiceType = service_type_.String();
    out.push_back(std::move(info));
  }
  return out;
}

// ---- tunnels ----

log::Logger TunnelHost::TunnelLogger(const BaseTunnelInfo& info) const {
  return logger_.With()
      .Str("request_id", info.RequestID)
      .Str("connection_id", info.ConnectionID)
      .Str("tunnel_type", info.Type)
      .Strs("tags", info.Tags)
      .Str("visibility_type", info.VisibilityType.String())
      .Str("service_type", info.ServiceType.String())
      .Logger();
}

// Replaces any factory given in the configuration. CreateReverseTunnel reads the factory without a
// lock, so this must not run alongside tunnel creation.
void TunnelHost::ConfigureReverseRouteManager() {
  TunnelControlInfo control;
  control.ServiceType = service_type_.String();
  control.VisibilityType = visibility_type_.String();
  control.ListenAddress = transport_->ListenAddress();
  control.TCPProxy = transport_->TCPProxy();
  control.Logger = logger_;
  control.EventPublisher = event_publisher_;
  control.Metrics = metrics_;
  control.Limits = limits_;
  control.Hops = hops_;
  route_manager_factory_ = NewTCPProxyRouteManagerFactory(std::move(control));
}

Result<ReverseTunnelPtr> TunnelHost::CreateReverseTunnel(Context ctx, pnet::ConnPtr conn,
                                                         std::shared_ptr<const ReverseTunnelInfo> info,
                                                         AdmissionPtr admission) {
  BRINMOR_CHECK(conn != nullptr && info != nullptr, "a reverse tunnel needs its connection and request summary");
  // The fallback passes no cap check, but the tunnel still counts and its names are held. On the
  // failure paths below, the admission is released when this parameter goes away.
  if (!admission)
    admission = admissions_.Record({.Principal = info->Principal, .Zone = info->BaseDomain, .Names = info->EndpointDomains});
  log::Logger logger = TunnelLogger(*info);
  // The lifecycle, route and watcher tasks all run on the connection's executor, not on the host's
  // own.
  asio::any_io_executor executor = conn->Executor();
  auto made = NewReverseTunnelWithLogger(conn, info, logger, options_.Tunnel);
  if (!made) return Errorf("failed to create reverse tunnel: %w", made.error());
  ReverseTunnelPtr tunnel = *made;
  std::shared_ptr<RouteManager> routes;
  if (route_manager_factory_) {
    // The manager is made before any task is spawned, so a failure only has to close the tunnel:
    // nothing has been registered or counted yet.
    auto manager = route_manager_factory_(info, tunnel->Session());
    if (!manager) {
      (void)tunnel->Close();
      return Errorf("failed to create route manager: %w", manager.error());
    }
    routes = std::move(*manager);
  }
  ManageTunnelLifecycle(tunnel, executor);
  // Deregistration waits for this: no route added for the tunnel outlives its session.
  auto registered = std::make_shared<Event>();
  if (routes) {
    tasks_.Spawn(executor, RegisterRoutes(routes, ctx, registered));
  } else {
    // With no routes there is nothing to wait for. The event must still be set, because the
    // watcher waits on it without a deadline.
    registered->Set();
  }
  // Counted before the watcher is spawned; otherwise a Wait starting in between could find the
  // group empty and return too early. The watcher makes the matching Done call.
  tunnel_wait_group_.Add();
  tasks_.Spawn(executor, ReverseCleanupWatcher(shared_from_this(), tunnel, routes, ctx, registered, std::move(admission)));
  return tunnel;
}

Result<ForwardTunnelPtr> TunnelHost::CreateForwardTunnel(Context, pnet::ConnPtr conn,
                                                         std::shared_ptr<const ForwardTunnelInfo> info,
                                                         AdmissionPtr admission) {
  BRINMOR_CHECK(conn != nullptr && info != nullptr, "a forward tunnel needs its connection and request summary");
  if (!admission) admission = admissions_.Record({.Principal = info->Principal});
  log::Logger logger = TunnelLogger(*info);
  asio::any_io_executor executor = conn->Executor();
  auto made = NewForwardTunnelWithLogger(conn, info, logger, options_.Tunnel);
  // Unlike the reverse case, the failure is logged here and handed back without a prefix.
  if (!made) {
    logger.Error().Err(made.error()).Msg("failed to create forward tunnel");
    return made.error();
  }
  ForwardTunnelPtr tunnel = *made;
  ManageTunnelLifecycle(tunnel, executor);
  tasks_.Spawn(executor, ForwardAccept(shared_from_this(), tunnel));
  tunnel_wait_group_.Add();
  tasks_.Spawn(executor, ForwardCleanupWatcher(shared_from_this(), tunnel, std::move(admission)));
  return tunnel;
}

// Each call makes a new finder over the one shared searcher, carrying the host's retry count and
// interval.
std::shared_ptr<const ForwardTunnelFinder> TunnelHost::Finder() const {
  return std::make_shared<const ForwardTunnelFinder>(forward_target_searcher_, options_.ForwardTargetChecks,
                                                     options_.ForwardTargetInterval);
}

ForwardTargetsFunc TunnelHost::ForwardTargets(Context) const {
  return ForwardTunnelFinder::FindTargetsFunc(Finder(), forward_target_config_);
}

ForwardTargetFunc TunnelHost::ForwardTarget(Context) const {
  return ForwardTunnelFinder::FindTargetFunc(Finder(), forward_target_config_);
}

asio::awaitable<void> TunnelHost::ForwardAccept(std::shared_ptr<TunnelHost> self, ForwardTunnelPtr tunnel) {
  // However the forwarder ends, the tunnel goes with it.
  Defer close([&tunnel] { (void)tunnel->Close(); });
  log::Logger logger = tunnel->Logger();
  ForwardMatcher::Parts parts;
  // Work for the forwarded streams lives under the host's context, not the one passed to
  // CreateForwardTunnel, and logs with the tunnel's fields.
  parts.ServerCtx = log::WithLogger(self->ctx_, logger);
  parts.TargetFunc = self->ForwardTarget(self->ctx_);
  parts.Logger = logger;
  parts.TlsClientConfig = self->forward_target_config_->TLS;
  parts.Metrics = self->metrics_;
  parts.ServiceType = self->service_type_;
  parts.DirectionType = self->direction_type_;
  parts.Principal = tunnel->Info().Principal;
  parts.Hops = self->hops_;
  std::shared_ptr<ForwardMatcher> matcher = NewForwardMatcher(std::move(parts));
  pnet::ListenerPtr streams = NewStreamListener(tunnel->Session(), logger);
  auto ex = co_await asio::this_coro::executor;
  brinmor::Status served = co_await TlsForwarder(ex, streams, matcher);
  if (!served) logger.Error().Err(served.error()).Msg("tlsForwarderError");
}

asio::awaitable<void> TunnelHost::ForwardCleanupWatcher(std::shared_ptr<TunnelHost> self, TunnelPtr tunnel,
                                                        AdmissionPtr admission) {
  // The admission is held until the tunnel has ended: its slot counts till then.
  Error ended = co_await WaitDone(tunnel->Done());
  (void)ended;
  tunnel->Logger().Debug().Msg("forward tunnel closed");
  // Released before Done, so once Wait has returned the slot is already free.
  admission.reset();
  self->tunnel_wait_group_.Done();
}

asio::awaitable<void> TunnelHost::RegisterRoutes(std::shared_ptr<RouteManager> routes, Context ctx,
                                                 std::shared_ptr<Event> registered) {
  co_await routes->RegisterRoutes(ctx);
  // Says only that the attempt is over, not that it succeeded; RegisterRoutes gives no result to
  // pass on.
  registered->Set();
}

asio::awaitable<void> TunnelHost::ReverseCleanupWatcher(std::shared_ptr<TunnelHost> self, TunnelPtr tunnel,
                                                        std::shared_ptr<RouteManager> routes, Context ctx,
                                                        std::shared_ptr<Event> registered, AdmissionPtr admission) {
  // The names stay taken until the routes are gone: no other principal's tunnel is admitted to
  // a name that still leads here.
  Error ended = co_await WaitDone(tunnel->Done());
  (void)ended;
  // A tunnel can end while its routes are still being added. Deregistering at once could then miss
  // a route added a moment later, so the watcher waits for the attempt to finish. Background keeps
  // the end of ctx from cutting that wait short.
  brinmor::Status ready = co_await registered->Wait(Background());
  (void)ready;
  if (routes) co_await routes->DeregisterRoutes(ctx);
  tunnel->Logger().Debug().Msg("reverse tunnel closed");
  admission.reset();
  self->tunnel_wait_group_.Done();
}

// Counts the run before spawning it, for the same reason as the watchers; the Defer in
// RunTunnelLifecycle undoes the count on every way out.
void TunnelHost::ManageTunnelLifecycle(TunnelPtr tunnel, asio::any_io_executor executor) {
  if (!tunnel) {
    logger_.Error().Msg("cannot manage lifecycle of nil tunnel");
    return;
  }
  lifecycle_wait_group_.Add();
  tasks_.Spawn(std::move(executor), RunTunnelLifecycle(shared_from_this(), std::move(tunnel)));
}

asio::awaitable<void> TunnelHost::RunTunnelLifecycle(std::shared_ptr<TunnelHost> self, TunnelPtr tunnel) {
  Defer counted([&self] { self->lifecycle_wait_group_.Done(); });
  // The step callbacks share this record by pointer: the register step writes ConnectedAt and the
  // run step reads it once the tunnel has ended.
  auto run = std::make_shared<LifecycleRun>();
  run->Tunnel = tunnel;
  run->Started = Clock::now();
  const std::string id = tunnel->ID();

  tunnel::model::Lifecycle lifecycle;
  lifecycle.CreateTunnel = [self, run](Context ctx) { return CreateStep(self, run, ctx); };
  // Registers and counts the started tunnel. Its "TunnelConnected" goes out from the run step,
  // which is where a post can be awaited.
  lifecycle.UpdateMaps = [self, run](const std::string&, const ResourcePtr&) -> brinmor::Status {
    self->RecordCreationMetrics(Duration(Clock::now() - run->Started), Error());
    self->AddTunnel(run->Tunnel);
    // One reading of the clock serves two uses: the copy in the run yields the lifetime at
    // clean-up, and the registry's copy is what LiveTunnelReader reports.
    run->ConnectedAt = self->Now();
    self->registry_.SetConnectedAt(run->Tunnel->TunnelID(), run->ConnectedAt);
    // A Stop that came while the tunnel was starting did not see it: close it now, so that
    // it ends (and is announced) like every other tunnel of the stopped host.
    if (self->stopped_.load()) (void)run->Tunnel->Close();
    return Ok();
  };
  lifecycle.RunTunnel = [self, run](Context ctx, std::string, ResourcePtr) { return RunStep(self, run, ctx); };

  brinmor::Status result = co_await tunnel::model::Execute(self->ctx_, tunnel, self->logger_, std::move(lifecycle));
  // Errors that merely say the tunnel was closed are the usual end of a lifecycle and are not
  // logged.
  if (!result && !tunnel::model::IsExpectedCloseError(result.error()))
    self->logger_.Error().Err(result.error()).Str("tunnel_id", id).Msg("tunnel lifecycle error");
}

asio::awaitable<Result<ResourcePtr>> TunnelHost::CreateStep(std::shared_ptr<TunnelHost> self,
                                                            std::shared_ptr<LifecycleRun> run, Context ctx) {
  brinmor::Status started = co_await run->Tunnel->Start(ctx);
  // A failed start is recorded with its error and the time it took, and returns before the tunnel
  // is registered. The successful case is recorded by the register step instead, so a start is not
  // counted twice.
  if (!started) {
    self->RecordCreationMetrics(Duration(Clock::now() - run->Started), started.error());
    co_return started.error();
  }
  co_return ResourcePtr(run->Tunnel);
}

asio::awaitable<brinmor::Status> TunnelHost::RunStep(std::shared_ptr<TunnelHost> self, std::shared_ptr<LifecycleRun> run,
                                                     Context ctx) {
  const TunnelPtr& tunnel = run->Tunnel;
  // Copied, so the principal and connection identifier are at hand for both log calls, before and
  // after the tunnel's end.
  const BaseTunnelInfo info = tunnel->Info();
  // A failed post is logged and the tunnel carries on: the event informs others and is not a
  // condition for serving.
  brinmor::Status connected = co_await PostTunnelEvent(self, ctx, tunnel, tunnel::model::kTunnelConnected);
  self->LogEventError(connected ? Error() : connected.error(), tunnel->ID(), info.Principal, info.ConnectionID,
                      "failed to post tunnel connected event");

  // The step stays suspended here for the tunnel's whole life; everything below is its end.
  Error ended = co_await WaitDone(tunnel->Done());
  (void)ended;

  // The clean-up. The tunnel leaves the registry before its bytes are committed to the totals,
  // so a scrape in between never counts them twice.
  TimePoint removing = Clock::now();
  self->RemoveTunnel(tunnel);
  self->RecordCleanupMetrics(*tunnel, run->ConnectedAt);
  // Posted also when the host's context has ended (the server is going down): the event is
  // the broker's only news that the tunnel is gone.
  Context post_ctx = log::WithLogger(Background(), tunnel->Logger());
  // The tunnel has left the registry, but run still owns it, so its location can be read for this
  // last event. The deletion time recorded next covers both the removal and this post.
  brinmor::Status disconnected = co_await PostTunnelEvent(self, post_ctx, tunnel, tunnel::model::kTunnelDisconnected);
  Error post_err = disconnected ? Error() : disconnected.error();
  if (self->metrics_)
    self->metrics_->RecordTunnelDeletion(Duration(Clock::now() - removing), post_err, self->direction_type_.String(),
                                         self->service_type_.String());
  self->LogEventError(post_err, tunnel->ID(), info.Principal, info.ConnectionID, "failed to post tunnel disconnected event");
  // Ok even when a post failed, since that was logged above and must not appear again as a
  // lifecycle error.
  co_return Ok();
}

}  // namespace brinmor::server::tunnels
