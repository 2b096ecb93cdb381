#pragma once

// GET /api/events: the management console's live view of the tunnels, one long answer of
// server-sent events. A "ping" at once and then every ping interval, a "tunnel-state" frame for
// every state change of a tunnel, and a "tunnel-stats" frame for every tunnel with statistics
// every statistics interval. Each stream holds one subscription to the tunnel manager's events,
// which ends with the stream: when the client goes away, when a write fails, or when the resource
// is closed (the server shutting down).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/tunnels/events.h"
#include "agent/tunnels/manager.h"
#include "agent/tunnels/registry.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

// What the event stream needs of the tunnel manager. Called from the stream tasks of any loop;
// the implementation guards its own data.
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  // Whether the tunnel's lifecycle task runs.
  virtual bool IsTunnelRunning(const std::string& id) const = 0;
  // The identifiers of every tunnel.
  virtual std::vector<std::string> TunnelIDs() const = 0;
  // The tunnel's statistics source; null while it has none.
  virtual std::shared_ptr<const tunnels::Statser> TunnelStats(const std::string& id) const = 0;
  // A new channel of every tunnel's state changes from now on, in publication order; a reader
  // that falls behind loses events rather than delaying the manager. The subscription ends, and
  // the channel closes, when ctx ends.
  virtual common::pubsub::Chan<tunnels::StateEvent> TypedEvents(Context ctx) = 0;
};

// The tunnel manager as an EventSubscriber.
std::shared_ptr<EventSubscriber> NewManagerEventSubscriber(tunnels::ManagerServicePtr manager);

struct EventsResourceOptions {
  // The source of the events; required.
  std::shared_ptr<EventSubscriber> Subscriber;
  // Between pings; zero: 15 s. The ping's interval_ms says it to the console.
  Duration PingInterval = {};
  // Between two rounds of tunnel statistics; zero: 5 s.
  Duration StatsInterval = {};
};

// The handler of GET /api/events. Register Close as a shutdown hook of the HTTP server.
class EventsResource final : public platform::http::Handler {
 public:
  static constexpr Duration kDefaultPingInterval = 15 * Second;
  static constexpr Duration kDefaultStatsInterval = 5 * Second;

  explicit EventsResource(EventsResourceOptions options);
  ~EventsResource() override;
  EventsResource(const EventsResource&) = delete;
  EventsResource& operator=(const EventsResource&) = delete;

  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  // Ends every open stream at its next wait; a stream opened later sends its first ping and
  // ends. Later calls do nothing. Any thread.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<EventsResource> NewEventsResource(EventsResourceOptions options);

// The frame of one event: "id: <id>\nevent: <name>\ndata: <data>\n\n".
std::string FormatEventFrame(uint64_t id, std::string_view name, std::string_view data);

}  // namespace brinmor::agent::management
