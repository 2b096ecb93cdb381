/*
 * Turns a stream of tunnel state events into log lines, with one current listener at a time.
 * StartListening cancels the previous listener, asks the source for a channel under a new context
 * and spawns a coroutine that reads it until the context ends or the channel closes. Each event
 * goes to the shared StateLog, which drops a state equal to the last one kept for that tunnel.
 */
#include "agent/event_handler.h"

#include <boost/asio/this_coro.hpp>

namespace brinmor::agent {

asio::awaitable<void> EventHandler::StartListening(Context ctx, TunnelEventSource source) {
  auto ex = co_await asio::this_coro::executor;
  auto [listen_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // This must run before cancel_ is overwritten, or the earlier listener would read on, out of
    // Stop's reach.
    if (cancel_) cancel_();
    cancel_ = cancel;
    if (!tasks_) tasks_ = std::make_unique<TaskGroup>(ex);
  }
  common::pubsub::Chan<agent::tunnels::StateEvent> events = source(listen_ctx);
  tasks_->Spawn(ListenForTunnelEvents(listen_ctx, log_, events));
}

void EventHandler::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
}

asio::awaitable<void> EventHandler::ListenForTunnelEvents(Context ctx, std::shared_ptr<StateLog> log,
                                                          common::pubsub::Chan<agent::tunnels::StateEvent> events) {
  for (;;) {
    Result<agent::tunnels::StateEvent> event = co_await events.Receive(ctx);
    // Receive fails both on cancellation and on a closed channel; the context tells which.
    if (!event) {
      if (ctx.Done()) log->Logger.Trace().Msg("context done, stopping tunnel event listener");
      else log->Logger.Trace().Msg("tunnel event channel closed, stopping tunnel event listener");
      co_return;
    }
    log->Handle(event->ID, event->TunnelState);
  }
}

void EventHandler::StateLog::Handle(const std::string& id, tunnel::model::State state) {
  auto it = LastState.find(id);
  if (it != LastState.end() && it->second == state) return;
  // A closed state is not stored, so two in a row are both logged.
  if (state == tunnel::model::State::kClosed) LastState.erase(id);
  else LastState[id] = state;
  platform::log::Level level = platform::log::Level::Trace;
  if (state == tunnel::model::State::kConnected) level = platform::log::Level::Info;
  if (state == tunnel::model::State::kFailed) level = platform::log::Level::Warn;
  Logger.WithLevel(level).Str("id", id).Str("state", tunnel::model::StateName(state)).Msg("tunnel state changed");
}

}  // namespace brinmor::agent
