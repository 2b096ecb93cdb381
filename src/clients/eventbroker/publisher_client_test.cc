/*
 * Drives the publisher over HTTP against a fake broker and judges it by the requests the fake
 * recorded, the client's metrics and the error texts. StartBench starts both on one event loop,
 * with settings that hold events back until a test lowers the threshold or the interval, or calls
 * Close. Surroundings swaps the clock, the retry waits and the logger, so backoff and breaker
 * recovery run without real delay. Because client and broker share the loop, a test must suspend,
 * by WaitForPublishes or Yield, before it looks at what the flush task did. Clients are closed
 * before the broker stops, since the final flush needs it.
 */
#include "clients/eventbroker/publisher_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "test/fakes/event_broker.h"

namespace brinmor::clients::eventbroker::publisher {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using test::fakes::BrokerRequest;
using test::fakes::EventBroker;
using namespace std::chrono_literals;

// The number becomes both the ID and the payload, so a test can tell from the IDs alone which
// events arrived and in what order. The time is fixed because one test compares its formatted
// form, 2024-05-01T13:04:05Z, with a header.
clients::eventbroker::Event MakeEvent(const std::string& type, int n) {
  clients::eventbroker::Event e;
  e.ID = "id-" + std::to_string(n);
  e.Source = "brinmor";
  e.Type = type;
  e.Time = std::chrono::system_clock::time_point(1714568645s);
  e.Data = {{"n", n}};
  return e;
}

// Settings that flush only on request: a long interval and a high threshold.
Config QuietConfig(const std::string& url) {
  Config c = DefaultConfig();
  c.Broker.BrokerURL = url;
  c.NonBlocking = true;
  // With the hour and the threshold of 1000, a request seen in a test comes from the trigger that
  // test set up, not from a stray background flush.
  c.FlushInterval = 1 * Hour;
  c.FlushThreshold = 1000;
  return c;
}

// Keeps the order within the request, so comparing the result with a list also checks the publish
// order.
std::vector<std::string> IDs(const BrokerRequest& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Events) out.push_back(e.ID);
  return out;
}

using ::brinmor::testing::Bounded;

