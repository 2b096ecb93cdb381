/*
 * Drives the event-broker publisher against a fake broker over HTTP and checks topic routing, the
 * fields of the delivered events, the health check and the metrics. One coroutine is shared by two
 * tests that differ only in the names passed in and expected. Another test wraps the same
 * publisher in the metrics layer and the fan-out layer, so a post passes through both before it
 * reaches the client. Delivery is buffered, so the tests post, close the publisher, and only then
 * read what the broker received.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/prometheus/text.h"
#include "server/events/event_publisher.h"
#include "test/fakes/event_broker.h"

namespace brinmor::server::events {
namespace BRINMOR_UNITY_ID {

namespace prometheus = platform::prometheus;
using brinmor::testing::RunCoroutine;
using test::fakes::BrokerRequest;
using test::fakes::EventBroker;

using ::brinmor::testing::Bounded;

// The type is repeated inside the body, so a body delivered under another event's type fails the
// comparison. The null Tags member has to arrive as null, not be left out.
nlohmann::ordered_json Payload(const std::string& type) {
  return nlohmann::ordered_json{{"Type", type}, {"Tags", nullptr}};
}
nlohmann::ordered_json Numbered(int n) { return nlohmann::ordered_json{{"n", n}}; }

// Serves both as the names handed to the publisher and as the names expected on the delivered
// events.
struct Names {
  std::string source, lifecycle, updates;
};

// The names are taken by value because a coroutine copies such parameters into its frame;
// references to the callers' temporaries could dangle after a suspension.
asio::awaitable<void> PostsEachTypeToItsTopic(Names configured, Names want) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto broker = EventBroker::Start(tasks);
  // The plain gtest ASSERT macros expand to a return statement, which a coroutine may not contain,
  // hence the CO variant.
  BRINMOR_CO_ASSERT_OK(broker);
  auto publisher = NewEventBrokerPublisher(ex, (*broker)->URL(), configured.source, configured.lifecycle,
                                           configured.updates, std::make_shared<platform::http::Client>());
  BRINMOR_CO_ASSERT_OK(publisher);
  struct Post {
    std::string Type;
    std::string Topic;
  };
  std::vector<Post> posts;
  posts.push_back({"TunnelConnected", want.lifecycle});
  posts.push_back({"TunnelDisconnected", want.lifecycle});
  posts.push_back({"EndpointRegistered", want.lifecycle});
  posts.push_back({"EndpointDeregistered", want.lifecycle});
  posts.push_back({"TunnelUpdates", want.updates});
  // A type with no topic of its own goes to the lifecycle topic.
  posts.push_back({"SomethingElse", want.lifecycle});
  // Taken before the first post and matched by a second reading after Close, so that event times
  // must fall within the two.
  auto before = std::chrono::system_clock::now();
  for (const auto& p : posts) {
    Status st = co_await (*publisher)->PostSimpleEvent(Bounded(), p.Type, Payload(p.Type));
    EXPECT_TRUE(st);
  }
  // Close must come before the broker's record is read, as posted events may still be waiting in
  // the client's buffer.
  Status closed = co_await (*publisher)->Close(Bounded());
  EXPECT_TRUE(closed);
  auto after = std::chrono::system_clock::now();

  std::map<std::string, std::pair<std::string, platform::cloudevents::Event>> seen;  // type: target, event
  // A request may carry several events, so they are flattened into one entry per type. This relies
  // on the posted types being distinct: a repeated type would overwrite the earlier entry.
  for (const BrokerRequest& r : (*broker)->Publishes()) {
    EXPECT_EQ(r.DecodeError, "");
    for (const auto& e : r.Events) seen[e.Type] = {r.Target, e};
  }
  EXPECT_EQ(seen.size(), posts.size());
  std::set<std::string> ids;
  for (const auto& p : posts) {
    SCOPED_TRACE(p.Type);
    auto it = seen.find(p.Type);
    // Reports the missing type and moves on, so the end iterator is not dereferenced and the
    // remaining types are still checked.
    if (it == seen.end()) {
      ADD_FAILURE() << "not delivered";
      continue;
    }
    const std::string& target = it->second.first;
    const platform::cloudevents::Event& e = it->second.second;
    EXPECT_EQ(target, "/events/" + p.Topic);
    EXPECT_EQ(e.Source, want.source);
    EXPECT_EQ(e.ID.size(), 36u);
    ids.insert(e.ID);
    EXPECT_TRUE(e.Subject.empty());
    EXPECT_TRUE(e.Extensions.empty());
    // The time is optional, so its presence is tested before it is dereferenced.
    EXPECT_TRUE(e.Time && *e.Time >= before && *e.Time <= after);
    EXPECT_EQ(e.DataContentType, "application/json");
    // Missing data is read as JSON null, which never equals the expected object, so the check
    // fails without touching an empty optional.
    EXPECT_EQ(nlohmann::ordered_json::parse(e.Data.value_or("null")),
              Payload(p.Type));
  }
  // Six posts must leave six entries in the set; a reused ID would make it smaller.
  EXPECT_EQ(ids.size(), posts.size());
  co_await (*broker)->Stop();
}

TEST(EventBrokerPublisher, EmptySourceAndTopicsTakeTheirDefaults) {
  // The empty braces leave the source and both topics empty, so TunnelUpdates is expected at
  // /events/brinmor.tunnel.updates and the other five types at /events/brinmor.tunnel.lifecycle.
  RunCoroutine(PostsEachTypeToItsTopic({}, {"brinmor", "brinmor.tunnel.lifecycle", "brinmor.tunnel.updates"}));
}

TEST(EventBrokerPublisher, ConfiguredSourceAndTopicsAreUsed) {
  RunCoroutine(PostsEachTypeToItsTopic({"edge-1", "life", "upd"}, {"edge-1", "life", "upd"}));
}

std::vector<std::string> ExpositionLines();

// The counts follow from the test below: two posts are delivered and a third comes after Close.
// The late one raises the wrapper's failed count to 1 but leaves the client's own publish error
// and dropped counters at 0.
std::vector<std::string> ExpositionLines() {
  return {
      "# HELP brinmor_event_broker_buffered Events waiting in the eventbroker client's buffer.",
      "# TYPE brinmor_event_broker_buffered gauge",
      "brinmor_event_broker_buffered 0",
      "# HELP brinmor_event_broker_published_total Events the eventbroker client has delivered.",
      "# TYPE brinmor_event_broker_published_total counter",
      "brinmor_event_broker_published_total 2",
      "# HELP brinmor_event_broker_publish_errors_total Publish attempts the eventbroker client failed.",
      "# TYPE brinmor_event_broker_publish_errors_total counter",
      "brinmor_event_broker_publish_errors_total 0",
      "# HELP brinmor_event_broker_dropped_total Events the eventbroker client gave up on: evicted from a full "
      "buffer, or unable to be put back after a failed flush.",
      "# TYPE brinmor_event_broker_dropped_total counter",
      "brinmor_event_broker_dropped_total 0",
      "brinmor_event_publish_total{result=\"published\",sink=\"event-broker\"} 2",
      "brinmor_event_publish_total{result=\"failed\",sink=\"event-broker\"} 1",
  };
}

BRINMOR_CO_TEST(EventBrokerPublisher, AfterCloseEveryPostFailsAndIsCountedFailed) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto broker = EventBroker::Start(tasks);
  BRINMOR_CO_ASSERT_OK(broker);
  auto created = NewEventBrokerPublisher(ex, (*broker)->URL(), "", "", "", std::make_shared<platform::http::Client>());
  BRINMOR_CO_ASSERT_OK(created);
  // Held as shared because the metrics wrapper needs it as its inner publisher while the test
  // still calls Health and Close on it directly.
  std::shared_ptr<EventBrokerPublisher> broker_publisher = std::move(*created);
  prometheus::Registry registry;
  // The client's own collectors join the registry that the wrapper's counter uses, so a single
  // scrape shows both.
  for (const auto& c : broker_publisher->Collectors()) EXPECT_TRUE(registry.Register(c));
  auto metrics = NewEventMetrics(registry);
  BRINMOR_CO_ASSERT_OK(metrics);
  std::shared_ptr<EventPublisher> instrumented = metrics->Instrument("event-broker", broker_publisher);
  auto multi = NewMultiEventPublisher({instrumented});

  Status healthy = co_await broker_publisher->Health(Bounded());
  EXPECT_TRUE(healthy);
  (*broker)->SetReady(false);
  // Readiness changes only the health answer here: the two posts below are still accepted and
  // delivered while the broker reports itself not ready.
  Status unhealthy = co_await broker_publisher->Health(Bounded());
  BRINMOR_CO_ASSERT(!unhealthy.has_value());
  EXPECT_EQ(unhealthy.error().Message(),
            "health check GET " + (*broker)->URL() + "/health/ready: 503 Service Unavailable");

  for (int i = 0; i < 2; ++i) {
    Status st = co_await multi->PostSimpleEvent(Bounded(), "TunnelConnected", Numbered(i));
    EXPECT_TRUE(st);
  }
  Status closed = co_await broker_publisher->Close(Bounded());
  EXPECT_TRUE(closed);
  // Both events were buffered and left in a single request, although the published counter goes up
  // by two.
  EXPECT_EQ((*broker)->Publishes().size(), 1u);

  Status late = co_await multi->PostSimpleEvent(Bounded(), "TunnelDisconnected", nullptr);
  BRINMOR_CO_ASSERT(!late.has_value());
  // The fan-out layer adds the publisher's index; the rest comes from the closed client.
  EXPECT_EQ(late.error().Message(), "publisher[0]: failed to publish: client is closed");

  auto text = prometheus::GatherText(registry);
  BRINMOR_CO_ASSERT_OK(text);
  std::vector<std::string> lines = ExpositionLines();
  for (const std::string& line : lines) {
    // The newline is part of the search so that a value has to end there: a sample of 20 would not
    // pass for 2.
    EXPECT_NE(text->find(line + "\n"), std::string::npos) << line << "\n" << *text;
  }
  co_await (*broker)->Stop();
}

// The io_context is never run and the HTTP client is null, so the refusal has to come directly
// from the creating call, before any I/O.
TEST(EventBrokerPublisher, AnEmptyURLIsRefused) {
  asio::io_context ioc;
  auto publisher = NewEventBrokerPublisher(ioc.get_executor(), "", "", "", "", nullptr);
  ASSERT_FALSE(publisher);
  EXPECT_EQ(publisher.error().Message(), "failed to create eventbroker publisher: invalid config: broker URL cannot be empty");
}

}  // namespace
}  // namespace brinmor::server::events
