#include "agent/discovery/docker_tunnel_source.h"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>

#include "agent/discovery/session.h"
#include "platform/base/check.h"
#include "platform/base/format.h"

namespace brinmor::agent::discovery::docker {

using agent::types::ReverseConfigPtr;

struct TunnelSource::State {
  TunnelSourceOptions Opts;

  // The container's tunnel, or null when it asks for none or its labels are refused (logged).
  ReverseConfigPtr Map(const ContainerInfo& container) const {
    Result<ReverseConfigPtr> mapped = Opts.Mapper->MapContainer(container);
    if (mapped) return *mapped;
    Opts.Logger.Error()
        .Err(mapped.error())
        .Str("containerID", container.ID)
        .Msg("failed to map container to tunnel config");
    return nullptr;
  }
};

namespace {

using SourceStatePtr = std::shared_ptr<TunnelSource::State>;
// The containers the consumer was told to add and not yet to remove; lives as long as the watch,
// across sessions, and only the watch task touches it.
using ActiveSet = std::map<std::string, bool>;

TunnelEvent AddEvent(ReverseConfigPtr config, std::string id) {
  TunnelEvent add;
  add.Action = TunnelAction::kAdd;
  add.Config = std::move(config);
  add.SourceID = std::move(id);
  return add;
}

TunnelEvent RemoveEvent(std::string id) {
  TunnelEvent remove;
  remove.Action = TunnelAction::kRemove;
  remove.SourceID = std::move(id);
  return remove;
}

Error Ended(Context ctx, const Status& failed) {
  if (Error e = ctx.Err()) return e;
  return failed ? Error(ErrCanceled) : failed.error();
}

// Adds every running container that maps (again, for those a session before added: the
// consumer skips a known identifier), then removes the known ones no longer running.
asio::awaitable<Status> Reconcile(SourceStatePtr st, Context ctx, WatchQueues q, ActiveSet* active) {
  BRINMOR_CO_TRY_ASSIGN(std::vector<ContainerInfo> running, co_await st->Opts.Source->ListRunning(ctx));
  std::set<std::string> present;
  for (const ContainerInfo& c : running) {
    ReverseConfigPtr config = st->Map(c);
    if (!config) {
      if (Error e = ctx.Err()) co_return e;
      continue;
    }
    present.insert(c.ID);
    Status sent = co_await q.Events.Send(ctx, AddEvent(std::move(config), c.ID));
    if (!sent) co_return Ended(ctx, sent);
    (*active)[c.ID] = true;
  }
  ActiveSet left = co_await RemoveAbsent(ctx, std::move(*active), present, q.Events);
  *active = std::move(left);
  for (const auto& [id, _] : *active)
    if (!present.contains(id)) co_return Ended(ctx, Ok());
  co_return Ok();
}

// A start becomes "add" unless the container is already active; a stop becomes "remove" only for
// an active one (so kill, die and stop of one container give one "remove"). Fails only when ctx
// ends or the queue closes.
asio::awaitable<Status> Emit(SourceStatePtr st, Context ctx, WatchQueues q, ActiveSet* active, ContainerEvent event) {
  const std::string id = event.Container.ID;
  if (event.Action == ContainerAction::kStart) {
    if (active->contains(id)) co_return Ok();
    ReverseConfigPtr config = st->Map(event.Container);
    if (!config) co_return Ok();
    Status sent = co_await q.Events.Send(ctx, AddEvent(std::move(config), id));
    if (!sent) co_return sent;
    (*active)[id] = true;
    co_return Ok();
  }
  if (!active->contains(id)) co_return Ok();
  Status sent = co_await q.Events.Send(ctx, RemoveEvent(id));
  if (!sent) co_return sent;
  active->erase(id);
  co_return Ok();
}

// The failures of the daemon's stream, logged and reported; the stream's end follows them.
asio::awaitable<void> ForwardErrors(SourceStatePtr st, Context ctx, common::pubsub::Chan<Error> errors, WatchQueues q) {
  for (;;) {
    Result<Error> got = co_await errors.Receive(ctx);
    if (!got || ctx.Done()) co_return;
    st->Opts.Logger.Error().Err(*got).Msg("docker watch error");
    q.Errors.TrySend(Errorf("docker watch error: %w", *got));
  }
}

asio::awaitable<void> RunSession(SourceStatePtr st, Context ctx, WatchQueues q, std::shared_ptr<ActiveSet> active) {
  auto [session_ctx, end_session] = WithCancel(ctx);
  // Following first, so that what changes during the list is reported by the events.
  ContainerWatch containers = st->Opts.Source->Watch(session_ctx);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  TaskGroup errors(ex);
  errors.Spawn(ForwardErrors(st, session_ctx, containers.Errors, q));
  Status waited = Ok();
  if (containers.Following) {
    std::shared_ptr<Event> following = containers.Following;
    waited = co_await following->Wait(session_ctx);
  }
  if (waited) {
    Status reconciled = co_await Reconcile(st, session_ctx, q, active.get());
    if (!reconciled && !ctx.Done()) {
      st->Opts.Logger.Error().Err(reconciled.error()).Msg("docker initial reconciliation failed");
      q.Errors.TrySend(Errorf("docker initial list failed: %w", reconciled.error()));
    }
    while (!ctx.Done()) {
      Result<ContainerEvent> event = co_await containers.Events.Receive(session_ctx);
      if (!event) break;
      Status emitted = co_await Emit(st, session_ctx, q, active.get(), std::move(*event));
      if (!emitted) break;
    }
  }
  // The follower closed its error queue before its event queue: let what it reported last be
  // logged before the session goes.
  bool drained = co_await errors.Wait(Second);
  end_session();
  if (!drained) {
    bool stopped = co_await errors.Stop(Second);
    (void)stopped;
  }
}

asio::awaitable<void> WatchTask(SourceStatePtr st, Context ctx, CancelFunc end, Context::Registration stop_with_source,
                                WatchQueues q) {
  auto active = std::make_shared<ActiveSet>();
  WatchFunc session = [st, q, active](Context c) { return RunSession(st, c, q, active); };
  co_await RunSessionWithRetry(ctx, st->Opts.RetryInterval, std::move(session));
  q.Errors.Close();
  q.Events.Close();
  stop_with_source.Release();
  end();
}

asio::awaitable<Result<std::vector<TunnelConfigPtr>>> LoadOn(SourceStatePtr st, Context ctx) {
  Result<std::vector<ContainerInfo>> running = co_await st->Opts.Source->ListRunning(ctx);
  std::vector<TunnelConfigPtr> out;
  if (!running) {
    st->Opts.Logger.Error().Err(running.error()).Msg("docker load failed; treating as no containers found");
    co_return out;
  }
  for (const ContainerInfo& c : *running)
    if (ReverseConfigPtr config = st->Map(c)) out.push_back(std::move(config));
  co_return out;
}

}  // namespace

TunnelSource::TunnelSource(TunnelSourceOptions options)
    : state_(std::make_shared<State>()), tasks_(options.Executor) {
  BRINMOR_CHECK(static_cast<bool>(options.Executor), "a docker tunnel source needs an executor");
  BRINMOR_CHECK(options.Source != nullptr && options.Mapper != nullptr,
                "a docker tunnel source needs a container source and a mapper");
  state_->Opts = std::move(options);
}

TunnelSource::~TunnelSource() = default;

asio::awaitable<Result<std::vector<TunnelConfigPtr>>> TunnelSource::Load(Context ctx) {
  return LoadOn(state_, std::move(ctx));
}

WatchQueues TunnelSource::Watch(Context ctx) {
  WatchQueues q{common::pubsub::Chan<TunnelEvent>::Make(0), common::pubsub::Chan<Error>::Make(1)};
  auto [watch_ctx, end] = WithCancel(ctx);
  // The task ends with the watch's context or with this source, whichever ends first.
  Context::Registration stop_with_source = tasks_.Ctx().OnDone(end);
  tasks_.Spawn(WatchTask(state_, watch_ctx, end, std::move(stop_with_source), q));
  return q;
}

}  // namespace brinmor::agent::discovery::docker