// Lets the other tasks of this thread run for a moment.
asio::awaitable<void> Yield(int times) {
  // Each post puts this coroutine behind the handlers already queued, which therefore run first.
  // The count is of turns, not of time: enough for work that is ready to run, but it does not wait
  // for a timer.
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// A broker fake on the test's loop and one client of it.
struct Bench {
  explicit Bench(asio::any_io_executor ex) : Tasks(std::move(ex)) {}
  // Declared first, so destroyed last: the client goes first, then the broker, then the group the
  // broker was started on.
  TaskGroup Tasks;
  std::unique_ptr<EventBroker> Broker;
  std::unique_ptr<Client> Publisher;
};

// Starts the broker and a client of it with QuietConfig's settings, changed by `change`.
Result<std::unique_ptr<Bench>> StartBench(asio::any_io_executor ex, const std::function<void(Config&)>& change = {},
                                          Options options = {}) {
  // On the heap, so that Tasks keeps one address while ownership of the bench passes to the
  // caller; the broker is started with a reference to it.
  auto bench = std::make_unique<Bench>(ex);
  BRINMOR_TRY_ASSIGN(bench->Broker, EventBroker::Start(bench->Tasks));
  Config cfg = QuietConfig(bench->Broker->URL());
  // Runs after the URL is filled in, so that a test can extend or rewrite the broker's real
  // address, and before NewClient, which takes the settings over.
  if (change) change(cfg);
  BRINMOR_TRY_ASSIGN(bench->Publisher, NewClient(ex, std::move(cfg), std::move(options)));
  return bench;
}

// Seven events must leave as five requests: one for the lifecycle topic, one for the two updates,
// one for "a/b", and two without a topic, since those split by type into events 3 and 5 and event
// 6.
BRINMOR_CO_TEST(Client, RoutesEachTopicToItsPathWithTheEventsAttributes) {
  auto bench = StartBench(co_await asio::this_coro::executor, [](Config& cfg) {
    // The trailing slash must not show up doubled in the targets, which are expected as
    // "/base/events/...".
    cfg.Broker.BrokerURL += "/base/";
    cfg.Broker.APIKey = "k-123";
    // The configured User-Agent is expected to lose to the client's own, while X-Tenant passes
    // through unchanged.
    cfg.Broker.Headers = {{"User-Agent", "mine/1"}, {"X-Tenant", "t1"}};
  });
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  struct Post {
    std::string Topic;
    std::string Type;
  } posts[] = {
      {"brinmor.tunnel.lifecycle", "TunnelConnected"},
      {"brinmor.tunnel.updates", "TunnelUpdates"},
      {"brinmor.tunnel.updates", "TunnelUpdates"},
      {"", "Untopical"},
      {"a/b", "Slashed"},
      {"", "Untopical"},
      {"", "OtherType"},
  };
  for (size_t i = 0; i < std::size(posts); ++i) {
    Status st = co_await c.Publish(Bounded(), posts[i].Topic, MakeEvent(posts[i].Type, static_cast<int>(i)));
    EXPECT_TRUE(st);
  }
  // Nothing has left yet, as seven is far below the threshold, so the grouping checked below is
  // that of the single flush Close makes.
  EXPECT_EQ(c.GetMetrics().Buffered, 7);
  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);

  auto got = broker.Publishes();
  // Each request by its target and its first event.
  std::map<std::pair<std::string, std::string>, BrokerRequest> by_target;
  // The target alone would not do as a key, since two groups go to "/base/events". With the first
  // ID added, the checks do not depend on the order in which the groups were sent.
  for (auto& r : got) by_target[{r.Target, r.Events.empty() ? "" : r.Events[0].ID}] = r;
  EXPECT_EQ(got.size(), 5u);
  struct Want {
    const char* Target;
    std::vector<std::string> Ids;
    const char* ContentType;
  } wants[] = {
      {"/base/events/brinmor.tunnel.lifecycle", {"id-0"}, "application/json"},
      {"/base/events/brinmor.tunnel.updates", {"id-1", "id-2"}, "application/cloudevents-batch+json"},
      {"/base/events/a%2Fb", {"id-4"}, "application/json"},
      // Topic-less events group by their type.
      {"/base/events", {"id-3", "id-5"}, "application/cloudevents-batch+json"},
      {"/base/events", {"id-6"}, "application/json"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.Target);
    auto it = by_target.find({w.Target, w.Ids[0]});
    // A missing request is reported and skipped, so the remaining targets are still checked and
    // the end iterator is not dereferenced.
    if (it == by_target.end()) {
      ADD_FAILURE() << "no request to " << w.Target;
      continue;
    }
    const BrokerRequest& r = it->second;
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.DecodeError, "");
    EXPECT_EQ(IDs(r), w.Ids);
    // The content type tells the two forms apart: a group of one is sent as plain JSON, a group of
    // two or more as a CloudEvents batch.
    EXPECT_EQ(r.Header.Get("Content-Type"), w.ContentType);
    EXPECT_EQ(r.Header.Get("Authorization"), "Bearer k-123");
    EXPECT_EQ(r.Header.Get("User-Agent"), "eventbroker-sdk/1.0");
    EXPECT_EQ(r.Header.Get("X-Tenant"), "t1");
    for (const auto& e : r.Events) {
      EXPECT_EQ(e.Source, "brinmor");
      EXPECT_EQ(e.Time, std::chrono::system_clock::time_point(1714568645s));
      EXPECT_EQ(e.DataContentType, "application/json");
    }
  }
  // A single event goes in binary mode: attributes in headers, its payload alone as the body.
  const BrokerRequest& single = by_target[{"/base/events/brinmor.tunnel.lifecycle", "id-0"}];
  EXPECT_EQ(single.Header.Get("ce-specversion"), "1.0");
  EXPECT_EQ(single.Header.Get("ce-id"), "id-0");
  EXPECT_EQ(single.Header.Get("ce-type"), "TunnelConnected");
  EXPECT_EQ(single.Header.Get("ce-source"), "brinmor");
  EXPECT_EQ(single.Header.Get("ce-time"), "2024-05-01T13:04:05Z");
  EXPECT_EQ(single.Body, R"({"n":0})");

  auto m = c.GetMetrics();
  // The metrics count events, not requests: seven here, although only five requests were made.
  EXPECT_EQ(m.Published, 7);
  EXPECT_EQ(m.Buffered, 0);
  EXPECT_EQ(m.PublishErrors, 0);
  co_await broker.Stop();
}

// Shared body of the next two tests, each of which sets the other trigger out of reach: threshold
// 3 with an hour's interval, or threshold 1000 with 20 ms.
asio::awaitable<void> FlushesAtTheThresholdAndOnTheInterval(int64_t threshold, Duration interval, int posts,
                                                            std::vector<std::string> want_ids) {
  auto bench = StartBench(co_await asio::this_coro::executor, [&](Config& cfg) {
    cfg.FlushThreshold = threshold;
    cfg.FlushInterval = interval;
  });
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  for (int i = 0; i < posts; ++i) {
    Status st = co_await c.Publish(Bounded(), "t", MakeEvent("T", i));
    EXPECT_TRUE(st);
  }
  // Waiting before Close is what proves the trigger: after Close, the final flush would have
  // delivered the events anyway.
  Status arrived = co_await broker.WaitForPublishes(Bounded(), 1);
  BRINMOR_CO_ASSERT(arrived.has_value());
  auto got = broker.Publishes();
  BRINMOR_CO_ASSERT(!got.empty());
  EXPECT_EQ(IDs(got[0]), want_ids);
  EXPECT_EQ(got[0].Target, "/events/t");
  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);
  co_await broker.Stop();
}

// The third event brings the buffer to the threshold of 3, and all three leave in one request.
TEST(Client, ReachingTheThresholdFlushesAtOnceInPublishOrder) {
  RunCoroutine(FlushesAtTheThresholdAndOnTheInterval(3, 1 * Hour, 3, {"id-0", "id-1", "id-2"}));
}

