/*
 * Drives the event stream handler through an HTTP server and a raw client connection, and compares
 * frames to the byte; only the refusal of a writer that cannot flush is checked by calling the
 * handler directly. A fake subscriber or the real tunnel manager feeds the streams, and a counting
 * wrapper around either one tells when a stream's subscription has ended. Tests read the first
 * ping before they publish or count anything, because by then the stream has subscribed. The
 * helpers' counters and containers have no lock, so they belong on the test's own loop. Streams
 * without a shutdown hook are ended by closing the client before the server is stopped.
 */
#include "agent/management/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/types/config.h"
#include "common/httpserver/sse.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/http/testing/server.h"
#include "platform/net/dial.h"
#include "tunnel/model/time.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace http = platform::http;
namespace net = platform::net;
using common::pubsub::Chan;
using tunnel::model::State;
using tunnels::StateEvent;
using ::testing::HasSubstr;

// A tunnel manager of the test's own: its answers are set by the test, and every subscription's
// channel is kept so the test can feed it.
class FakeSubscriber final : public EventSubscriber {
 public:
  // An identifier the test did not set counts as not running; asking contains() first keeps at()
  // from throwing.
  bool IsTunnelRunning(const std::string& id) const override { return Running.contains(id) && Running.at(id); }
  std::vector<std::string> TunnelIDs() const override { return IDs; }
  std::shared_ptr<const tunnels::Statser> TunnelStats(const std::string& id) const override {
    auto it = Stats.find(id);
    return it == Stats.end() ? nullptr : it->second;
  }
  Chan<StateEvent> TypedEvents(Context ctx) override {
    // Copies of a Chan share one channel, so what a test sends through Channels reaches the stream
    // holding the returned copy. The table test has at most one event waiting, well within the 16
    // places.
    auto ch = Chan<StateEvent>::Make(16);
    Channels.push_back(ch);
    ++Opened;
    // Closing the channel when the context ends keeps the promise EventSubscriber makes for
    // TypedEvents.
    Releases.push_back(ctx.OnDone([ch] { ch.Close(); }));
    return ch;
  }

  std::map<std::string, bool> Running;
  std::vector<std::string> IDs;
  std::map<std::string, std::shared_ptr<const tunnels::Statser>> Stats;
  std::vector<Chan<StateEvent>> Channels;
  // Stays 0 when a request is refused before it subscribes.
  int Opened = 0;
  std::vector<Context::Registration> Releases;
};

// Counts the subscriptions of another subscriber whose context has not ended.
class CountingSubscriber final : public EventSubscriber {
 public:
  explicit CountingSubscriber(std::shared_ptr<EventSubscriber> inner) : inner_(std::move(inner)) {}
  bool IsTunnelRunning(const std::string& id) const override { return inner_->IsTunnelRunning(id); }
  std::vector<std::string> TunnelIDs() const override { return inner_->TunnelIDs(); }
  std::shared_ptr<const tunnels::Statser> TunnelStats(const std::string& id) const override {
    return inner_->TunnelStats(id);
  }
  Chan<StateEvent> TypedEvents(Context ctx) override {
    // The same context goes to the inner subscriber, so its subscription and the count here end on
    // the same signal.
    Chan<StateEvent> ch = inner_->TypedEvents(ctx);
    ++live_;
    auto live = live_changes_;
    // The callback writes through this raw pointer, so the subscriber must still exist whenever
    // the callback runs.
    int* count = &live_;
    // Only endings are posted to live_changes_, not openings, so WaitLive is woken by a falling
    // count. The posted number is just a wake-up; the waiter reads live_ itself.
    registrations_.push_back(ctx.OnDone([count, live] {
      --*count;
      (void)live.TrySend(*count);
    }));
    last_ = ch;
    return ch;
  }

  int Live() const { return live_; }
  const Chan<StateEvent>& Last() const { return last_; }
  // Waits until `want` subscriptions are live; false when it takes longer than 5 s.
  asio::awaitable<bool> WaitLive(int want) {
    // The 5 s start anew with each change received, so a wait during which streams keep ending can
    // last longer in total. When the count already matches, nothing is awaited.
    while (live_ != want) {
      auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
      Result<int> got = co_await live_changes_.Receive(ctx);
      cancel();
      // The count is looked at once more, since it may have reached the wanted value just as the
      // wait gave up.
      if (!got) co_return live_ == want;
    }
    // Drop the changes seen on the way.
    while (live_changes_.TryReceive()) {
    }
    co_return true;
  }

