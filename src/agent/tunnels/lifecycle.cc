/*
 * Runs a tunnel from start to end and supplies the callbacks for the reverse direction.
 * ExecuteTunnelLifecycle builds one client, then lets a retry loop call RunAttempt, which asks the
 * builder for fresh callbacks and hands them to the lifecycle runner. The reverse callbacks share
 * one ReverseTunnelRun, through which the extension made while serving reaches the cleanup.
 * Progress flows back to the manager as states, reasons and retry times. A token source wrapped
 * around the configured one reports when a token is slow to arrive.
 */
#include "agent/tunnels/lifecycle.h"

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/http/url.h"
#include "tunnel/model/retry.h"

namespace brinmor::agent::tunnels {

namespace log = platform::log;
using agent::types::ReverseConfig;
using tunnel::model::ResourcePtr;
using tunnel::model::State;

namespace {

// One attempt: the direction's callbacks, run once by the lifecycle runner.
asio::awaitable<Status> RunAttempt(ManagerServicePtr self, Context ctx, TunnelConfigPtr config, LifecycleBuilder builder,
                                   std::shared_ptr<const tunnel::client::Client> client, std::string id) {
  // Called again for every attempt, so per-attempt state such as ReverseTunnelRun::Extension
  // starts out null.
  tunnel::model::Lifecycle lc = builder(client);
  // A handler set by the builder wins. CreateReverseTunnel sets none, so its state changes go to
  // PublishState.
  if (!lc.OnStateChange) lc.OnStateChange = [self, id](State s) { self->PublishState(id, s); };
  // Aliasing pointer: it points at the base inside the configuration but shares ownership of the
  // whole, so the provider cannot dangle.
  std::shared_ptr<const tunnel::model::MetadataProvider> provider(config, &config->Base());
  Status ran = co_await tunnel::model::Execute(ctx, provider, self->GetLogger(), std::move(lc));
  co_return ran;
}

// Gives null when the resource is of another type; both callers turn that into an error.
std::shared_ptr<ReverseResource> AsReverse(const ResourcePtr& resource) {
  return std::dynamic_pointer_cast<ReverseResource>(resource);
}

asio::awaitable<Result<ResourcePtr>> CreateReverse(std::shared_ptr<ReverseTunnelRun> run, Context ctx) {
  auto ln = co_await run->Client->CreateReverseTunnel(ctx, run->TunnelConfig);
  if (!ln.has_value()) co_return ln.error();
  // ReverseResource dereferences its listener unchecked, so a null one must be stopped here.
  if (!*ln) co_return Error("listener is nil");
  co_return ResourcePtr(std::make_shared<ReverseResource>(*ln));
}

asio::awaitable<Status> RunReverse(std::shared_ptr<ReverseTunnelRun> run, Context ctx, std::string id,
                                   ResourcePtr resource) {
  auto reverse = AsReverse(resource);
  if (!reverse) co_return Error("resource has incorrect type for reverse tunnel");
  ManagerService::Served served =
      co_await ManagerService::ServeReverseTunnel(run->Service, ctx, run->TunnelConfig, id, reverse->Listener());
  // Stored before the result is looked at, so that a failed serve also leaves Cleanup the
  // extension to delete.
  run->Extension = served.Extension;
  co_return served.Result;
}

}  // namespace

asio::awaitable<tunnel::model::TunnelStatus> ReverseResource::StatsWithPing(Context ctx) const {
  tunnel::client::ConnectionPtr conn = ln_->Tunnel();
  tunnel::model::TunnelStatus st = co_await conn->StatsWithPing(ctx);
  co_return st;
}

// Static, with the manager passed as a shared pointer: the coroutine frame then keeps the manager
// alive until the run is over.
asio::awaitable<void> ManagerService::ExecuteTunnelLifecycle(std::shared_ptr<ManagerService> self, Context ctx,
                                                             CancelFunc cancel, TunnelConfigPtr config,
                                                             LifecycleBuilder builder) {
  const std::string id = config->Base().ID();
  // On every way out: not running any more, then the lifecycle's context ends.
  Defer ended([self, id, cancel] {
    self->registry_.DeleteCancel(id);
    cancel();
    // Comes last, and pairs with the Add in StartLifecycle: whoever waits on wg_ finds this run's
    // cancel entry already deleted.
    self->wg_.Done();
  });

  // Built once and shared by all attempts. A failure here, such as an endpoint that does not
  // parse, ends the run without a retry.
  Result<BuiltClient> built = co_await CreateTunnelClient(self, ctx, config);
  if (!built.has_value()) {
    self->logger_.Error().Err(built.error()).Str("tunnel_id", id).Msg("failed to create tunnel client");
    co_return;
  }
  std::shared_ptr<const tunnel::client::Client> client = built->Client;

  tunnel::model::RetryOptions options;
  options.Logger = built->Logger;
  // ServeReverseTunnel reports an expected close as Ok, so without this a tunnel that closed in
  // the ordinary way would not be connected again.
  options.RetryOnSuccess = true;
  options.Clock = self->options_.Clock;
  options.Random = self->options_.RetryRandom;
  options.OnWait = [self, id, logger = built->Logger](Duration delay, const Error& err) {
    // No error means the wait follows a successful attempt: nothing to count, and no retry time or
    // reason to publish.
    if (!err) return;
    // The failure itself is logged where it happened; this says when the next try comes.
    logger.Warn()
        .Str("tunnel_id", id)
        .Dur("retry_in", delay)
        .Time("next_retry_at", self->RetryDueAt(delay))
        .Msg("tunnel connection failed; retrying");
    self->RecordConnect(ConnectResult(err));
    self->PublishRetryDelay(id, delay);
    // Also clears an outdated reason. After a DeniedError with a reason, a ServerError yields ""
    // and the old reason is removed.
    self->SyncReason(id, ErrorReason(err));
  };
  // A plain lambda, not a coroutine: it passes copies to RunAttempt, whose own frame holds them
  // across suspensions.
  std::function<asio::awaitable<Status>()> attempt = [self, ctx, config, builder, client, id] {
    return RunAttempt(self, ctx, config, builder, client, id);
  };
  Status ended_with = co_await tunnel::model::SimpleRetry(ctx, attempt, options);
  // Cancellation is how StopTunnel and StopAll end a run, so it is neither logged nor counted as a
  // failure.
  if (!ended_with.has_value() && !ended_with.error().Is(ErrCanceled)) {
    const Error& err = ended_with.error();
    self->logger_.Error().Err(err).Str("tunnel_id", id).Msg("tunnel lifecycle ended with error");
    self->RecordConnect(ConnectResult(err));
    std::string reason = ErrorReason(err);
    if (!reason.empty()) self->PublishReason(id, reason);
  }
}

asio::awaitable<Result<ManagerService::BuiltClient>> ManagerService::CreateTunnelClient(
    std::shared_ptr<ManagerService> self, Context ctx, TunnelConfigPtr config) {
  const auto& base = config->Base();
  const std::string id = base.ID();
  log::Logger logger = self->logger_.With()
                           .Str("tunnel_type", base.Type())
                           .Str("tunnel_name", base.Name())
                           .Str("tunnel_endpoint", base.Endpoint())
                           .Logger();
  // Checked before the token source is made, so a malformed endpoint fails without asking for an
  // identity.
  auto endpoint = platform::http::URL::Parse(base.Endpoint());
  if (!endpoint.has_value()) co_return Errorf("failed to parse tunnel endpoint URL: %w", endpoint.error());

  auth::TokenSourcePtr tokens;
  if (self->options_.TokenSources) tokens = self->options_.TokenSources(ctx);
  if (tokens) {
    // Weak, so that a token source held by the client does not keep the manager alive; once the
    // manager is gone the callbacks do nothing.
    std::weak_ptr<ManagerService> weak = self;
    tokens = std::make_shared<WaitReporter>(
        tokens, WaitReporter::kThreshold,
        [weak, id] {
          if (auto m = weak.lock()) m->PublishReason(id, "waiting_for_identity");
        },
        [weak, id] {
          if (auto m = weak.lock()) m->ClearReason(id);
        });
  }

  tunnel::client::ClientConfig prototype;
  prototype.Logger = logger;
  prototype.EndpointURL = *endpoint;
  prototype.TLSClientConfig = base.TLSClientConfig();
  prototype.TokenSource = tokens;
  // Left untouched when no proxy option was given, which keeps the default of ClientConfig.
  if (self->options_.Proxy) prototype.Proxy = *self->options_.Proxy;
  prototype.Clock = self->options_.ClientClock;
  auto client = co_await tunnel::client::Client::New(ctx, std::move(prototype));
  if (!client.has_value()) co_return Errorf("failed to create tunnel client: %w", client.error());
  co_return BuiltClient{*client, logger};
}

asio::awaitable<Result<agent::types::TunnelServerBuild>> ManagerService::GetServer(Context ctx,
                                                                                 ReverseConfig config) const {
  if (!options_.ServerTypes) co_return Error("no tunnel types configured; use WithServerTypes");
  co_return co_await options_.ServerTypes->GetServer(std::move(ctx), std::move(config));
}

asio::awaitable<ManagerService::Served> ManagerService::ServeReverseTunnel(std::shared_ptr<ManagerService> self,
                                                                           Context ctx,
                                                                           std::shared_ptr<ReverseConfig> config,
                                                                           std::string id,
                                                                           tunnel::client::ListenerPtr listener) {
  auto build = co_await self->GetServer(ctx, *config);
  if (!build.has_value()) {
    // Marked permanent because another attempt would use the same configuration and server types;
    // a serve failure further down stays an ordinary error.
    co_return Served{nullptr, tunnel::model::NewPermanentError(Errorf("failed to create tunnel server: %w", build.error()))};
  }
  ExtensionPtr extension = build->Extension;
  // Registered before the ready event is queued, so a subscriber reacting to that event can
  // already look the extension up.
  if (extension) self->registry_.SetExtension(id, extension);
  self->PublishServerReady(id);
  std::shared_ptr<agent::types::TunnelServer> server = build->Server;
  Status served = co_await server->Serve(ctx, listener);
  // An expected close becomes Ok, so the retry loop does not treat it as a failed connection.
  if (served.has_value() || IsExpectedServeError(served.error())) co_return Served{extension, Ok()};
  self->logger_.Error().Err(served.error()).Str("tunnel_id", id).Msg("serve failed");
  co_return Served{extension, Errorf("serve failed: %w", served.error())};
}

tunnel::model::Lifecycle CreateReverseTunnel(ManagerServicePtr service, std::shared_ptr<ReverseConfig> config,
                                           std::shared_ptr<const tunnel::client::Client> client) {
  // The callbacks hold this state jointly, so it lives as long as the last of them.
  auto run = std::make_shared<ReverseTunnelRun>(ReverseTunnelRun{std::move(service), std::move(config), std::move(client), nullptr});
  tunnel::model::Lifecycle lc;
  lc.PreCreate = [run]() -> Status {
    tunnel::model::TunnelMetadata md;
    md.Aliases = run->TunnelConfig->Aliases();
    run->TunnelConfig->MergeMetadata(md);
    return Ok();
  };
  lc.CreateTunnel = [run](Context ctx) { return CreateReverse(run, ctx); };
  // False for an expected close, which separates an ordinary shutdown during creation from a real
  // failure.
  lc.OnCreateError = [](const Error& err) { return err && !tunnel::model::IsExpectedCloseError(err); };
  lc.ErrorMessage = "failed to create reverse tunnel";
  lc.UpdateMaps = [run](const std::string& id, const ResourcePtr& resource) -> Status {
    auto reverse = AsReverse(resource);
    if (!reverse) return Error("resource has incorrect type for reverse tunnel");
    // The same object is recorded as listener and as statistics source. StopAll walks both maps
    // and can therefore close it twice.
    run->Service->Registry().SetListener(id, reverse);
    run->Service->UpdateStatsMap(id, reverse);
    return Ok();
  };
  lc.RunTunnel = [run](Context ctx, std::string id, ResourcePtr resource) {
    return RunReverse(run, ctx, std::move(id), std::move(resource));
  };
  lc.Cleanup = [run](const std::string& id, const ResourcePtr&) -> Status {
    // Set by RunReverse once serving has returned; null when no extension was registered, and then
    // there is nothing to delete.
    if (run->Extension) run->Service->Registry().DeleteExtension(id);
    return Ok();
  };
  return lc;
}

// Races the inner call against a timer. With a threshold of 1 s, a token after 0.3 s triggers
// neither callback; one after 1.4 s triggers onWaiting at about 1 s and onResolved at 1.4 s. A
// failed call resolves the wait too, since the result is not examined.
asio::awaitable<Result<auth::Token>> WaitReporter::Token(Context ctx) {
  struct Call {
    std::mutex Mu;
    bool Done = false;
    bool Reported = false;
  };
  auto call = std::make_shared<Call>();
  // Based on Background, not ctx, so cancelling the caller's context does not look like a slow
  // token.
  auto [timer, stop_timer] = WithTimeout(Background(), threshold_);
  std::function<void()> on_waiting = onWaiting_;
  Context::Registration fired = timer.OnDone([call, on_waiting] {
    std::lock_guard lock(call->Mu);
    if (call->Done) return;
    call->Reported = true;
    // Runs under the lock, so onResolved cannot start until onWaiting has finished.
    if (on_waiting) on_waiting();
  });
  auth::TokenSourcePtr inner = inner_;
  Result<auth::Token> got = co_await inner->Token(ctx);
  {
    std::lock_guard lock(call->Mu);
    call->Done = true;
    if (call->Reported && onResolved_) onResolved_();
  }
  // Released before the timer is stopped, since stopping also ends the timer's context. A callback
  // already on its way sees Done and returns.
  fired.Release();
  stop_timer();
  co_return got;
}

}  // namespace brinmor::agent::tunnels