// One event is far from the threshold of 1000, so only the 20 ms interval can send it.
TEST(Client, TheIntervalFlushesWhatIsBuffered) {
  RunCoroutine(FlushesAtTheThresholdAndOnTheInterval(1000, 20 * Millisecond, 1, {"id-0"}));
}

// A clock the test moves, and waits that only record themselves.
struct Surroundings {
  // The state is held by shared pointers which the callables from Make copy, so a client can go on
  // using the clock and the list while the test moves or reads them. The counter is atomic, so it
  // may be read on another thread than the one that moves it.
  std::shared_ptr<std::atomic<int64_t>> Seconds = std::make_shared<std::atomic<int64_t>>(1000000);
  std::shared_ptr<std::vector<Duration>> Waits = std::make_shared<std::vector<Duration>>();
  std::shared_ptr<platform::log::testing::CaptureWriter> log =
      std::make_shared<platform::log::testing::CaptureWriter>();

  Options Make() const {
    Options o;
    auto s = Seconds;
    o.Now = [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
    auto w = Waits;
    // The coroutine is a static function taking the list as a parameter, because parameters are
    // copied into the coroutine's frame. A lambda that was itself a coroutine would keep its
    // captures in the closure, which may be gone when the coroutine resumes.
    o.Sleep = [w](Context, Duration d) { return RecordWait(w, d); };
    o.Logger = platform::log::Logger(log);
    return o;
  }
  static asio::awaitable<Status> RecordWait(std::shared_ptr<std::vector<Duration>> waits, Duration d) {
    waits->push_back(d);
    // Finishes without suspending, so the next try follows at once and a backoff of seconds costs
    // the test nothing.
    co_return Ok();
  }
};

// A client on env's clock that sends each event at once, to a broker that fails every publish.
Result<std::unique_ptr<Bench>> StartFailingBench(asio::any_io_executor ex, const Surroundings& env) {
  // With a threshold of 1, each Publish is enough to start a flush; the caller still gets success,
  // since the failure happens in the background.
  BRINMOR_TRY_ASSIGN(auto bench, StartBench(std::move(ex), [](Config& cfg) { cfg.FlushThreshold = 1; }, env.Make()));
  bench->Broker->SetPublishStatus(500);
  return bench;
}

// Follows the breaker through its whole cycle by the running total of requests: 5 deliveries of 4
// tries make 20, the failed trial adds 4 for 24, and the successful trial adds one for 25.
BRINMOR_CO_TEST(Client, FailedDeliveriesRetryWithBackoffThenOpenTheBreakerUntilATrialSucceeds) {
  Surroundings env;
  auto bench = StartFailingBench(co_await asio::this_coro::executor, env);
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;

  // Five deliveries of four tries each; every failed group goes back to the buffer.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(Sprintf("delivery %d", i));
    Status st = co_await c.Publish(Bounded(), "t", MakeEvent("T", i));
    EXPECT_TRUE(st);
    // The count is cumulative: delivery 3, for example, is over its last try once 12 requests have
    // arrived.
    Status arrived = co_await broker.WaitForPublishes(Bounded(), 4 * i);
    BRINMOR_CO_ASSERT(arrived.has_value());
    // The request has reached the broker, but the client has yet to read the answer, put the group
    // back and update its metrics. The turns given here let it finish before they are read.
    co_await Yield(20);
    auto m = c.GetMetrics();
    // An error is counted per delivery, not per try: after the second delivery it is 2, although
    // eight requests have failed.
    EXPECT_EQ(m.PublishErrors, i);
    EXPECT_EQ(m.Buffered, i);
    EXPECT_EQ(m.Published, 0);
  }
  // Three waits for four tries: the wait doubles from one second, none follows the last try, and
  // each delivery starts over at one second. Five deliveries thus record 15 waits.
  std::vector<Duration> one{1 * Second, 2 * Second, 4 * Second};
  std::vector<Duration> all;
  for (int i = 0; i < 5; ++i) all.insert(all.end(), one.begin(), one.end());
  EXPECT_EQ(*env.Waits, all);
  auto flush_failures = env.log->WithMessage("Failed to flush events for topic");
  EXPECT_EQ(flush_failures.size(), 5u);
  EXPECT_EQ(env.log->WithMessage("Circuit breaker opened due to failures").size(), 1u);
  // As failed events return to the buffer, each delivery carries the earlier ones too, and the
  // last request holds all five.
  auto last = broker.Publishes().back();
  EXPECT_EQ(IDs(last), (std::vector<std::string>{"id-1", "id-2", "id-3", "id-4", "id-5"}));

  // Open: the health check asks nothing, publishing still buffers, background flushes wait.
  size_t requests_before = broker.Requests().size();
  Status health = co_await c.Health(Bounded());
  BRINMOR_CO_ASSERT(!health.has_value());
  EXPECT_EQ(health.error().Message(), "circuit breaker is open");
  // The broker would accept events again, but the client must not find out yet: while the breaker
  // is open, reaching the threshold sends nothing, and the event only joins the five waiting.
  broker.SetPublishStatus(200);
  Status buffered = co_await c.Publish(Bounded(), "t", MakeEvent("T", 6));
  EXPECT_TRUE(buffered);
  co_await Yield(50);
  EXPECT_EQ(broker.Requests().size(), requests_before);
  EXPECT_EQ(c.GetMetrics().Buffered, 6);