 private:
  std::shared_ptr<EventSubscriber> inner_;
  int live_ = 0;
  // Far more room than the 1,100 streams of the leak test need, so no wake-up is lost to a full
  // channel.
  Chan<int> live_changes_ = Chan<int>::Make(1 << 16);
  Chan<StateEvent> last_;
  std::vector<Context::Registration> registrations_;
};

class FakeStatser final : public tunnels::Statser {
 public:
  explicit FakeStatser(tunnel::model::TunnelStatus status) : status_(status) {}
  tunnel::model::TunnelStatus Stats() const override { return status_; }
  // Counts its calls, so a test can tell a fresh measurement in each round from a result that was
  // kept and sent again.
  asio::awaitable<tunnel::model::TunnelStatus> StatsWithPing(Context) const override {
    ++pings_;
    co_return status_;
  }
  int Pings() const { return pings_; }

 private:
  tunnel::model::TunnelStatus status_;
  // Mutable because the interface's measuring method is const.
  mutable int pings_ = 0;
};

// One parsed event. The id stays text, so a comparison covers exactly what was sent; the field
// prefixes are already taken off.
struct Frame {
  std::string ID;
  std::string Name;
  std::string Data;
  bool operator==(const Frame&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Frame's namespace;
// failed comparisons then print readable frames.
void PrintTo(const Frame& f, std::ostream* os) { *os << "{" << f.ID << " " << f.Name << " " << f.Data << "}"; }

// A client of the event stream over a raw connection. Each frame goes out in one chunk, so a
// frame's text stands whole in the bytes between the chunk lines.
class EventClient {
 public:
  static asio::awaitable<Result<EventClient>> Open(std::string addr) {
    Result<net::ConnPtr> conn = co_await net::Dial(Background(), "tcp", addr);
    if (!conn) co_return conn.error();
    // Returns once the request is written, without reading an answer. The response head is
    // therefore still ahead of the first frame, and Next skips over it.
    Status sent = co_await http::testing::WriteText(*conn, "GET /api/events HTTP/1.1\r\nHost: t\r\n\r\n");
    if (!sent) co_return sent.error();
    EventClient c;
    c.Conn = *conn;
    co_return c;
  }

  // The next frame, within 5 s.
  asio::awaitable<Result<Frame>> Next() {
    for (;;) {
      // Whatever precedes "id: " is skipped: the response head, chunk sizes and line ends. The
      // "tunnel_id" key in the data does not match, as a quote follows its "id". A frame without
      // its blank line yet stays in the buffer until more bytes arrive.
      size_t at = buf_.find("id: ");
      size_t end = at == std::string::npos ? at : buf_.find("\n\n", at);
      if (end != std::string::npos) {
        std::string text = buf_.substr(at, end - at);
        // The 2 covers the blank line's "\n\n". The chunk's closing "\r\n" stays behind, and Rest
        // depends on that.
        buf_.erase(0, end + 2);
        Frame f;
        size_t l1 = text.find('\n');
        // For "id: 1\nevent: ping\ndata: {}", l1 is 5 and l2 is 17, which gives "1", "event: ping"
        // and "data: {}"; the prefixes are cut off below. If l1 is npos, adding 1 wraps to 0 and
        // this search finds nothing either, so the check below catches both cases.
        size_t l2 = text.find('\n', l1 + 1);
        if (l1 == std::string::npos || l2 == std::string::npos) co_return Error("bad frame: " + text);
        f.ID = text.substr(4, l1 - 4);
        f.Name = text.substr(l1 + 1, l2 - l1 - 1);
        f.Data = text.substr(l2 + 1);
        if (!f.Name.starts_with("event: ") || !f.Data.starts_with("data: ")) co_return Error("bad frame: " + text);
        f.Name.erase(0, 7);
        f.Data.erase(0, 6);
        co_return f;
      }
      Status more = co_await ReadMore();
      if (!more) co_return more.error();
    }
  }

  // Everything until the server ends the answer (the last chunk) or the connection.
  asio::awaitable<Result<std::string>> Rest() {
    for (;;) {
      // The leading "\r\n" ends the chunk before the last one. Next leaves those two bytes in the
      // buffer, so the mark is found even when the frame just taken was the final one. If a read
      // fails first, its error is returned instead.
      if (buf_.find("\r\n0\r\n\r\n") != std::string::npos) co_return buf_;
      Status more = co_await ReadMore();
      if (!more) co_return more.error();
    }
  }

  asio::awaitable<Status> ReadMore() {
    // The deadline is set again for each read, so it limits the silence between reads and not the
    // time a whole frame takes.
    Conn->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    uint8_t tmp[4096];
    Result<size_t> n = co_await Conn->Read(net::MutableBytes(tmp, sizeof tmp));
    if (!n) co_return n.error();
    buf_.append(reinterpret_cast<const char*>(tmp), *n);
    // Next removes what it has parsed from buf_, while all_ keeps everything, so the response head
    // can still be checked after the first frame.
    all_.append(reinterpret_cast<const char*>(tmp), *n);
    co_return Ok();
  }

  // Everything read so far.
  const std::string& All() const { return all_; }
  net::ConnPtr Conn;

 private:
  std::string buf_;
  std::string all_;
};


std::string PingData(int64_t ms) { return Sprintf("{\"interval_ms\":%d}", ms); }

// The text must be a valid time, as the parse result is used unchecked.
tunnel::model::Time At(std::string_view text) { return *tunnel::model::Time::Parse(text); }

// Covers the words sent for each state, the optional fields and the numbering of the frames.
BRINMOR_CO_TEST(EventsResourceTest, StateChangesFollowTheFirstPingInOrder) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto fake = std::make_shared<FakeSubscriber>();
  fake->Running = {{"up", true}, {"down", false}};
  // Both intervals stay zero, which selects the defaults; the first ping therefore announces 15000
  // ms. The fake lists no tunnels, so no statistics frames can mix with the state frames.
  auto resource = NewEventsResource({fake});
  auto s = http::testing::StartServer(tasks, resource);
  BRINMOR_CO_ASSERT_OK(s);
  Result<EventClient> client = co_await EventClient::Open(s->Addr);
  BRINMOR_CO_ASSERT_OK(client);
  Result<Frame> first = co_await client->Next();
  BRINMOR_CO_ASSERT_OK(first);
  EXPECT_EQ(*first, (Frame{"1", "ping", PingData(15000)}));
  EXPECT_THAT(client->All(), HasSubstr("Content-Type: text/event-stream\r\n"));
  // One channel already exists after the first ping, so events sent from here on cannot miss the
  // subscription.
  BRINMOR_CO_ASSERT(fake->Channels.size() == 1u);

  struct Case {
    const char* Name;
    StateEvent Event;
    std::string Data;
  };
  // Whether the tunnel runs changes the word: the same kFailed gives "failed" for "up" and
  // "stopped" for "down", while kRegistered stays "registered" even when not running. An empty
  // reason and an unset retry time are left out. Times lose trailing zeros, so .123456700 becomes
  // .1234567, and whole seconds have no fraction.
  const Case cases[] = {
      {"failed while running", {"up", State::kFailed}, R"({"tunnel_id":"up","state":"failed"})"},
      {"failed once stopped", {"down", State::kFailed}, R"({"tunnel_id":"down","state":"stopped"})"},
      {"connected", {"up", State::kConnected}, R"({"tunnel_id":"up","state":"running"})"},
      {"closing", {"up", State::kClosing}, R"({"tunnel_id":"up","state":"stopping"})"},
      {"registered and stopped", {"down", State::kRegistered}, R"({"tunnel_id":"down","state":"registered"})"},
      {"connecting", {"up", State::kConnecting}, R"({"tunnel_id":"up","state":"connecting"})"},
      {"closed once stopped", {"down", State::kClosed}, R"({"tunnel_id":"down","state":"stopped"})"},
      {"reason and retry time",
       {"up", State::kConnecting, nullptr, "denied", At("2026-12-17T10:00:00.123456700Z")},
       R"({"tunnel_id":"up","state":"connecting","reason":"denied","next_retry_at":"2026-12-17T10:00:00.1234567Z"})"},
      {"whole seconds", {"up", State::kConnecting, nullptr, "", At("2026-12-17T10:00:05Z")},
       R"({"tunnel_id":"up","state":"connecting","next_retry_at":"2026-12-17T10:00:05Z"})"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BRINMOR_CO_ASSERT(fake->Channels[0].TrySend(c.Event));
    Result<Frame> got = co_await client->Next();
    BRINMOR_CO_ASSERT_OK(got);
    // The ping took id 1, so the nine cases are numbered 2 to 10.
    EXPECT_EQ(*got, (Frame{std::to_string(++id), "tunnel-state", c.Data}));
  }
  client->Conn->Close();
  co_await http::testing::Stop(*s, &tasks);
}

BRINMOR_CO_TEST(EventsResourceTest, EveryTunnelWithStatisticsIsSentEachRoundAndPingsRepeat) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto fake = std::make_shared<FakeSubscriber>();
  // The tunnel without a source stands in the middle, to show that it is passed over and the round
  // goes on to "b".
  fake->IDs = {"a", "none", "b"};
  tunnel::model::TunnelStatus a;
  a.BytesRead = 10;
  a.BytesWritten = 20;
  // Durations go out in nanoseconds: 3 ms is 3000000 and the 5 s below are 5000000000.
  a.Ping = 3 * Millisecond;
  a.Elapsed = 5 * Second;
  a.Established = true;
  a.UpdateTime = At("2026-12-17T10:00:00.5Z");
  auto a_stats = std::make_shared<FakeStatser>(a);
  fake->Stats["a"] = a_stats;
  fake->Stats["b"] = std::make_shared<FakeStatser>(tunnel::model::TunnelStatus{});
  // Due at 100 and 200 ms: two rounds of statistics, then the second ping at 250 ms.
  auto resource = NewEventsResource({fake, 250 * Millisecond, 100 * Millisecond});
  auto s = http::testing::StartServer(tasks, resource);
  BRINMOR_CO_ASSERT_OK(s);
  Result<EventClient> client = co_await EventClient::Open(s->Addr);
  BRINMOR_CO_ASSERT_OK(client);
  const std::string a_data =
      R"({"tunnel_id":"a","bytes_read":10,"bytes_written":20,"ping":3000000,"duration":5000000000,"established":true,"update_time":"2026-12-17T10:00:00.5Z"})";
  const std::string b_data =
      R"({"tunnel_id":"b","bytes_read":0,"bytes_written":0,"ping":0,"duration":0,"established":false})";
  // One id sequence runs through pings and statistics alike. The order rests on the timers: rounds
  // at 100 and 200 ms, the ping at 250 ms, and the next round not before 300 ms.
  std::vector<Frame> want = {
      {"1", "ping", PingData(250)},      {"2", "tunnel-stats", a_data}, {"3", "tunnel-stats", b_data},
      {"4", "tunnel-stats", a_data},     {"5", "tunnel-stats", b_data}, {"6", "ping", PingData(250)},
  };
  std::vector<Frame> got;
  for (size_t i = 0; i < want.size(); ++i) {
    Result<Frame> f = co_await client->Next();
    BRINMOR_CO_ASSERT_OK(f);
    got.push_back(*f);
  }
  EXPECT_EQ(got, want);
  // A lower bound, because a third round may begin before the client is closed.
  EXPECT_GE(a_stats->Pings(), 2);  // measured afresh each round
  client->Conn->Close();
  co_await http::testing::Stop(*s, &tasks);
}

// Checks three endings in turn: the client leaving, Close with streams open, and a stream opened
// after Close.
BRINMOR_CO_TEST(EventsResourceTest, EachStreamEndsItsSubscription) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto counting = std::make_shared<CountingSubscriber>(std::make_shared<FakeSubscriber>());
  auto resource = NewEventsResource({counting});
  http::ServerConfig config;
  config.Handler = resource;
  auto s = http::testing::StartServer(tasks, config);
  BRINMOR_CO_ASSERT_OK(s);
  s->Server->RegisterOnShutdown([resource] { resource->Close(); });

