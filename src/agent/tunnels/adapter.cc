/*
 * Feeds a tunnel manager from two directions: the configured tunnels, started once, and discovery
 * sources, followed for as long as the service runs. Both kinds pass through the same preparation
 * before they start, because it changes the TLS settings and the DNS-01 provider held in the
 * config. Start adds and starts the configured tunnels, then spawns one watcher per source that
 * turns add and remove events into controller calls. Stop reverses this: watchers end first,
 * tunnels last. A shared wait group counts the watchers and their error loggers, and each watcher
 * keeps its own map from source ID to tunnel ID.
 */
#include "agent/tunnels/adapter.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "platform/base/format.h"

namespace brinmor::agent::tunnels {

namespace log = platform::log;
using agent::types::ReverseConfig;

// ---- preparation ----

Status AttachDNS01Providers(const std::vector<TunnelConfigPtr>& configs, const std::shared_ptr<ChallengeStore>& store) {
  // Without a store no provider is attached, and the coredns check below is not made either.
  if (!store) return Ok();
  // One provider serves every config of this call and is set on each of them, whatever ACME type
  // it uses.
  std::shared_ptr<common::tlsconfig::DNS01Provider> provider = store->NewChallengeProvider(kDNS01ReadyWait);
  for (const auto& config : configs) {
    auto& base = config->Base();
    common::tlsconfig::ServerConfig tls = base.TLSServerConfig();
    // The first such config ends the loop with an error, when earlier configs may already carry
    // the provider. Callers therefore start none of the batch on failure.
    if (!tls.ACME.IsZero() && tls.ACME.Type == "dns-01" && base.Type() == "coredns") {
      return Errorf(
          "coredns tunnel %q cannot use dns-01 for its own TLS certificate (deadlock: it must already be serving to "
          "answer its own challenge) - use acme type of tls-alpn-01 or local instead",
          base.Name());
    }
    base.SetDNS01Provider(provider);
  }
  return Ok();
}

// Limits plugin tunnels to HTTP/1.1 when their TLS settings name no protocol: an empty list
// becomes {"http/1.1"}, while an explicit list such as {"h2"} is kept and only warned about.
void TunnelPreparer::PinPluginALPN(const std::vector<TunnelConfigPtr>& configs) const {
  if (!PluginTypes) return;
  for (const auto& config : configs) {
    auto reverse = std::dynamic_pointer_cast<ReverseConfig>(config);
    // Skips configs that are not reverse tunnels, have no TLS server settings or are not of a
    // plugin type; the null checks must precede the call that uses the type.
    if (!reverse || !reverse->TunnelTLSServer || !PluginTypes(reverse->Type())) continue;
    const std::vector<std::string>& protos = reverse->TunnelTLSServer->NextProtos;
    if (!protos.empty()) {
      if (std::find(protos.begin(), protos.end(), "h2") != protos.end()) {
        Logger.Warn()
            .Str("tunnel_name", reverse->Name())
            .Str("tunnel_type", reverse->Type())
            .Strs("next_protos", protos)
            .Msg("plugin tunnel offers h2, which plugins cannot serve yet; clients that negotiate it will fail");
      }
      continue;
    }
    // A copy: the record pointed to before may be shared with other tunnels or the defaults.
    auto pinned = std::make_shared<common::tlsconfig::ServerConfig>(*reverse->TunnelTLSServer);
    pinned->NextProtos = {"http/1.1"};
    reverse->TunnelTLSServer = std::move(pinned);
  }
}

// The step that can fail runs first, so on an error no TLS record has been replaced yet.
Status TunnelPreparer::Prepare(const std::vector<TunnelConfigPtr>& configs) const {
  BRINMOR_TRY(AttachDNS01Providers(configs, ChallengeStore));
  PinPluginALPN(configs);
  return Ok();
}

// ---- discovery watchers ----

namespace {

// Builds keys such as "tcp/app". Start seeds the source map with them, so an add event with an
// equal source ID is taken for a tunnel that already runs.
std::string SourceKey(const TunnelConfigPtr& config) { return config->Base().Type() + "/" + config->Base().Name(); }

asio::awaitable<void> LogSourceErrors(Context ctx, common::pubsub::Chan<Error> errors, log::Logger logger,
                                      std::shared_ptr<WaitGroup> done) {
  for (;;) {
    // The received value is itself an Error to log; a Result without a value means the queue gave
    // nothing more, and ends the loop.
    Result<Error> got = co_await errors.Receive(ctx);
    if (!got.has_value()) break;
    logger.Error().Err(*got).Msg("tunnel source error");
  }
  done->Done();
}

// The map is passed by pointer into the frame of the watcher, which awaits this call and so keeps
// it alive. The other arguments are copies held in this coroutine's own frame.
asio::awaitable<void> HandleTunnelAdd(std::shared_ptr<SourceController> controller,
                                      std::map<std::string, std::string>* source_map, TunnelPreparer preparer,
                                      TunnelConfigPtr config, std::string source_id) {
  const log::Logger& logger = preparer.Logger;
  // Checked before anything else, so a repeated add neither prepares the config again nor starts a
  // second tunnel.
  if (source_map->contains(source_id)) {
    logger.Debug().Str("source_id", source_id).Msg("TunnelAdd for already-running source ID; skipping");
    co_return;
  }
  if (preparer.CheckTunnel) {
    Status checked = preparer.CheckTunnel(*config);
    if (!checked.has_value()) {
      logger.Error().Err(checked.error()).Str("source_id", source_id).Msg("discovered tunnel config is invalid; skipping");
      co_return;
    }
  }
  std::vector<TunnelConfigPtr> one;
  one.push_back(config);
  Status prepared = preparer.Prepare(one);
  if (!prepared.has_value()) {
    logger.Error()
        .Err(prepared.error())
        .Str("source_id", source_id)
        .Msg("failed to attach DNS-01 provider to discovered tunnel; skipping");
    co_return;
  }
  // The source ID is recorded only once this has succeeded, so after a failure a later add event
  // for the same ID is tried afresh.
  Result<std::string> id = co_await controller->CreateAndStartTunnel(config);
  if (!id.has_value()) {
    logger.Error().Err(id.error()).Str("source_id", source_id).Msg("failed to create tunnel from discovery source");
    co_return;
  }
  (*source_map)[source_id] = *id;
  logger.Info()
      .Str("source_id", source_id)
      .Str("tunnel_id", *id)
      .Str("name", config->Base().Name())
      .Msg("discovered tunnel created");
}

void HandleTunnelRemove(SourceController& controller, std::map<std::string, std::string>& source_map,
                        const log::Logger& logger, const std::string& source_id) {
  auto it = source_map.find(source_id);
  if (it == source_map.end()) {
    logger.Warn().Str("source_id", source_id).Msg("received remove event for unknown source ID");
    return;
  }
  // Copied out because the erase invalidates the iterator. The entry goes before the removal is
  // tried, so the source ID is free for a new add whatever the result.
  std::string tunnel_id = it->second;
  source_map.erase(it);
  Status removed = controller.RemoveTunnel(tunnel_id);
  if (!removed.has_value()) {
    logger.Error()
        .Err(removed.error())
        .Str("source_id", source_id)
        .Str("tunnel_id", tunnel_id)
        .Msg("failed to stop discovered tunnel");
    return;
  }
  logger.Info().Str("source_id", source_id).Str("tunnel_id", tunnel_id).Msg("discovered tunnel stopped");
}

}  // namespace

// The map is taken by value and used by this watcher alone, so it needs no lock. Events are
// handled one after another, which keeps a remove behind the add it follows.
asio::awaitable<void> WatchSourceWithController(Context ctx, agent::discovery::TunnelConfigSourcePtr source,
                                                std::shared_ptr<SourceController> controller,
                                                std::map<std::string, std::string> source_map, TunnelPreparer preparer,
                                                std::shared_ptr<WaitGroup> done) {
  agent::discovery::WatchQueues queues = source->Watch(ctx);
  auto ex = co_await asio::this_coro::executor;
  TaskGroup errors(ex);
  // Counted before the spawn, so the group cannot reach zero while the logger has yet to run. With
  // the count Start adds, each source holds two.
  done->Add(1);
  errors.Spawn(LogSourceErrors(ctx, queues.Errors, preparer.Logger, done));
  for (;;) {
    Result<agent::discovery::TunnelEvent> event = co_await queues.Events.Receive(ctx);
    if (!event.has_value()) break;
    switch (event->Action) {
      case agent::discovery::TunnelAction::kAdd:
        // An add without a config is ignored.
        if (event->Config) co_await HandleTunnelAdd(controller, &source_map, preparer, event->Config, event->SourceID);
        break;
      case agent::discovery::TunnelAction::kRemove:
        HandleTunnelRemove(*controller, source_map, preparer.Logger, event->SourceID);
        break;
    }
  }
  // Gives the error logger up to a second to finish before this watcher reports itself done.
  bool ended = co_await errors.Stop(Second);
  (void)ended;
  done->Done();
}

// ---- the service ----

asio::awaitable<Status> ServiceAdapter::Start(Context ctx) {
  TunnelPreparer preparer{ChallengeStore, PluginTypes, CheckTunnel, Manager->GetLogger()};
  // A failure returns before the manager has been given any config, so nothing needs undoing.
  BRINMOR_CO_TRY(preparer.Prepare(Configs));
  Manager->Add(Configs);
  Manager->StartAll(ctx);

  std::map<std::string, std::string> source_map;
  for (const auto& config : Configs) source_map[SourceKey(config)] = config->Base().ID();

  // Derived from the caller's context, so the watchers end with it or when Stop cancels them,
  // whichever comes first. It also carries the manager's logger to the sources.
  auto [watch_ctx, cancel] = WithCancel(log::WithLogger(ctx, Manager->GetLogger()));
  watcherCancel_ = cancel;
  auto ex = co_await asio::this_coro::executor;
  if (!watchers_) watchers_ = std::make_unique<TaskGroup>(ex);
  for (const auto& source : Sources) {
    // Added before the spawn, so a Stop that follows at once still waits for this watcher.
    watcherWg_->Add(1);
    watchers_->Spawn(WatchSourceWithController(watch_ctx, source, Manager, source_map, preparer, watcherWg_));
  }
  co_return Ok();
}

// Healthy when there are no tunnels or at least one is connected: one connected out of three is
// enough, none out of three is an error.
asio::awaitable<Status> ServiceAdapter::Health(Context) {
  std::vector<std::string> ids = Manager->TunnelIDs();
  if (ids.empty()) co_return Ok();
  for (const auto& id : ids)
    if (Manager->TunnelCurrentState(id) == tunnel::model::State::kConnected) co_return Ok();
  co_return Error("no tunnel is connected");
}

asio::awaitable<Status> ServiceAdapter::Stop(Context ctx) {
  // Empty if Start never got as far as the watchers.
  if (watcherCancel_) watcherCancel_();
  std::shared_ptr<WaitGroup> wg = watcherWg_;
  // Waiting for the watchers before StopAll keeps a discovery event from creating a tunnel after
  // the others were stopped. If the wait fails, that is only logged and the tunnels are stopped
  // all the same.
  Status waited = co_await wg->Wait(ctx);
  if (!waited.has_value()) Manager->GetLogger().Warn().Msg("timeout waiting for discovery source watchers to exit");
  Status stopped = co_await Manager->StopAll(ctx);
  co_return stopped;
}

}  // namespace brinmor::agent::tunnels