  // Exactly at the recovery time it stays open; past it a trial goes; failing, it reopens.
  *env.Seconds += 30;
  // The recovery time has to be exceeded, not just reached: 30 seconds after opening, the check is
  // still refused, and one second more lets a trial through.
  Status still = co_await c.Health(Bounded());
  EXPECT_FALSE(still);
  *env.Seconds += 1;
  // The total of 24 expected below shows that a 404 is retried like a 500, with four tries for
  // this delivery as well.
  broker.SetPublishStatus(404);
  Status trial = co_await c.Publish(Bounded(), "t", MakeEvent("T", 7));
  EXPECT_TRUE(trial);
  Status retried = co_await broker.WaitForPublishes(Bounded(), 24);
  BRINMOR_CO_ASSERT(retried.has_value());
  co_await Yield(20);
  // One failed trial is enough to reopen the breaker; it does not take another five failures. The
  // second log entry confirms it opened anew.
  Status reopened = co_await c.Health(Bounded());
  BRINMOR_CO_ASSERT(!reopened.has_value());
  EXPECT_EQ(reopened.error().Message(), "circuit breaker is open");
  EXPECT_EQ(env.log->WithMessage("Circuit breaker opened due to failures").size(), 2u);

  // A successful trial closes it and delivers the backlog in order.
  *env.Seconds += 31;
  // The clock has moved 31 seconds past the reopening, so the next flush is again let through as a
  // trial, this time to a working broker.
  broker.SetPublishStatus(200);
  Status last_post = co_await c.Publish(Bounded(), "t", MakeEvent("T", 8));
  EXPECT_TRUE(last_post);
  Status delivered = co_await broker.WaitForPublishes(Bounded(), 25);
  BRINMOR_CO_ASSERT(delivered.has_value());
  co_await Yield(20);
  auto final_request = broker.Publishes().back();
  EXPECT_EQ(IDs(final_request),
            (std::vector<std::string>{"id-1", "id-2", "id-3", "id-4", "id-5", "id-6", "id-7", "id-8"}));
  auto m = c.GetMetrics();
  // Each event counts once, on delivery, however many failed requests carried it. The six errors
  // are the five first deliveries and the failed trial.
  EXPECT_EQ(m.Published, 8);
  EXPECT_EQ(m.Buffered, 0);
  EXPECT_EQ(m.PublishErrors, 6);
  Status healthy = co_await c.Health(Bounded());
  EXPECT_TRUE(healthy) << healthy.error().Message();
  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);
  co_await broker.Stop();
}

// The threshold is 1, so the second event asks for a flush while the first delivery is still
// retrying. Requests 1 to 4 belong to that delivery and request 5 starts the next one.
BRINMOR_CO_TEST(Client, FailedEventsGoBackBeforeTheEventsBufferedMeanwhile) {
  Surroundings env;
  auto bench = StartFailingBench(co_await asio::this_coro::executor, env);
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  Status first = co_await c.Publish(Bounded(), "t", MakeEvent("T", 1));
  EXPECT_TRUE(first);
  // The first delivery is under way when the second event comes.
  Status trying = co_await broker.WaitForPublishes(Bounded(), 1);
  BRINMOR_CO_ASSERT(trying.has_value());
  Status second = co_await c.Publish(Bounded(), "t", MakeEvent("T", 2));
  EXPECT_TRUE(second);
  Status next = co_await broker.WaitForPublishes(Bounded(), 5);
  BRINMOR_CO_ASSERT(next.has_value());
  auto got = broker.Publishes();
  // The last try of the first delivery still holds only id-1: a group is fixed when its delivery
  // begins, and later events do not join its retries.
  EXPECT_EQ(IDs(got[3]), std::vector<std::string>{"id-1"});
  // id-1 stands before id-2 although it went back into the buffer after id-2 had entered it.
  // Appending it at the end would reverse the publish order.
  EXPECT_EQ(IDs(got[4]), (std::vector<std::string>{"id-1", "id-2"}));
  // The events are still undelivered, so the broker must accept them before Close, whose final
  // flush would otherwise report an error.
  broker.SetPublishStatus(200);
  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);
  co_await broker.Stop();
}

// Five events into three places: the fourth pushes out id-1 and the fifth id-2. Each Publish still
// reports success, so Dropped is the only sign of the loss checked here.
BRINMOR_CO_TEST(Client, AFullBufferEvictsTheOldestAndCountsThemDropped) {
  auto bench = StartBench(co_await asio::this_coro::executor, [](Config& cfg) { cfg.BufferSize = 3; });
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  for (int i = 1; i <= 5; ++i) {
    Status st = co_await c.Publish(Bounded(), "t", MakeEvent("T", i));
    EXPECT_TRUE(st);
  }
  auto m = c.GetMetrics();
  EXPECT_EQ(m.Dropped, 2);
  EXPECT_EQ(m.Buffered, 3);
  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);
  auto got = broker.Publishes();
  BRINMOR_CO_ASSERT(got.size() == 1);
  EXPECT_EQ(IDs(got[0]), (std::vector<std::string>{"id-3", "id-4", "id-5"}));
  co_await broker.Stop();
}

