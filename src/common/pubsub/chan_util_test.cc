/*
 * Runs Merge, CastChan, FilterChan, ApplyChanWithMetrics and ApplyChan on small inputs and checks
 * the values, capacity and closing of their outputs. Each test owns a TaskGroup on its own
 * executor and hands it to the helpers for their tasks; values go in through the input channels
 * and are read back with Drain. An input has to be closed before its output is drained to the end,
 * because Drain returns only on an error. Waiting on the group checks that closed inputs let the
 * tasks finish.
 */
#include "common/pubsub/chan_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::common::pubsub {
namespace BRINMOR_UNITY_ID {

using testing::RunCoroutine;
using ::testing::ElementsAre;

using ::brinmor::testing::Bounded;

// Every value until the channel closes; the closing error must be ErrChanClosed.
template <class T>
asio::awaitable<std::vector<T>> Drain(Chan<T> ch) {
  // A receive that runs out of its bound ends the loop too, but with another error, so an output
  // left open fails the expectation instead of hanging the test.
  std::vector<T> out;
  for (;;) {
    Result<T> value = co_await ch.Receive(Bounded());
    if (!value) {
      EXPECT_TRUE(value.Err().Is(ErrChanClosed)) << value.Err().Message();
      co_return out;
    }
    out.push_back(std::move(*value));
  }
}

BRINMOR_CO_TEST(ChanUtilTest, Merge) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  {
    SCOPED_TRACE("one closed and one open input");
    Chan<int> closed = Chan<int>::Make(1);
    closed.Close();
    Chan<int> open = Chan<int>::Make(0);
    // Capacities add up, with 0 raised to 1: 1 for the closed input plus 1 for the unbuffered one
    // makes 2.
    Chan<int> merged = Merge<int>(tasks, {closed, open});
    EXPECT_EQ(merged.Capacity(), 2u) << "an unbuffered input counts 1";
    Status sent = co_await open.Send(Bounded(), 5);
    EXPECT_TRUE(sent.has_value());
    Result<int> got = co_await merged.Receive(Bounded());
    EXPECT_EQ(got.value_or(-1), 5) << "the merge stays open while an input is open";
    open.Close();
    std::vector<int> rest = co_await Drain(merged);
    EXPECT_TRUE(rest.empty());
  }
  {
    SCOPED_TRACE("no inputs");
    Chan<int> merged = Merge<int>(tasks, {});
    std::vector<int> rest = co_await Drain(merged);
    EXPECT_TRUE(rest.empty());
  }
  {
    SCOPED_TRACE("values of every input, each in its order; empty events skipped");
    Chan<Event> a = Chan<Event>::Make(3);
    Chan<Event> b = Chan<Event>::Make(2);
    a.TrySend(Event(1));
    a.TrySend(Event());
    a.TrySend(Event(2));
    b.TrySend(Event(10));
    b.TrySend(Event(20));
    a.Close();
    b.Close();
    Chan<Event> merged = Merge<Event>(tasks, {a, b});
    EXPECT_EQ(merged.Capacity(), 5u);
    std::vector<Event> events = co_await Drain(merged);
    std::vector<int> from_a, from_b;
    // Nothing fixes how the two inputs interleave, so the values are split by origin (below 10
    // came from a) and order is checked within each. The dereference relies on the empty event
    // having been skipped.
    for (const Event& e : events) (*e.As<int>() < 10 ? from_a : from_b).push_back(*e.As<int>());
    EXPECT_THAT(from_a, ElementsAre(1, 2));
    EXPECT_THAT(from_b, ElementsAre(10, 20));
  }
  bool ended = co_await tasks.Wait(5 * Second);
  EXPECT_TRUE(ended);
}

BRINMOR_CO_TEST(ChanUtilTest, CastAndFilter) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  {
    SCOPED_TRACE("CastChan keeps exactly one type");
    Chan<Event> in = Chan<Event>::Make(6);
    in.TrySend(Event(1));
    in.TrySend(Event(std::string("one")));
    in.TrySend(Event(2L));  // a long is not an int
    in.TrySend(Event());
    in.TrySend(Event(3));
    in.Close();
    Chan<int> ints = CastChan<int>(tasks, in);
    // The output takes over the input's capacity, 6, though only two of the five events get
    // through.
    EXPECT_EQ(ints.Capacity(), 6u);
    std::vector<int> got = co_await Drain(ints);
    EXPECT_THAT(got, ElementsAre(1, 3));
  }
  {
    SCOPED_TRACE("FilterChan applies its predicate to the values of its type");
    Chan<Event> in = Chan<Event>::Make(5);
    for (int i = 1; i <= 4; ++i) in.TrySend(Event(i));
    // Would read as an even number, but it is a string and must be left out by its type.
    in.TrySend(Event(std::string("6")));
    in.Close();
    Chan<int> even = FilterChan<int>(tasks, in, [](const int& v) { return v % 2 == 0; });
    std::vector<int> got = co_await Drain(even);
    EXPECT_THAT(got, ElementsAre(2, 4));
  }
  {
    SCOPED_TRACE("an input that is already closed closes the output at once");
    Chan<Event> in = Chan<Event>::Make(1);
    in.Close();
    // The predicate accepts everything, so an empty result can come only from the closed input.
    Chan<int> out = FilterChan<int>(tasks, in, [](const int&) { return true; });
    std::vector<int> got = co_await Drain(out);
    EXPECT_TRUE(got.empty());
  }
  bool ended = co_await tasks.Wait(5 * Second);
  EXPECT_TRUE(ended);
}

BRINMOR_CO_TEST(ChanUtilTest, ApplyCountsFilteredAndDropped) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Chan<int> in = Chan<int>::Make(2);
  auto given = std::make_shared<DropMetrics>();
  auto [out, metrics] = ApplyChanWithMetrics<int, std::string>(
      tasks, in,
      [](const int& v) -> Result<std::string> {
        if (v == 3) return Error("three is filtered");
        return Sprintf("v%d", v);
      },
      given);
  EXPECT_EQ(metrics, given);
  EXPECT_EQ(out.Capacity(), 2u);
  // Five sends through an input of capacity 2 need the task to keep receiving although nobody
  // reads the output: v1 and v2 fill it, 3 is filtered, and 4 and 5 are dropped rather than waited
  // for.
  for (int i = 1; i <= 5; ++i) {
    Status sent = co_await in.Send(Bounded(), i);
    EXPECT_TRUE(sent.has_value());
  }
  in.Close();
  bool ended = co_await tasks.Wait(5 * Second);  // the output is never read meanwhile
  EXPECT_TRUE(ended);
  EXPECT_EQ(metrics->FilteredCount.load(), 1u);
  EXPECT_EQ(metrics->DroppedCount.load(), 2u) << "v4 and v5 found the output full";
  // Closing the output leaves its buffered values readable, so the two that fitted are still there
  // after the tasks have ended.
  std::vector<std::string> got = co_await Drain(out);
  EXPECT_THAT(got, ElementsAre("v1", "v2"));

  Chan<int> second = Chan<int>::Make(1);
  auto [doubled, fresh] = ApplyChan<int, int>(tasks, second, [](const int& v) -> Result<int> { return 2 * v; });
  EXPECT_NE(fresh, nullptr);
  second.TrySend(21);
  second.Close();
  std::vector<int> values = co_await Drain(doubled);
  EXPECT_THAT(values, ElementsAre(42));
}

}  // namespace
}  // namespace brinmor::common::pubsub