  // The client goes away.
  Result<EventClient> gone = co_await EventClient::Open(s->Addr);
  BRINMOR_CO_ASSERT_OK(gone);
  BRINMOR_CO_ASSERT_OK(co_await gone->Next());
  // The subscription must be seen alive first, or the wait for 0 below would prove nothing.
  EXPECT_EQ(counting->Live(), 1);
  gone->Conn->Close();
  EXPECT_TRUE(co_await counting->WaitLive(0));

  // Close ends every open stream; each answer completes normally.
  std::vector<EventClient> clients;
  for (int i = 0; i < 2; ++i) {
    Result<EventClient> c = co_await EventClient::Open(s->Addr);
    BRINMOR_CO_ASSERT_OK(c);
    BRINMOR_CO_ASSERT_OK(co_await c->Next());
    clients.push_back(std::move(*c));
  }
  EXPECT_EQ(counting->Live(), 2);
  resource->Close();
  // The second call checks that closing again is harmless.
  resource->Close();
  for (EventClient& c : clients) {
    Result<std::string> rest = co_await c.Rest();
    BRINMOR_CO_ASSERT_OK(rest);
    // The terminating chunk shows that the handler returned normally and the connection was not
    // just cut; nothing may follow it.
    EXPECT_THAT(*rest, ::testing::EndsWith("\r\n0\r\n\r\n"));
  }
  EXPECT_TRUE(co_await counting->WaitLive(0));