BRINMOR_CO_TEST(Client, CloseFlushesOnceAndLaterCallsAreRefused) {
  auto ex = co_await asio::this_coro::executor;
  auto bench = StartBench(ex);
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  Status st = co_await c.Publish(Bounded(), "t", MakeEvent("T", 1));
  EXPECT_TRUE(st);
  Status first = co_await c.Close(Bounded());
  EXPECT_TRUE(first);
  EXPECT_EQ(broker.Publishes().size(), 1u);
  // The second Close succeeds without sending anything, which the unchanged request count
  // confirms.
  Status second = co_await c.Close(Bounded());
  EXPECT_TRUE(second);
  EXPECT_EQ(broker.Publishes().size(), 1u);
  Status after = co_await c.Publish(Bounded(), "t", MakeEvent("T", 2));
  BRINMOR_CO_ASSERT(!after.has_value());
  EXPECT_EQ(after.error().Message(), "failed to publish: client is closed");
  std::vector<clients::eventbroker::Event> batch{MakeEvent("T", 3)};
  Status batch_after = co_await c.PublishBatch(Bounded(), "t", batch);
  BRINMOR_CO_ASSERT(!batch_after.has_value());
  EXPECT_EQ(batch_after.error().Message(), "failed to publish batch: client is closed");
  Status health = co_await c.Health(Bounded());
  BRINMOR_CO_ASSERT(!health.has_value());
  EXPECT_EQ(health.error().Message(), "client is closed");

  // A Close whose context has already ended returns its error and makes no final flush.
  auto other = NewClient(ex, QuietConfig(broker.URL()));
  BRINMOR_CO_ASSERT_OK(other);
  Status buffered = co_await (*other)->Publish(Bounded(), "t", MakeEvent("T", 4));
  EXPECT_TRUE(buffered);
  // The context is cancelled before Close sees it, so no request may be made on its behalf.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  Status cut = co_await (*other)->Close(ended);
  BRINMOR_CO_ASSERT(!cut.has_value());
  // The context's error comes back as it is, without the "failed to flush buffer during close"
  // prefix.
  EXPECT_EQ(cut.error().Message(), "context canceled");
  // Gives a flush that should not be there the chance to show up before the count is compared. The
  // event stays in the buffer and is still reported as buffered.
  co_await Yield(20);
  EXPECT_EQ(broker.Publishes().size(), 1u);
  EXPECT_EQ((*other)->GetMetrics().Buffered, 1);
  co_await broker.Stop();
}

BRINMOR_CO_TEST(Client, HealthAsksTheReadinessRouteWithThePasswordHiddenInErrors) {
  auto ex = co_await asio::this_coro::executor;
  auto bench = StartBench(ex, [](Config& cfg) {
    // Rebuilds the address with credentials in front of the host and a base path behind it, by
    // cutting off the scheme and putting it back.
    cfg.Broker.BrokerURL = "http://user:secret@" + cfg.Broker.BrokerURL.substr(std::string("http://").size()) + "/base/";
  });
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  std::string host = broker.URL().substr(std::string("http://").size());
  Status ready = co_await c.Health(Bounded());
  EXPECT_TRUE(ready) << ready.error().Message();
  auto seen = broker.Requests();
  BRINMOR_CO_ASSERT(seen.size() == 1);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Target, "/base/health/ready");
  EXPECT_EQ(seen[0].Header.Get("User-Agent"), "eventbroker-sdk/1.0");
  broker.SetReady(false);
  Status unready = co_await c.Health(Bounded());
  BRINMOR_CO_ASSERT(!unready.has_value());
  // The password is replaced by "xxxxx" while the user name, host and path stay readable, so the
  // message can be logged and still tells which broker failed.
  EXPECT_EQ(unready.error().Message(),
            "health check GET http://user:xxxxx@" + host + "/base/health/ready: 503 Service Unavailable");
  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);

  // Nothing listens: a transport failure.
  auto listener = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  // Port 0 lets the system pick a free port. Once the listener is closed, the address is well
  // formed but nobody accepts connections on it.
  std::string dead = "http://" + (*listener)->Address().Address;
  (void)(*listener)->Close();
  auto unreachable = NewClient(ex, QuietConfig(dead));
  BRINMOR_CO_ASSERT_OK(unreachable);
  Status down = co_await (*unreachable)->Health(Bounded());
  BRINMOR_CO_ASSERT(!down.has_value());
  EXPECT_TRUE(down.error().Message().starts_with("health check failed: ")) << down.error().Message();

  // The bracket of the IPv6 host is not closed. NewClient accepts the URL all the same, and the
  // error appears only when a request needs it.
  auto unparsable = NewClient(ex, QuietConfig("http://[::1"));
  BRINMOR_CO_ASSERT_OK(unparsable);
  Status bad = co_await (*unparsable)->Health(Bounded());
  BRINMOR_CO_ASSERT(!bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid broker URL: ")) << bad.error().Message();
  co_await broker.Stop();
}

