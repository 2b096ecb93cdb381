#pragma once

// Logs the tunnels' state changes once each: "tunnel state changed" at info level for connected,
// warn level for failed and trace level for the rest; a repeated state is not logged again, and a
// closed tunnel is forgotten so that a later event for it is.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/tunnels/events.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "tunnel/model/state.h"

namespace brinmor::agent {

namespace asio = boost::asio;

// Where the tunnel events come from: the tunnel manager's typed event stream, released when the
// context given to it ends.
using TunnelEventSource = std::function<common::pubsub::Chan<agent::tunnels::StateEvent>(Context ctx)>;

class EventHandler {
 public:
  explicit EventHandler(platform::log::Logger logger) : log_(std::make_shared<StateLog>(std::move(logger))) {}
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // Starts one listener task on the caller's executor; a listener started before is cancelled.
  asio::awaitable<void> StartListening(Context ctx, TunnelEventSource source);
  // Cancels the current listener; harmless when there is none or it was cancelled already.
  void Stop();

  // One event: logged unless it repeats the tunnel's last logged state.
  void HandleTunnelEvent(const std::string& id, tunnel::model::State state) { log_->Handle(id, state); }

 private:
  // What the listener task uses, shared with it: a cancelled task may resume after the handler
  // has gone.
  struct StateLog {
    explicit StateLog(platform::log::Logger l) : Logger(std::move(l)) {}
    void Handle(const std::string& id, tunnel::model::State state);
    platform::log::Logger Logger;  // where the state changes are logged
    // Touched only by the listener task.
    std::map<std::string, tunnel::model::State> LastState;
  };

  static asio::awaitable<void> ListenForTunnelEvents(Context ctx, std::shared_ptr<StateLog> log,
                                                     common::pubsub::Chan<agent::tunnels::StateEvent> events);

  std::shared_ptr<StateLog> log_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::unique_ptr<TaskGroup> tasks_;  // last, so it goes first
};

}  // namespace brinmor::agent
