#include "agent/tunnels/events.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/pubsub/pubsub.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::agent::tunnels {
namespace BRINMOR_UNITY_ID {

// A flush waits for the queued events; it must not wait for ones no task will ever publish.
BRINMOR_CO_TEST(EventQueueTest, FlushEndsWhenThePublisherEndsWithEventsLeft) {
  struct Case {
    const char* Name;
    bool Cancelled;     // the publishing task's context has ended before it runs
    size_t WantSeen;    // events a subscriber receives
  } cases[] = {
      {"published", false, 3},
      {"the publisher's context has ended", true, 0},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto hub = std::make_shared<common::pubsub::PubSub>(ex);
    auto seen = std::make_shared<size_t>(0);
    hub->SubscribeAllFunc([seen](const common::pubsub::Event&) { ++*seen; });
    auto queue = std::make_shared<EventQueue>();
    bool start = false;
    for (int i = 0; i < 3; ++i) start = queue->Push(StateEvent{.ID = "t" + std::to_string(i)}) || start;
    EXPECT_TRUE(start);
    auto [ctx, cancel] = WithCancel(Background());
    if (c.Cancelled) cancel();
    TaskGroup tasks(ex);
    tasks.Spawn(PublishQueued(queue, hub, ctx));

    auto [bound, release] = WithTimeout(Background(), 5 * Second);
    Status flushed = co_await queue->Unpublished.Wait(bound);
    release();
    EXPECT_TRUE(flushed.has_value()) << flushed.error().Message();
    EXPECT_EQ(*seen, c.WantSeen);
    // The task has ended: the next event starts another one.
    bool ended = co_await tasks.Stop(5 * Second);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(queue->Push(StateEvent{.ID = "later"}));
    cancel();
  }
}

}  // namespace
}  // namespace brinmor::agent::tunnels