  // A stream opened once the resource is closed sends its ping and ends.
  Result<EventClient> late = co_await EventClient::Open(s->Addr);
  BRINMOR_CO_ASSERT_OK(late);
  Result<Frame> ping = co_await late->Next();
  BRINMOR_CO_ASSERT_OK(ping);
  EXPECT_EQ(*ping, (Frame{"1", "ping", PingData(15000)}));
  BRINMOR_CO_ASSERT_OK(co_await late->Rest());
  EXPECT_TRUE(co_await counting->WaitLive(0));
  // The answers are over, but these connections are still open on the client's side.
  for (EventClient& c : clients) c.Conn->Close();
  late->Conn->Close();
  co_await http::testing::Stop(*s, &tasks);
}

BRINMOR_CO_TEST(EventsResourceTest, ShuttingTheServerDownEndsTheStreams) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto counting = std::make_shared<CountingSubscriber>(std::make_shared<FakeSubscriber>());
  auto resource = NewEventsResource({counting});
  auto s = http::testing::StartServer(tasks, resource);
  BRINMOR_CO_ASSERT_OK(s);
  s->Server->RegisterOnShutdown([resource] { resource->Close(); });
  Result<EventClient> c = co_await EventClient::Open(s->Addr);
  BRINMOR_CO_ASSERT_OK(c);
  BRINMOR_CO_ASSERT_OK(co_await c->Next());
  // Without the hook the shutdown would wait for the stream until its budget ends.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status shut = co_await s->Server->Shutdown(ctx);
  cancel();
  // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
  // successful status.
  EXPECT_TRUE(shut.has_value()) << shut.error().Message();
  EXPECT_TRUE(co_await counting->WaitLive(0));
  c->Conn->Close();
  co_await http::testing::Stop(*s, &tasks);
}

