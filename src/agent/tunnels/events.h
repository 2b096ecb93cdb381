#pragma once

// What the tunnel manager tells the rest of the agent: one StateEvent per state change, reason
// and retry time, published on the manager's hub under the tunnel's identifier; and the two
// metrics of its tunnels.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tunnels/registry.h"
#include "agent/types/search.h"
#include "common/pubsub/chan.h"
#include "common/pubsub/pubsub.h"
#include "platform/base/context.h"
#include "platform/base/wait_group.h"
#include "platform/log/logger.h"
#include "platform/prometheus/collector.h"
#include "platform/prometheus/counter.h"
#include "tunnel/model/state.h"

namespace brinmor::agent::tunnels {

struct StateEvent {
  std::string ID;  // also the topic
  // The tunnel's state when the event was made. (A member named State would hide the type.)
  tunnel::model::State TunnelState = tunnel::model::State::kRegistered;
  TunnelConfigPtr Config{};  // shared, not a copy
  std::string Reason{};      // reason events only
  WallTime NextRetryAt{};    // retry-delay events only
};

// One tunnel match of the agent's search: the SDK's response with the public tunnel state and
// the last reason.
struct SearchResponse : agent::types::SearchResponse {
  std::string State;   // as users see it: "running", "connecting", "stopped", ...
  std::string Reason;  // the last reason published; empty: none
};

// Events announced and not yet published, in the order announced. The lifecycle's callbacks
// announce from where they cannot wait; a publishing task, started when an event finds none
// running and ended when the queue is empty, publishes them reliably (each subscriber is waited
// for up to 100 ms), so a slow subscriber delays the queue, never a lifecycle. No task waits
// while there is nothing to publish.
struct EventQueue {
  // Beyond it the oldest pending event is dropped (logged).
  static constexpr size_t kMaxPending = 4096;

  std::mutex Mu;                   // guards Pending and Publishing
  std::deque<StateEvent> Pending;  // announced, not yet taken by the publishing task
  bool Publishing = false;  // a publishing task runs
  WaitGroup Unpublished;  // one count per queued event until it is published; flushing waits on it
  platform::log::Logger Logger;  // for the warning of a dropped event

  // Queues the event; true when the caller is to start a publishing task.
  bool Push(StateEvent event);
};

// Publishes what the queue holds until it is empty (or ctx ends), then ends.
asio::awaitable<void> PublishQueued(std::shared_ptr<EventQueue> queue, std::shared_ptr<common::pubsub::PubSub> hub,
                                    Context ctx);
// Forwards StateEvents from a hub subscription to out until ctx or group_ctx ends, then
// unsubscribes and closes out.
asio::awaitable<void> ForwardTyped(std::shared_ptr<common::pubsub::PubSub> hub, common::pubsub::Chan<common::pubsub::Event> sub,
                                   common::pubsub::Chan<StateEvent> out, Context ctx, Context group_ctx);
// Unsubscribes sub once ctx or group_ctx ends.
asio::awaitable<void> ReleaseWhenDone(std::shared_ptr<common::pubsub::PubSub> hub, common::pubsub::Chan<common::pubsub::Event> sub,
                                      Context ctx, Context group_ctx);

// agent_tunnel_connect_total by result.
class TunnelMetrics {
 public:
  explicit TunnelMetrics(std::shared_ptr<platform::prometheus::CounterVec> connects)
      : connects_(std::move(connects)) {}
  void RecordConnect(const std::string& result) const { connects_->WithLabelValues(result).Inc(); }
  const std::shared_ptr<platform::prometheus::CounterVec>& Connects() const { return connects_; }

 private:
  std::shared_ptr<platform::prometheus::CounterVec> connects_;
};

std::shared_ptr<platform::prometheus::CounterVec> NewConnectCounter();

// agent_tunnel_state: the registered tunnels by state, counted when scraped. It reads the
// registry it is pointed at; a registry that is gone counts as empty.
class StateCollector final : public platform::prometheus::Collector {
 public:
  StateCollector();
  void Point(std::weak_ptr<const TunnelRegistry> registry);
  std::vector<platform::prometheus::Desc> Describe() const override;
  void Collect(std::vector<platform::prometheus::MetricFamily>& out) const override;

 private:
  platform::prometheus::Desc desc_;
  mutable std::mutex mu_;
  std::weak_ptr<const TunnelRegistry> registry_;
};

}  // namespace brinmor::agent::tunnels