// The first event takes the only place in the buffer and stays there to the end, so each later one
// must be sent directly. The breaker opens after two failed deliveries, of two tries each.
BRINMOR_CO_TEST(Client, BlockingModeSendsAtOnceWhenTheBufferIsFullAndRefusesWhileOpen) {
  Surroundings env;
  auto bench = StartBench(
      co_await asio::this_coro::executor,
      [](Config& cfg) {
        cfg.NonBlocking = false;
        cfg.BufferSize = 1;
        cfg.FailureThreshold = 2;
        cfg.Broker.RetryAttempts = 1;
      },
      env.Make());
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  Status first = co_await c.Publish(Bounded(), "t", MakeEvent("T", 1));
  EXPECT_TRUE(first);
  EXPECT_EQ(broker.Publishes().size(), 0u);
  Status second = co_await c.Publish(Bounded(), "t", MakeEvent("T", 2));
  EXPECT_TRUE(second);
  auto sent = broker.Publishes();
  BRINMOR_CO_ASSERT(sent.size() == 1);
  // The later event overtakes the earlier one, which is still in the buffer: with a full buffer,
  // blocking mode does not keep the publish order.
  EXPECT_EQ(IDs(sent[0]), std::vector<std::string>{"id-2"});

  broker.SetPublishStatus(500);
  // A direct send that fails reports to the caller, unlike a background flush, which puts the
  // events back and only logs.
  Status refused = co_await c.Publish(Bounded(), "t", MakeEvent("T", 3));
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), "all retry attempts failed, last error: publish POST " + broker.URL() +
                                           "/events/t: 500 Internal Server Error");
  // The second failed delivery in a row reaches the failure threshold of 2, so the next call meets
  // an open breaker.
  Status refused_again = co_await c.Publish(Bounded(), "t", MakeEvent("T", 4));
  EXPECT_FALSE(refused_again);
  Status open = co_await c.Publish(Bounded(), "t", MakeEvent("T", 5));
  BRINMOR_CO_ASSERT(!open.has_value());
  EXPECT_EQ(open.error().Message(), "failed to publish: circuit breaker is open");
  // The first event is still buffered and the broker still fails: Close says it is lost.
  Status closed = co_await c.Close(Bounded());
  BRINMOR_CO_ASSERT(!closed.has_value());
  EXPECT_TRUE(closed.error().Message().starts_with("failed to flush buffer during close: ")) << closed.error().Message();
  co_await broker.Stop();
}

// Batches go out directly, although the client is non-blocking and its buffer is empty. Five
// events in slices of two make requests of 2, 2 and 1.
BRINMOR_CO_TEST(Client, PublishBatchSendsSlicesOfTheBatchSizeInOrder) {
  auto bench = StartBench(co_await asio::this_coro::executor, [](Config& cfg) {
    cfg.MaxBatchSize = 2;
    // Without retries there is one request per slice, so the request count shows how many slices
    // were tried.
    cfg.Broker.RetryAttempts = 0;
  });
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  std::vector<clients::eventbroker::Event> events;
  for (int i = 0; i < 5; ++i) events.push_back(MakeEvent("T", i));
  Status st = co_await c.PublishBatch(Bounded(), "t", events);
  EXPECT_TRUE(st);
  auto got = broker.Publishes();
  BRINMOR_CO_ASSERT(got.size() == 3);
  EXPECT_EQ(IDs(got[0]), (std::vector<std::string>{"id-0", "id-1"}));
  EXPECT_EQ(IDs(got[1]), (std::vector<std::string>{"id-2", "id-3"}));
  EXPECT_EQ(IDs(got[2]), (std::vector<std::string>{"id-4"}));
  broker.SetPublishStatus(503);
  Status failed = co_await c.PublishBatch(Bounded(), "t", events);
  BRINMOR_CO_ASSERT(!failed.has_value());
  // Slices are numbered from 0 in the error.
  EXPECT_TRUE(failed.error().Message().starts_with("failed to publish batch 0: all retry attempts failed"))
      << failed.error().Message();
  // Three requests from the first call and one from the second: after the first slice fails, the
  // other two are not tried.
  EXPECT_EQ(broker.Publishes().size(), 4u);
  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);
  co_await broker.Stop();
}

// What Close could not deliver is gone with the client: its caller hears of it.
BRINMOR_CO_TEST(Client, CloseReportsEventsItCouldNotDeliver) {
  Surroundings env;
  auto bench =
      StartBench(co_await asio::this_coro::executor, [](Config& cfg) { cfg.Broker.RetryAttempts = 0; }, env.Make());
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  Status buffered = co_await c.Publish(Bounded(), "t", MakeEvent("T", 1));
  EXPECT_TRUE(buffered);
  broker.SetPublishStatus(500);
  Status closed = co_await c.Close(Bounded());
  BRINMOR_CO_ASSERT(!closed.has_value());
  EXPECT_TRUE(closed.error().Message().starts_with("failed to flush buffer during close: ")) << closed.error().Message();
  // With no retries, the final flush makes a single attempt and then gives up instead of looping
  // over the events it put back.
  EXPECT_EQ(broker.Publishes().size(), 1u);
  co_await broker.Stop();
}