BRINMOR_CO_TEST_LIMIT(EventsResourceTest, AClientThatStopsReadingLosesItsStreamAtTheWriteDeadline, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto fake = std::make_shared<FakeSubscriber>();
  // Enough statistics each millisecond to fill the socket buffers soon.
  auto stats = std::make_shared<FakeStatser>(tunnel::model::TunnelStatus{});
  // All tunnels share one source. A frame is over 100 bytes, so 2,000 of them make more than
  // 200,000 bytes a round.
  for (int i = 0; i < 2000; ++i) {
    fake->IDs.push_back(Sprintf("tunnel-%d", i));
    fake->Stats[fake->IDs.back()] = stats;
  }
  auto counting = std::make_shared<CountingSubscriber>(fake);
  // The zero ping interval selects the default; the last value starts a round of statistics each
  // millisecond.
  auto resource = NewEventsResource({counting, Duration(), Millisecond});
  auto s = http::testing::StartServer(tasks, resource);
  BRINMOR_CO_ASSERT_OK(s);
  Result<EventClient> c = co_await EventClient::Open(s->Addr);
  BRINMOR_CO_ASSERT_OK(c);
  BRINMOR_CO_ASSERT_OK(co_await c->Next());
  EXPECT_EQ(counting->Live(), 1);
  // The client keeps its connection open and reads no more: a push fails at its deadline (5 s)
  // and the stream, with its subscription, ends.
  bool ended = false;
  // One wait gives up after 5 s, about as long as the write deadline, and the buffers have to fill
  // before that deadline counts. Four waits allow about 20 s.
  for (int i = 0; i < 4 && !ended; ++i) ended = co_await counting->WaitLive(0);
  EXPECT_TRUE(ended);
  c->Conn->Close();
  co_await http::testing::Stop(*s, &tasks);
}

