/*
 * Takes tunnel events from callbacks that cannot wait to the hub's subscribers, and counts tunnels
 * for the metrics. Push stores an event and tells its caller whether a PublishQueued task must be
 * started; that task drains the queue into the hub and then ends. The pending events and the
 * Publishing flag change under one mutex, so no event is left behind by a task that is just
 * ending. ForwardTyped and ReleaseWhenDone serve the subscribers' side and unsubscribe when either
 * of two contexts ends.
 */
#include "agent/tunnels/events.h"

#include <array>

#include "common/pubsub/topic.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/prometheus/metric.h"

namespace brinmor::agent::tunnels {

namespace prometheus = platform::prometheus;
using tunnel::model::State;

// On a full queue the new event takes over the count of the one dropped, so 4096 pending events
// stay 4096 counts. The flag is set under the lock, so of several callers only one gets true; if
// that one starts no task, nothing is published.
bool EventQueue::Push(StateEvent event) {
  bool dropped = false, start = false;
  {
    std::lock_guard lock(Mu);
    if (Pending.size() >= kMaxPending) {
      Pending.pop_front();
      dropped = true;
    } else {
      Unpublished.Add(1);
    }
    Pending.push_back(std::move(event));
    if (!Publishing) Publishing = start = true;
  }
  if (dropped) Logger.Warn().Msg("tunnel event queue full; dropped the oldest event");
  return start;
}

namespace {

// Ends the publishing: what is still pending will never be published by this task, so it is
// dropped and no longer counted, or a flush would wait for it until its own context ends.
void EndPublishing(EventQueue& queue) {
  size_t dropped = 0;
  {
    std::lock_guard lock(queue.Mu);
    dropped = queue.Pending.size();
    queue.Pending.clear();
    // Cleared together with the events, so the next Push finds no publisher and asks for a new
    // one.
    queue.Publishing = false;
  }
  for (size_t i = 0; i < dropped; ++i) queue.Unpublished.Done();
}

}  // namespace

asio::awaitable<void> PublishQueued(std::shared_ptr<EventQueue> queue, std::shared_ptr<common::pubsub::PubSub> hub,
                                    Context ctx) {
  // Also when the task is cancelled in the middle of a publish.
  bool ended = false;
  Defer end([&] {
    if (!ended) EndPublishing(*queue);
  });
  for (;;) {
    StateEvent next;
    {
      std::lock_guard lock(queue->Mu);
      if (queue->Pending.empty()) {
        // Under the same lock as the check for emptiness; otherwise an event pushed in between
        // would rely on a task that is already leaving.
        queue->Publishing = false;
        // Keeps the deferred call from emptying a queue that by now may belong to a successor.
        ended = true;
        co_return;
      }
      // Leaving the block releases the mutex, which EndPublishing locks again.
      if (ctx.Done()) break;
      next = std::move(queue->Pending.front());
      queue->Pending.pop_front();
    }
    // Counts the event off however the publish ends, so a flush does not hang on it.
    Defer published([&queue] { queue->Unpublished.Done(); });
    // Copied before the event is moved from.
    std::string topic = next.ID;
    std::vector<common::pubsub::Event> events;
    events.emplace_back(std::move(next));
    int delivered = co_await hub->PublishReliable(ctx, std::move(topic), std::move(events));
    (void)delivered;
  }
  ended = true;
  EndPublishing(*queue);
}

asio::awaitable<void> ForwardTyped(std::shared_ptr<common::pubsub::PubSub> hub, common::pubsub::Chan<common::pubsub::Event> sub,
                                   common::pubsub::Chan<StateEvent> out, Context ctx, Context group_ctx) {
  // Ends with ctx, or with group_ctx through the registration.
  auto [both, cancel] = WithCancel(ctx);
  Context::Registration on_group = group_ctx.OnDone(cancel);
  for (;;) {
    Result<common::pubsub::Event> got = co_await sub.Receive(both);
    if (!got.has_value()) break;
    const StateEvent* event = got->As<StateEvent>();
    if (event == nullptr) continue;
    // A reader that takes its events promptly misses none; one that stalls loses an event after
    // the reliable wait, as a hub subscriber would.
    auto [wait, stop_waiting] = WithTimeout(both, common::pubsub::kReliableSendTimeout);
    Status sent = co_await out.Send(wait, *event);
    stop_waiting();
    // A send that merely timed out loses that one event, and forwarding goes on.
    if (!sent.has_value() && both.Done()) break;
  }
  on_group.Release();
  cancel();
  hub->UnsubscribeAll(sub);
  out.Close();
}

asio::awaitable<void> ReleaseWhenDone(std::shared_ptr<common::pubsub::PubSub> hub, common::pubsub::Chan<common::pubsub::Event> sub,
                                      Context ctx, Context group_ctx) {
  auto [both, cancel] = WithCancel(ctx);
  Context::Registration on_group = group_ctx.OnDone(cancel);
  Error done = co_await WaitDone(both);
  (void)done;
  on_group.Release();
  cancel();
  hub->UnsubscribeAll(sub);
}

std::shared_ptr<prometheus::CounterVec> NewConnectCounter() {
  return prometheus::NewCounterVec({"agent_tunnel_connect_total", "Tunnel connection attempts by result."},
                                   {"result"});
}

StateCollector::StateCollector()
    : desc_{"agent_tunnel_state", "Number of tunnels in each lifecycle state.", prometheus::MetricType::kGauge,
            {"state"}} {}

void StateCollector::Point(std::weak_ptr<const TunnelRegistry> registry) {
  std::lock_guard lock(mu_);
  // Held weakly, so the collector does not keep the registry alive.
  registry_ = std::move(registry);
}

std::vector<prometheus::Desc> StateCollector::Describe() const { return {desc_}; }

void StateCollector::Collect(std::vector<prometheus::MetricFamily>& out) const {
  // Each state listed gets a sample, even at zero: two connected tunnels and one failed give 2, 1
  // and four zeros.
  static constexpr std::array kOrder = {State::kRegistered, State::kConnecting, State::kConnected,
                                        State::kClosing,    State::kClosed,     State::kFailed};
  std::array<int, kOrder.size()> counts{};
  std::shared_ptr<const TunnelRegistry> registry;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is taken under the lock; the counting runs on the strong reference.
    registry = registry_.lock();
  }
  if (registry) {
    for (const auto& [id, config] : registry->AllEntries()) {
      std::optional<State> s = registry->StateOf(id);
      if (!s) continue;
      for (size_t i = 0; i < kOrder.size(); ++i)
        if (kOrder[i] == *s) ++counts[i];
    }
  }
  prometheus::MetricFamily family{desc_.Name, desc_.Help, desc_.Type, {}};
  for (size_t i = 0; i < kOrder.size(); ++i) {
    std::array<std::string_view, 1> label{tunnel::model::StateName(kOrder[i])};
    family.Metrics.push_back(prometheus::ConstMetric(desc_, static_cast<double>(counts[i]), label));
  }
  out.push_back(std::move(family));
}

}  // namespace brinmor::agent::tunnels