// A set, for cases where the order across requests does not matter; it also hides duplicates, so a
// test that must rule those out has to count the events as well.
std::set<std::string> AllIDs(const std::vector<BrokerRequest>& requests) {
  std::set<std::string> out;
  for (const auto& r : requests)
    for (const auto& e : r.Events) out.insert(e.ID);
  return out;
}

// Three events go through the channel in each case. With one place in the buffer, id-1 is kept,
// and id-2 and id-3 are sent, making two requests; if the broker fails, the send of id-2 ends the
// loop after one.
BRINMOR_CO_TEST(Client, PublishChanBuffersWhatFitsAndSendsTheRestAtOnce) {
  struct Case {
    const char* Name;
    int64_t BufferSize;
    int BrokerStatus;       // of every publish
    const char* WantError;  // the start of PublishChan's error; empty: success once the channel closes
    size_t WantSentAtOnce;  // requests made before Close
  } cases[] = {
      {"room for every event", 10, 200, "", 0},
      {"a full buffer sends each further event at once", 1, 200, "", 2},
      {"a failed send ends the loop", 1, 500, "failed to publish event from channel: all retry attempts failed", 1},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Surroundings env;
    auto bench = StartBench(
        ex,
        [&](Config& cfg) {
          // The client is non-blocking here, yet a full buffer makes PublishChan send directly,
          // where Publish would evict the oldest event.
          cfg.BufferSize = c.BufferSize;
          cfg.Broker.RetryAttempts = 0;
        },
        env.Make());
    BRINMOR_CO_ASSERT_OK(bench);
    EventBroker& broker = *(*bench)->Broker;
    Client& client = *(*bench)->Publisher;
    broker.SetPublishStatus(c.BrokerStatus);
    // Room for all three, so each TrySend succeeds with nobody receiving yet. The channel is
    // closed before it is read: the events in it are still handed out, and only then does the loop
    // end with success.
    auto events = common::pubsub::Chan<clients::eventbroker::Event>::Make(3);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(events.TrySend(MakeEvent("T", i)));
    events.Close();
    Status st = co_await client.PublishChan(Bounded(), "t", events);
    if (std::string(c.WantError).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      BRINMOR_CO_ASSERT(!st.has_value());
      EXPECT_TRUE(st.error().Message().starts_with(c.WantError)) << st.error().Message();
    }
    // Checked before Close, whose final flush adds a request for the buffered events.
    EXPECT_EQ(broker.Publishes().size(), c.WantSentAtOnce);
    Status closed = co_await client.Close(Bounded());
    // With the failing broker, Close cannot deliver id-1, so its result and the full set of IDs
    // are checked only for the working one.
    if (c.BrokerStatus == 200) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(AllIDs(broker.Publishes()), (std::set<std::string>{"id-1", "id-2", "id-3"}));
    }
    co_await broker.Stop();
  }
}

BRINMOR_CO_TEST(Client, PublishChanEndsWithItsContextAndIsRefusedWhenClosed) {
  auto bench = StartBench(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(bench);
  EventBroker& broker = *(*bench)->Broker;
  Client& c = *(*bench)->Publisher;
  // A channel nobody closes: the context ends the loop.
  auto open = common::pubsub::Chan<clients::eventbroker::Event>::Make(1);
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // The channel is empty and open, so the ended context is the only thing that can bring this call
  // back.
  Status waited = co_await c.PublishChan(ended, "t", open);
  BRINMOR_CO_ASSERT(!waited.has_value());
  EXPECT_EQ(waited.error().Message(), "context canceled");

  Status closed = co_await c.Close(Bounded());
  EXPECT_TRUE(closed);
  // The refusal must come before the first receive, as nothing will ever arrive on this channel.
  Status refused = co_await c.PublishChan(Bounded(), "t", open);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), "failed to publish from channel: client is closed");
  co_await broker.Stop();
}

TEST(Client, NewClientRefusesBadSettings) {
  // Not run at all: the settings are checked inside NewClient itself, before any task has to make
  // progress.
  asio::io_context ioc;
  struct Case {
    const char* Name;
    void (*change)(Config&);
    const char* WantPrefix;
  } cases[] = {
      {"empty URL", [](Config& c) { c.Broker.BrokerURL.clear(); }, "invalid config: broker URL cannot be empty"},
      {"zero time-out", [](Config& c) { c.Broker.Timeout = Duration(); }, "invalid config: timeout must be positive"},
      {"non-blocking without a buffer", [](Config& c) { c.BufferSize = 0; },
       "invalid config: non_blocking needs a buffer_size above zero"},
      {"unreadable CA file", [](Config& c) { c.Broker.CAFile = "/nonexistent/ca.pem"; },
       "failed to create HTTP client: failed to read CA certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from valid settings and spoils one of them, so the error can only come from
    // that change.
    Config cfg = QuietConfig("http://127.0.0.1:1");
    c.change(cfg);
    auto client = NewClient(ioc.get_executor(), cfg);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Message().starts_with(c.WantPrefix)) << client.error().Message();
  }
  // An empty buffer is refused only in non-blocking mode. A blocking client can work without one,
  // by sending each event directly.
  Config blocking = QuietConfig("http://127.0.0.1:1");
  blocking.NonBlocking = false;
  blocking.BufferSize = 0;
  EXPECT_TRUE(NewClient(ioc.get_executor(), blocking));
}

