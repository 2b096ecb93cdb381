/*
 * Runs the publisher service against a fake event broker through one whole life: start, health,
 * stop. The test keeps its own handle on the publisher, so it can post events directly and see
 * what the service's stop did to it. The order matters, since the events must be posted before the
 * stop and the broker must outlive it to receive them.
 */
#include "server/broker_publisher_service.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "test/fakes/event_broker.h"
#include "platform/base/testing/run.h"

namespace brinmor::server {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
using test::fakes::EventBroker;

using ::brinmor::testing::Bounded;
// A small payload that differs from event to event.
nlohmann::ordered_json Numbered(int n) { return nlohmann::ordered_json{{"n", n}}; }

BRINMOR_CO_TEST(BrokerPublisherService, StartsAtOnceReportsTheBrokersReadinessAndFlushesAtTheStop) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto broker = EventBroker::Start(tasks);
  BRINMOR_CO_ASSERT_OK(broker);
  auto created = server::events::NewEventBrokerPublisher(ex, (*broker)->URL(), "", "", "",
                                                         std::make_shared<platform::http::Client>());
  BRINMOR_CO_ASSERT_OK(created);
  std::shared_ptr<server::events::EventBrokerPublisher> publisher = std::move(*created);

  common::service::ServicePtr service = NewBrokerPublisherService(publisher);
  EXPECT_EQ(service->Name(), "broker-publisher");
  Status started = co_await service->Start(Bounded());
  EXPECT_TRUE(started);
  Status healthy = co_await service->Health(Bounded());
  EXPECT_TRUE(healthy);
  (*broker)->SetReady(false);
  // The broker was switched to not ready just above, so the same call that succeeded before must
  // now fail and carry the broker's answer.
  Status unhealthy = co_await service->Health(Bounded());
  // The error may be read only when there is one, so the test ends here if the check passed
  // unexpectedly.
  BRINMOR_CO_ASSERT(!unhealthy.has_value());
  EXPECT_EQ(unhealthy.error().Message(),
            "health check GET " + (*broker)->URL() + "/health/ready: 503 Service Unavailable");

  for (int i = 0; i < 2; ++i) {
    Status st = co_await publisher->PostSimpleEvent(Bounded(), "TunnelConnected", Numbered(i));
    EXPECT_TRUE(st);
  }
  Status stopped = co_await service->Stop(Bounded());
  EXPECT_TRUE(stopped);
  // What was buffered went out at the stop, and the publisher takes nothing more.
  size_t delivered = 0;
  // Events are summed over all requests, because the test does not care how they were grouped into
  // batches.
  for (const auto& r : (*broker)->Publishes()) delivered += r.Events.size();
  EXPECT_EQ(delivered, 2u);
  // The service closed the very publisher held here, so a later post must be refused rather than
  // buffered.
  Status late = co_await publisher->PostSimpleEvent(Bounded(), "TunnelDisconnected", nullptr);
  BRINMOR_CO_ASSERT(!late.has_value());
  EXPECT_EQ(late.error().Message(), "failed to publish: client is closed");
  // The broker stops last, after the publisher has delivered to it.
  co_await (*broker)->Stop();
}

}  // namespace
}  // namespace brinmor::server