// A writer that cannot push before the handler returns.
class NoFlushWriter final : public http::ResponseWriter, public common::httpserver::FlushUnsupported {
 public:
  http::Header& Header() override { return Inner.Header(); }
  void WriteHeader(int status) override { Inner.WriteHeader(status); }
  asio::awaitable<Status> Write(net::Bytes data) override { return Inner.Write(data); }
  asio::awaitable<Status> Flush() override { co_return Ok(); }
  asio::awaitable<Result<net::ConnPtr>> Hijack() override { return Inner.Hijack(); }

  http::ResponseRecorder Inner;
};

BRINMOR_CO_TEST(EventsResourceTest, AWriterThatCannotFlushIsRefused) {
  auto fake = std::make_shared<FakeSubscriber>();
  auto resource = NewEventsResource({fake});
  Result<http::Request> r = http::NewServerRequest(Background(), "GET", "/api/events");
  BRINMOR_CO_ASSERT_OK(r);
  NoFlushWriter w;
  co_await resource->ServeHTTP(w, *r);
  EXPECT_EQ(w.Inner.Code(), 500);
  EXPECT_EQ(w.Inner.Body(), "streaming not supported\n");
  EXPECT_EQ(w.Inner.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Inner.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  // The refusal comes before the subscription, so there is nothing to release.
  EXPECT_EQ(fake->Opened, 0);
}

std::shared_ptr<agent::types::ReverseConfig> Reverse(std::string name) {
  auto c = std::make_shared<agent::types::ReverseConfig>();
  c->TunnelName = std::move(name);
  c->TunnelType = "tcp";
  c->TunnelEndpoint = "http://127.0.0.1:1/";
  return c;
}

// Runs against the real manager, whose tunnels are added but not started.
BRINMOR_CO_TEST(EventsResourceTest, TheTunnelManagersChangesArriveInOrder) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto manager = tunnels::NewTunnelManagerService(ex, {tunnels::WithServiceLogger(platform::log::Logger())});
  auto counting = std::make_shared<CountingSubscriber>(NewManagerEventSubscriber(manager));
  auto resource = NewEventsResource({counting});
  auto s = http::testing::StartServer(tasks, resource);
  BRINMOR_CO_ASSERT_OK(s);
  Result<EventClient> client = co_await EventClient::Open(s->Addr);
  BRINMOR_CO_ASSERT_OK(client);
  BRINMOR_CO_ASSERT_OK(co_await client->Next());
  std::vector<tunnels::TunnelConfigPtr> configs = {Reverse("one"), Reverse("two")};
  // Added only once the stream is open: a subscription carries changes from its start on, so
  // earlier registrations would not be seen.
  manager->Add(configs);
  std::string one = configs[0]->Base().ID();
  std::string two = configs[1]->Base().ID();
  // The tunnel's lifecycle task is not running, so this connecting state reaches the client as
  // "stopped", the fourth frame.
  manager->PublishState(one, State::kConnecting);
  manager->PublishReason(two, "denied");
  std::vector<Frame> want = {
      {"2", "tunnel-state", Sprintf(R"({"tunnel_id":"%s","state":"registered"})", one)},
      {"3", "tunnel-state", Sprintf(R"({"tunnel_id":"%s","state":"registered"})", two)},
      {"4", "tunnel-state", Sprintf(R"({"tunnel_id":"%s","state":"stopped"})", one)},
      {"5", "tunnel-state", Sprintf(R"({"tunnel_id":"%s","state":"registered","reason":"denied"})", two)},
  };
  std::vector<Frame> got;
  for (size_t i = 0; i < want.size(); ++i) {
    Result<Frame> f = co_await client->Next();
    BRINMOR_CO_ASSERT_OK(f);
    got.push_back(*f);
  }
  EXPECT_EQ(got, want);
  // The manager's side of the subscription ends with the stream: its channel closes.
  Chan<StateEvent> channel = counting->Last();
  client->Conn->Close();
  EXPECT_TRUE(co_await counting->WaitLive(0));
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  // The four events have been read, so nothing is left in the channel and the receive can end only
  // by closing or by the timeout. The error check below tells the two apart.
  Result<StateEvent> after = co_await channel.Receive(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!after.has_value());
  EXPECT_TRUE(after.error().Is(common::pubsub::ErrChanClosed));
  co_await http::testing::Stop(*s, &tasks);
}