// A query stays behind the extended path, an escape already in the broker's path is neither
// decoded nor escaped again, and an empty topic leaves no trailing slash.
TEST(PublishURL, EscapesTheTopicAsOneSegment) {
  struct Case {
    const char* Broker;
    const char* Topic;
    const char* Want;
  } cases[] = {
      {"http://b:1", "t", "http://b:1/events/t"},
      {"http://b:1/", "t", "http://b:1/events/t"},
      {"http://b:1/base/", "a/b", "http://b:1/base/events/a%2Fb"},
      {"http://b:1/base", "", "http://b:1/base/events"},
      {"http://b:1/x?k=v", "t", "http://b:1/x/events/t?k=v"},
      {"http://b:1/a%2Fb/", "t", "http://b:1/a%2Fb/events/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Broker);
    auto got = PublishURL(c.Broker, c.Topic);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
  }
  EXPECT_FALSE(PublishURL("http://[::1", "t"));
}

// Takes plain pointers, so the client and the promise must outlive the coroutine. Setting the
// promise hands the result to the thread waiting on its future.
asio::awaitable<void> CloseInto(Client* client, std::promise<Status>* out) {
  Status st = co_await client->Close(Bounded());
  out->set_value(st);
}

// Many threads publish while the flush task runs on its own thread: every event arrives once.
TEST(Client, ConcurrentPublishersLoseNothing) {
  constexpr int kThreads = 4, kPerThread = 200;
  asio::io_context client_ioc;
  // Keeps run() from returning while the loop has nothing to do, as may be the case before the
  // broker and the client are started.
  auto work = asio::make_work_guard(client_ioc);
  std::thread client_thread([&] { client_ioc.run(); });
  TaskGroup tasks(client_ioc.get_executor());
  auto broker = EventBroker::Start(tasks);
  ASSERT_TRUE(broker);
  Config cfg = QuietConfig((*broker)->URL());
  cfg.FlushInterval = 5 * Millisecond;
  cfg.FlushThreshold = 50;
  // Room for all 800 events, so none can be evicted even if no flush happened before the last
  // Publish; a drop would therefore be a real loss.
  cfg.BufferSize = kThreads * kPerThread;
  auto client = NewClient(client_ioc.get_executor(), cfg);
  ASSERT_TRUE(client);
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Two threads share each topic, so they compete within a group as well. The IDs do not
        // overlap: thread 2 with i = 4 makes id-404.
        Status st = RunCoroutine((*client)->Publish(Background(), t % 2 ? "odd" : "even",
                                                    MakeEvent("T", t * kPerThread + i)));
        EXPECT_TRUE(st);
      }
    });
  }
  // All publishers must be done before Close, after which Publish is refused.
  for (auto& p : publishers) p.join();
  // Closed on the client's thread, which outlives every completion; a short-lived event loop of
  // this thread could be gone while the client's thread still hands it a completion.
  std::promise<Status> closed_promise;
  asio::co_spawn(client_ioc, CloseInto((*client).get(), &closed_promise), asio::detached);
  auto closed_future = closed_promise.get_future();
  // The wait is bounded, so a Close that hangs is reported as a failure.
  ASSERT_EQ(closed_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Status closed = closed_future.get();
  EXPECT_TRUE(closed);
  std::set<std::string> ids;
  size_t total = 0;
  for (const auto& r : (*broker)->Publishes()) {
    EXPECT_EQ(r.DecodeError, "");
    for (const auto& e : r.Events) ids.insert(e.ID);
    total += r.Events.size();
  }
  // The total counts repeated deliveries and the set does not: both being 800 means that nothing
  // was lost and nothing arrived twice.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
  auto m = (*client)->GetMetrics();
  EXPECT_EQ(m.Published, kThreads * kPerThread);
  EXPECT_EQ(m.Buffered, 0);
  EXPECT_EQ(m.Dropped, 0);
  std::promise<void> released;
  // The client and the broker's tasks are let go on the loop's own thread, so this does not race
  // with handlers running there. The wait below makes sure it has happened before the loop is
  // stopped, since a stopped loop would leave the handler unrun.
  asio::post(client_ioc, [&] {
    client->reset();
    tasks.Cancel();
    released.set_value();
  });
  released.get_future().wait();
  work.reset();
  client_ioc.stop();
  // The loop's thread uses client_ioc by reference, so it has to end before the locals are
  // destroyed.
  client_thread.join();
}

}  // namespace
}  // namespace brinmor::clients::eventbroker::publisher
