#include "agent/management/events.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/tunnels/search.h"
#include "common/httpserver/sse.h"
#include "platform/base/check.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "tunnel/model/time.h"

namespace brinmor::agent::management {

namespace http = platform::http;
namespace log = platform::log;
using common::httpserver::BufferedEventWriter;
using nlohmann::ordered_json;

namespace {

class ManagerEventSubscriber final : public EventSubscriber {
 public:
  explicit ManagerEventSubscriber(tunnels::ManagerServicePtr manager) : manager_(std::move(manager)) {}
  bool IsTunnelRunning(const std::string& id) const override { return manager_->IsTunnelRunning(id); }
  std::vector<std::string> TunnelIDs() const override { return manager_->TunnelIDs(); }
  std::shared_ptr<const tunnels::Statser> TunnelStats(const std::string& id) const override {
    return manager_->TunnelStats(id);
  }
  common::pubsub::Chan<tunnels::StateEvent> TypedEvents(Context ctx) override { return manager_->TypedEvents(ctx); }

 private:
  tunnels::ManagerServicePtr manager_;
};

// RFC 3339 to the nanosecond with trailing zeros dropped; empty for the zero time.
std::string EventTime(const tunnel::model::Time& t) { return t.IsZero() ? std::string() : t.String(); }

}  // namespace

std::shared_ptr<EventSubscriber> NewManagerEventSubscriber(tunnels::ManagerServicePtr manager) {
  return std::make_shared<ManagerEventSubscriber>(std::move(manager));
}

std::string FormatEventFrame(uint64_t id, std::string_view name, std::string_view data) {
  std::string frame;
  frame.reserve(24 + name.size() + data.size());
  frame += "id: ";
  frame += std::to_string(id);
  frame += "\nevent: ";
  frame += name;
  frame += "\ndata: ";
  frame += data;
  frame += "\n\n";
  return frame;
}

struct EventsResource::State {
  std::shared_ptr<EventSubscriber> Subscriber;
  Duration PingInterval;
  Duration StatsInterval;
  // Ends once, with Close; every stream's context ends with it.
  Context Done;
  CancelFunc CloseDone;
};

namespace {

using ResourceState = EventsResource::State;

// One connection's stream: its writer and its event counter.
struct Stream {
  BufferedEventWriter* Writer = nullptr;
  log::Logger Logger;
  uint64_t Counter = 0;
};

// Writes one frame into the buffer; false when the stream is to end.
asio::awaitable<bool> WriteFrame(Stream& s, std::string frame) {
  platform::net::Bytes bytes = platform::net::AsBytes(frame);
  Result<size_t> wrote = co_await s.Writer->Write(bytes);
  if (!wrote) {
    s.Logger.Warn().Err(wrote.error()).Msg("SSE write failed, closing stream");
    co_return false;
  }
  co_return true;
}

// Pushes what was written to the client now; false when the stream is to end.
asio::awaitable<bool> Push(Stream& s) {
  co_await s.Writer->Flush();
  if (Error err = s.Writer->Err()) {
    s.Logger.Warn().Err(err).Msg("SSE flush failed, closing stream");
    co_return false;
  }
  co_return true;
}

// One frame, pushed to the client at once.
asio::awaitable<bool> WriteEvent(Stream& s, std::string frame) {
  bool wrote = co_await WriteFrame(s, std::move(frame));
  if (!wrote) co_return false;
  bool pushed = co_await Push(s);
  co_return pushed;
}

asio::awaitable<bool> WritePing(Stream& s, Duration interval) {
  ordered_json ping = ordered_json::object();
  ping["interval_ms"] = static_cast<int64_t>(interval.Milliseconds());
  std::string data = ping.dump();
  ++s.Counter;
  std::string frame = FormatEventFrame(s.Counter, "ping", data);
  bool sent = co_await WriteEvent(s, std::move(frame));
  co_return sent;
}

// Writes the frame of a state change into the buffer; the caller pushes it.
asio::awaitable<bool> HandleTunnelEvent(Stream& s, const ResourceState& st, const tunnels::StateEvent& event) {
  bool running = st.Subscriber->IsTunnelRunning(event.ID);
  ordered_json state = ordered_json::object();
  state["tunnel_id"] = event.ID;
  state["state"] = tunnels::UserStateString(event.TunnelState, running);
  if (!event.Reason.empty()) state["reason"] = event.Reason;
  if (std::string at = EventTime(event.NextRetryAt); !at.empty()) state["next_retry_at"] = std::move(at);
  std::string data;
  try {
    data = state.dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 (a reason from outside) cannot be encoded.
    s.Logger.Error().Str("error", e.what()).Msg("failed to marshal SSE event");
    co_return true;
  }
  ++s.Counter;
  std::string frame = FormatEventFrame(s.Counter, "tunnel-state", data);
  bool wrote = co_await WriteFrame(s, std::move(frame));
  co_return wrote;
}

asio::awaitable<bool> PushAllStats(Stream& s, const ResourceState& st, Context ctx) {
  for (const std::string& id : st.Subscriber->TunnelIDs()) {
    std::shared_ptr<const tunnels::Statser> source = st.Subscriber->TunnelStats(id);
    if (!source) continue;
    tunnel::model::TunnelStatus stats = co_await source->StatsWithPing(ctx);
    ordered_json event = ordered_json::object();
    event["tunnel_id"] = id;
    event["bytes_read"] = stats.BytesRead;
    event["bytes_written"] = stats.BytesWritten;
    event["ping"] = stats.Ping.Nanoseconds();
    event["duration"] = stats.Elapsed.Nanoseconds();
    event["established"] = stats.Established;
    if (std::string at = EventTime(stats.UpdateTime); !at.empty()) event["update_time"] = std::move(at);
    std::string data;
    try {
      data = event.dump();
    } catch (const std::exception& e) {
      s.Logger.Error().Str("error", e.what()).Str("tunnel_id", id).Msg("failed to marshal stats SSE event");
      continue;
    }
    ++s.Counter;
    std::string frame = FormatEventFrame(s.Counter, "tunnel-stats", data);
    bool sent = co_await WriteEvent(s, std::move(frame));
    if (!sent) co_return false;
  }
  co_return true;
}

// The next time of a ticker that was due at `due`: one interval on, or one interval from now
// when the stream fell behind (missed ticks are dropped, not caught up).
TimePoint NextTick(TimePoint due, Duration interval, TimePoint now) {
  TimePoint next = due + interval.Chrono();
  return next <= now ? now + interval.Chrono() : next;
}

// The next state change: one that is ready, or the first to come before `wait` ends.
asio::awaitable<Result<tunnels::StateEvent>> NextEvent(common::pubsub::Chan<tunnels::StateEvent> events,
                                                       Context wait) {
  if (std::optional<tunnels::StateEvent> ready = events.TryReceive()) co_return std::move(*ready);
  Result<tunnels::StateEvent> event = co_await events.Receive(wait);
  co_return event;
}

// Writes the frame of `first` and of every change ready behind it, then pushes them together:
// none of them waits for another. False when the stream is to end.
asio::awaitable<bool> HandleReady(Stream& s, const ResourceState& st, common::pubsub::Chan<tunnels::StateEvent> events,
                                  Context ctx, tunnels::StateEvent first) {
  bool ok = co_await HandleTunnelEvent(s, st, first);
  while (ok && !ctx.Done()) {
    std::optional<tunnels::StateEvent> more = events.TryReceive();
    if (!more) break;
    ok = co_await HandleTunnelEvent(s, st, *more);
  }
  if (!ok) co_return false;
  bool pushed = co_await Push(s);
  co_return pushed;
}

asio::awaitable<void> StreamEvents(std::shared_ptr<ResourceState> st, Context request_ctx, Stream& s) {
  // The subscription lives as long as this stream: it ends with the request, with Close of the
  // resource and with a failed write, whichever comes first.
  auto [ctx, cancel] = WithCancel(request_ctx);
  Context::Registration on_close = st->Done.OnDone(cancel);
  common::pubsub::Chan<tunnels::StateEvent> events = st->Subscriber->TypedEvents(ctx);

  TimePoint now = Clock::now();
  TimePoint next_ping = now + st->PingInterval.Chrono();
  TimePoint next_stats = now + st->StatsInterval.Chrono();
  // The wait for changes ends at the next tick; one such context per tick, not per change.
  Context wait;
  CancelFunc stop_waiting = [] {};
  TimePoint wait_until{};
  bool pinged = co_await WritePing(s, st->PingInterval);
  if (pinged) {
    for (;;) {
      TimePoint until = std::min(next_ping, next_stats);
      if (until != wait_until) {
        stop_waiting();
        std::pair<Context, CancelFunc> next = WithDeadline(ctx, until);
        wait = next.first;
        stop_waiting = next.second;
        wait_until = until;
      }
      Result<tunnels::StateEvent> event = co_await NextEvent(events, wait);
      if (event) {
        tunnels::StateEvent first = std::move(*event);
        bool ok = co_await HandleReady(s, *st, events, ctx, std::move(first));
        if (!ok) break;
      } else if (ctx.Done() || event.error().Is(common::pubsub::ErrChanClosed)) {
        break;
      }
      now = Clock::now();
      if (now >= next_stats) {
        next_stats = NextTick(next_stats, st->StatsInterval, now);
        bool sent = co_await PushAllStats(s, *st, ctx);
        if (!sent) break;
      }
      if (now >= next_ping) {
        next_ping = NextTick(next_ping, st->PingInterval, now);
        bool sent = co_await WritePing(s, st->PingInterval);
        if (!sent) break;
      }
    }
  }
  stop_waiting();
  on_close.Release();
  cancel();
}

}  // namespace

EventsResource::EventsResource(EventsResourceOptions options) : state_(std::make_shared<State>()) {
  BRINMOR_CHECK(options.Subscriber != nullptr, "EventsResource needs a Subscriber");
  state_->Subscriber = std::move(options.Subscriber);
  state_->PingInterval = options.PingInterval > Duration() ? options.PingInterval : kDefaultPingInterval;
  state_->StatsInterval = options.StatsInterval > Duration() ? options.StatsInterval : kDefaultStatsInterval;
  auto [done, close] = WithCancel(Background());
  state_->Done = done;
  state_->CloseDone = close;
}

EventsResource::~EventsResource() { Close(); }

void EventsResource::Close() { state_->CloseDone(); }

asio::awaitable<void> EventsResource::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<State> st = state_;
  log::Logger logger = log::FromContext(r.Context());
  // The server's whole-answer write limit would cut the stream; each push has its own deadline.
  if (Status cleared = common::httpserver::NewResponseController(r)->ClearWriteDeadline(); !cleared)
    logger.Debug().Err(cleared.error()).Msg("failed to clear write deadline for SSE connection");
  if (!common::httpserver::SupportsFlush(w)) {
    logger.Debug().Err(Error("response writer does not support flushing")).Msg("failed to open SSE stream");
    co_await http::WriteError(w, "streaming not supported", 500);
    co_return;
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<BufferedEventWriter> writer = common::httpserver::NewBufferedEventWriterWithDeadline(
      executor, common::httpserver::NewEventWriter(w), common::httpserver::NewResponseController(r), 0, Duration(),
      Duration());
  common::httpserver::SetHeaders(w);
  w.WriteHeader(200);
  Stream s{writer.get(), logger, 0};
  co_await StreamEvents(st, r.Context(), s);
  Status closed = co_await writer->Close();
  if (!closed) logger.Debug().Err(closed.error()).Msg("failed to close SSE writer");
}

std::shared_ptr<EventsResource> NewEventsResource(EventsResourceOptions options) {
  return std::make_shared<EventsResource>(std::move(options));
}

}  // namespace brinmor::agent::management