// Descriptors open in this process.
int OpenDescriptors() {
  int n = 0;
  // The iterator's own descriptor is counted too. It is there in both measurements, so it cancels
  // out when they are compared.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Resident memory in bytes.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // The first two fields are the total and the resident size, both in pages, hence the
  // multiplication by the page size.
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Counts the connections the server has closed.
struct ClosedConns {
  int Count = 0;
  Chan<int> Changes = Chan<int>::Make(1 << 16);
  // Waits until `want` connections have been closed; false after 5 s without a change.
  asio::awaitable<bool> Wait(int want) {
    // The count only grows, so "less than" is enough even if it passes the wanted value. A change
    // left over from earlier costs just one more turn of the loop.
    while (Count < want) {
      auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
      Result<int> got = co_await Changes.Receive(ctx);
      cancel();
      if (!got) co_return false;
    }
    co_return true;
  }
};

asio::awaitable<Status> OpenAndDrop(std::string addr, CountingSubscriber* counting, ClosedConns* closed) {
  // Taken before the connection opens, so that the wait below is for this connection's own
  // closing. Callers run one stream at a time, since the wait for 0 subscriptions would otherwise
  // include other streams.
  int before = closed->Count;
  Result<EventClient> c = co_await EventClient::Open(addr);
  if (!c) co_return c.error();
  Result<Frame> ping = co_await c->Next();
  if (!ping) co_return ping.error();
  c->Conn->Close();
  // Both waits are needed before the next stream or a measurement: the subscription ends with the
  // handler, while the descriptor is held until the server closes the connection.
  if (!co_await counting->WaitLive(0)) co_return Error("the subscription outlived its stream");
  if (!co_await closed->Wait(before + 1)) co_return Error("the server kept the connection");
  co_return Ok();
}

BRINMOR_CO_TEST_LIMIT(EventsResourceLeakTest, AThousandDroppedStreamsLeaveNothingBehind, 120 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto manager = tunnels::NewTunnelManagerService(ex, {tunnels::WithServiceLogger(platform::log::Logger())});
  manager->Add({Reverse("one")});
  auto counting = std::make_shared<CountingSubscriber>(NewManagerEventSubscriber(manager));
  auto resource = NewEventsResource({counting});
  auto closed = std::make_shared<ClosedConns>();
  http::ServerConfig config;
  config.Handler = resource;
  // The callback shares ownership of the counter, so closings reported late, while the server
  // stops, still find it.
  config.OnConnState = [closed](const net::Conn&, http::ConnState state) {
    if (state != http::ConnState::kClosed) return;
    ++closed->Count;
    (void)closed->Changes.TrySend(closed->Count);
  };
  auto s = http::testing::StartServer(tasks, config);
  BRINMOR_CO_ASSERT_OK(s);
  // Warm up: the allocator's and the server's first growth is not a leak.
  for (int i = 0; i < 100; ++i) BRINMOR_CO_ASSERT_OK(co_await OpenAndDrop(s->Addr, counting.get(), closed.get()));
  // The baseline is taken after the warm-up, with all of its connections closed.
  int fds = OpenDescriptors();
  int64_t rss = ResidentBytes();
  constexpr int kStreams = 1000;
  for (int i = 0; i < kStreams; ++i) BRINMOR_CO_ASSERT_OK(co_await OpenAndDrop(s->Addr, counting.get(), closed.get()));
  EXPECT_EQ(counting->Live(), 0);
  // Exact equality is possible because each round waited for the server to close its connection.
  EXPECT_EQ(OpenDescriptors(), fds);
  int64_t grown = ResidentBytes() - rss;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks out of reuse (AddressSanitizer's quarantine holds
  // up to 256 MiB), so resident memory says nothing there; the plain build checks it.
  (void)grown;
#else
  // The limit is one page for each stream: with 4,096-byte pages, 1,000 streams may add less than
  // 4,096,000 bytes. Smaller growth passes, as the allocator may keep some memory of its own.
  EXPECT_LT(grown, kStreams * sysconf(_SC_PAGESIZE)) << grown << " bytes more resident";
#endif
  co_await http::testing::Stop(*s, &tasks);
}

}  // namespace
}  // namespace brinmor::agent::management
