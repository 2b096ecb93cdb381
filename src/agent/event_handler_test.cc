/*
 * Tests the event handler by the log lines it writes to a capturing writer. The first test calls
 * the handler directly, without a listener, to pin down which states are logged and at what level.
 * The second runs real listener tasks on the test's executor and feeds them through channels that
 * the test keeps, yielding after each step so that the tasks can catch up before the log is read.
 */
#include "agent/event_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAreArray;
using brinmor::testing::RunCoroutine;
using platform::log::testing::CaptureWriter;
using tunnel::model::State;

// "level id state" of each "tunnel state changed" line.
std::vector<std::string> StateLines(const CaptureWriter& writer) {
  std::vector<std::string> out;
  for (auto& r : writer.TextRecords()) {
    // The listener's own trace messages land in the same writer and are passed over here.
    if (r["message"] != "tunnel state changed") continue;
    out.push_back(r["level"] + " " + r["id"] + " " + r["state"]);
  }
  return out;
}

int Count(const CaptureWriter& writer, const std::string& message) {
  int n = 0;
  for (auto& r : writer.TextRecords())
    if (r["message"] == message) ++n;
  return n;
}

// The order of events matters in each case. Connected, failed, connected gives three lines,
// because only the last state is compared, whereas a connected event for t2 between two for t1
// does not make t1's repeat count as new.
TEST(EventHandler, LogsEachStateChangeOnceAtItsLevel) {
  struct Event {
    const char* Id;
    tunnel::model::State State;
  };
  struct Case {
    const char* Name;
    std::vector<Event> Events;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"a repeated state is logged once",
       {{"t1", State::kConnected}, {"t1", State::kConnected}},
       {"info t1 connected"}},
      {"closed forgets the tunnel, so closed twice is logged twice",
       {{"t1", State::kClosed}, {"t1", State::kClosed}},
       {"trace t1 closed", "trace t1 closed"}},
      {"levels: connected info, failed warn, the rest trace",
       {{"t1", State::kRegistered},
        {"t1", State::kConnecting},
        {"t1", State::kConnected},
        {"t1", State::kClosing},
        {"t1", State::kFailed}},
       {"trace t1 registered", "trace t1 connecting", "info t1 connected", "trace t1 closing", "warn t1 failed"}},
      {"tunnels are told apart",
       {{"t1", State::kConnected}, {"t2", State::kConnected}, {"t1", State::kConnected}},
       {"info t1 connected", "info t2 connected"}},
      {"a state comes back after another one",
       {{"t1", State::kConnected}, {"t1", State::kFailed}, {"t1", State::kConnected}},
       {"info t1 connected", "warn t1 failed", "info t1 connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto writer = std::make_shared<CaptureWriter>();
    // A new handler for each case starts with no remembered states; a shared one would swallow the
    // first connected event of a later case.
    EventHandler handler{platform::log::Logger(writer)};
    for (const auto& e : c.Events) handler.HandleTunnelEvent(e.Id, e.State);
    EXPECT_THAT(StateLines(*writer), ElementsAreArray(c.Want));
  }
}

// Each round posts the test coroutine behind the work already queued on its executor, which gives
// the listener task a turn. Without this a check could run before the listener has read its event.
asio::awaitable<void> Yield(int n) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

BRINMOR_CO_TEST(EventHandler, ListensToOneSourceAtATimeUntilStoppedOrClosed) {
  auto writer = std::make_shared<CaptureWriter>();
  EventHandler handler{platform::log::Logger(writer)};
  std::vector<common::pubsub::Chan<agent::tunnels::StateEvent>> handed;
  // A copy of each channel stays in handed, so the test can send to a listener's queue, even after
  // that listener was replaced.
  TunnelEventSource source = [&handed](Context) {
    handed.push_back(common::pubsub::Chan<agent::tunnels::StateEvent>::Make(4));
    return handed.back();
  };
  co_await handler.StartListening(Background(), source);
  BRINMOR_CO_ASSERT(handed.size() == 1u);
  agent::tunnels::StateEvent connected;
  connected.ID = "t1";
  connected.TunnelState = State::kConnected;
  BRINMOR_CO_ASSERT(handed[0].TrySend(connected));
  co_await Yield(4);
  EXPECT_THAT(StateLines(*writer), ElementsAreArray({"info t1 connected"}));

  // A second listener replaces the first; the first one's events are no longer read.
  co_await handler.StartListening(Background(), source);
  BRINMOR_CO_ASSERT(handed.size() == 2u);
  // Lets the cancelled listener finish before an event is put in its old queue.
  co_await Yield(4);
  agent::tunnels::StateEvent failed = connected;
  failed.TunnelState = State::kFailed;
  EXPECT_TRUE(handed[0].TrySend(failed));
  co_await Yield(4);
  // Failed differs from the last logged state, so it would have added a second line had the old
  // listener read it.
  EXPECT_EQ(StateLines(*writer).size(), 1u) << "the replaced listener still reads";
  BRINMOR_CO_ASSERT(handed[1].TrySend(failed));
  co_await Yield(4);
  EXPECT_EQ(StateLines(*writer).size(), 2u);

  // The source closing its queue ends the listener.
  handed[1].Close();
  co_await Yield(4);
  EXPECT_EQ(Count(*writer, "tunnel event channel closed, stopping tunnel event listener"), 1);

  // Stop ends a running listener; calling it again is harmless.
  co_await handler.StartListening(Background(), source);
  // The new listener must be waiting on its channel before it is stopped.
  co_await Yield(2);
  handler.Stop();
  handler.Stop();
  co_await Yield(4);
  // The second listener is not among them: it ended through its closed channel and logged the
  // other message.
  EXPECT_EQ(Count(*writer, "context done, stopping tunnel event listener"), 2)
      << "the replaced listener and the stopped one";
}

}  // namespace
}  // namespace brinmor::agent
