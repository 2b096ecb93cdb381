#include "common/pubsub/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/pubsub/testing_internal.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::common::pubsub {
namespace BRINMOR_UNITY_ID {

using testing::RunCoroutine;

// A context that only ends long after any test should have finished: it bounds waits that must
// end for another reason.
using ::brinmor::testing::Bounded;

BRINMOR_CO_TEST(ChanTest, CloseKeepsBufferedValuesForReceivers) {
  Chan<int> ch = Chan<int>::Make(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  ch.Close();
  ch.Close();  // a second close does nothing
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(3));
  Status late = co_await ch.Send(Bounded(), 4);
  EXPECT_TRUE(late.Err().Is(ErrChanClosed));

  Result<int> first = co_await ch.Receive(Bounded());
  Result<int> second = co_await ch.Receive(Bounded());
  Result<int> end = co_await ch.Receive(Bounded());
  EXPECT_EQ(first.value_or(-1), 1);
  EXPECT_EQ(second.value_or(-1), 2);
  EXPECT_TRUE(end.Err().Is(ErrChanClosed)) << end.Err().Message();
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChanTest, FullAndUnbufferedChannelsRefuseTrySend) {
  Chan<int> one = Chan<int>::Make(1);
  EXPECT_TRUE(one.TrySend(1));
  EXPECT_FALSE(one.TrySend(2));
  EXPECT_EQ(one.TryReceive(), 1);
  EXPECT_FALSE(one.TryReceive().has_value());

  Chan<int> unbuffered = Chan<int>::Make(0);
  EXPECT_FALSE(unbuffered.TrySend(1)) << "no receiver is waiting";
}

struct Outcome {
  bool Done = false;
  brinmor::Status Status;
  Result<int> Value = Error("not received");
};

asio::awaitable<void> SendInto(Chan<int> ch, int value, std::shared_ptr<Outcome> out) {
  out->Status = co_await ch.Send(Bounded(), value);
  out->Done = true;
}

asio::awaitable<void> ReceiveFrom(Chan<int> ch, Context ctx, std::shared_ptr<Outcome> out) {
  out->Value = co_await ch.Receive(ctx);
  out->Done = true;
}

BRINMOR_CO_TEST(ChanTest, UnbufferedSendCompletesWhenReceived) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Chan<int> ch = Chan<int>::Make(0);
  auto sent = std::make_shared<Outcome>();
  tasks.Spawn(SendInto(ch, 7, sent));
  Result<int> got = co_await ch.Receive(Bounded());
  EXPECT_EQ(got.value_or(-1), 7);
  bool ok1 = co_await tasks.Wait(5 * Second);
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(sent->Status.has_value());
}

BRINMOR_CO_TEST(ChanTest, CloseFailsWaitingSender) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Chan<int> ch = Chan<int>::Make(1);
  EXPECT_TRUE(ch.TrySend(1));
  auto sent = std::make_shared<Outcome>();
  tasks.Spawn(SendInto(ch, 2, sent));
  bool waiting = co_await UntilWaiting(Bounded(), ch, 1);
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(sent->Done);
  ch.Close();
  bool ok2 = co_await tasks.Wait(5 * Second);
  EXPECT_TRUE(ok2);
  EXPECT_TRUE(sent->Status.Err().Is(ErrChanClosed)) << sent->Status.Err().Message();
  // The buffered value is still handed out; the refused one is not.
  Result<int> first = co_await ch.Receive(Bounded());
  Result<int> end = co_await ch.Receive(Bounded());
  EXPECT_EQ(first.value_or(-1), 1);
  EXPECT_TRUE(end.Err().Is(ErrChanClosed));
}

BRINMOR_CO_TEST(ChanTest, WaitsEndWithContextOrTaskStop) {
  auto executor = co_await asio::this_coro::executor;
  {
    SCOPED_TRACE("receive ends with its context");
    TaskGroup tasks(executor);
    Chan<int> ch = Chan<int>::Make(1);
    auto [ctx, cancel] = WithCancel(Background());
    auto out = std::make_shared<Outcome>();
    tasks.Spawn(ReceiveFrom(ch, ctx, out));
    bool waiting = co_await UntilWaiting(Bounded(), ch, 1);
    EXPECT_TRUE(waiting);
    cancel();
    bool ok3 = co_await tasks.Wait(5 * Second);
    EXPECT_TRUE(ok3);
    EXPECT_TRUE(out->Value.Err().Is(ErrCanceled)) << out->Value.Err().Message();
  }
  {
    SCOPED_TRACE("receive with an expired context");
    Chan<int> ch = Chan<int>::Make(1);
    auto [ctx, cancel] = WithTimeout(Background(), Duration(0));
    Result<int> got = co_await ch.Receive(ctx);
    EXPECT_TRUE(got.Err().Is(ErrDeadlineExceeded)) << got.Err().Message();
  }
  {
    SCOPED_TRACE("send to a full channel ends with its context");
    Chan<int> ch = Chan<int>::Make(1);
    EXPECT_TRUE(ch.TrySend(1));
    auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
    Status sent = co_await ch.Send(ctx, 2);
    EXPECT_TRUE(sent.Err().Is(ErrDeadlineExceeded)) << sent.Err().Message();
    EXPECT_EQ(ch.TryReceive(), 1);
    EXPECT_FALSE(ch.TryReceive().has_value()) << "the timed-out value must not arrive later";
  }
  {
    SCOPED_TRACE("stopping the task group ends a receive whose context never ends");
    TaskGroup tasks(executor);
    Chan<int> ch = Chan<int>::Make(1);
    auto out = std::make_shared<Outcome>();
    tasks.Spawn(ReceiveFrom(ch, Background(), out));
    bool waiting = co_await UntilWaiting(Bounded(), ch, 1);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(out->Done);
    bool ok4 = co_await tasks.Stop(5 * Second);
    EXPECT_TRUE(ok4);
    EXPECT_TRUE(out->Done);
    EXPECT_FALSE(out->Value.has_value());
  }
}

// A receive whose wait ended early must leave a buffered channel buffering: the next value is taken
// without a receiver, by TrySend and by Send alike.
BRINMOR_CO_TEST(ChanTest, ABufferedChannelStillBuffersAfterAReceiveEndedEarly) {
  auto executor = co_await asio::this_coro::executor;
  struct Case {
    const char* Name;
    bool ByTaskStop;  // else by the receive's context
  };
  for (Case c : {Case{"context ended", false}, Case{"task group stopped", true}}) {
    SCOPED_TRACE(c.Name);
    TaskGroup tasks(executor);
    Chan<int> ch = Chan<int>::Make(2);
    auto [ctx, cancel] = WithCancel(Background());
    auto out = std::make_shared<Outcome>();
    tasks.Spawn(ReceiveFrom(ch, ctx, out));
    bool waiting = co_await UntilWaiting(Bounded(), ch, 1);
    EXPECT_TRUE(waiting);
    if (c.ByTaskStop) {
      bool stopped = co_await tasks.Stop(5 * Second);
      EXPECT_TRUE(stopped);
    } else {
      cancel();
      bool ended = co_await tasks.Wait(5 * Second);
      EXPECT_TRUE(ended);
    }
    EXPECT_FALSE(out->Value.has_value());
    EXPECT_TRUE(ch.TrySend(7)) << "a buffered channel refused a value after a receive ended";
    auto [bounded, release] = WithTimeout(Background(), 2 * Second);
    Status sent = co_await ch.Send(bounded, 8);
    release();
    EXPECT_TRUE(sent.has_value()) << "Send waited for a receiver: " << sent.Err().Message();
    EXPECT_EQ(ch.TryReceive(), 7);
    EXPECT_EQ(ch.TryReceive(), 8);
    cancel();
  }
}

// A channel of errors: a received error is a value, not a failed receive.
BRINMOR_CO_TEST(ChanTest, ReceivedErrorsAreValues) {
  Chan<Error> ch = Chan<Error>::Make(1);
  Error sent("listener closed");
  EXPECT_TRUE(ch.TrySend(sent));
  Result<Error> got = co_await ch.Receive(Bounded());
  EXPECT_TRUE(got.has_value()) << "the value came back as a failure";
  if (got) {
    EXPECT_TRUE(got->Is(sent));
  }
  ch.Close();
  Result<Error> end = co_await ch.Receive(Bounded());
  EXPECT_FALSE(end.has_value());
  EXPECT_TRUE(end.Err().Is(ErrChanClosed));
}

asio::awaitable<void> SendAndReport(Chan<int> ch, std::shared_ptr<std::promise<Status>> done) {
  Status sent = co_await ch.Send(Background(), 2);
  done->set_value(sent);
}

// A close from another thread that lands just as a sender starts to wait must still fail that
// sender: it never waits on a closed channel, not even one whose context never ends.
TEST(ChanTest, CloseFromAnotherThreadFailsASenderThatIsAboutToWait) {
  asio::thread_pool pool(2);
  int hung = 0;
  for (int i = 0; i < 4000 && hung == 0; ++i) {
    Chan<int> ch = Chan<int>::Make(1);
    ASSERT_TRUE(ch.TrySend(1));
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> outcome = done->get_future();
    asio::co_spawn(asio::make_strand(pool), SendAndReport(ch, done), asio::detached);
    // Varies where the close lands in the sender's start.
    std::atomic<int> spin{0};
    while (spin.fetch_add(1, std::memory_order_relaxed) < i % 400) {
    }
    ch.Close();
    if (outcome.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ++hung;
      ch.TryReceive();  // frees the stuck sender, so that the pool can end
      outcome.wait();
      continue;
    }
    Status sent = outcome.get();
    EXPECT_TRUE(sent.Err().Is(ErrChanClosed)) << i << ": " << sent.Err().Message();
  }
  EXPECT_EQ(hung, 0) << "a sender kept waiting on a closed channel";
  pool.join();
}

asio::awaitable<void> SendAndForget(Chan<int> ch, int value) { (void)co_await ch.Send(Background(), value); }
asio::awaitable<void> ReceiveAndForget(Chan<int> ch) { (void)co_await ch.Receive(Background()); }

// A loop destroyed while its tasks wait on a channel takes their waits with it: a value sent, a
// value taken or the channel closed afterwards, from another thread, posts nothing into the freed
// loop, and no value goes to a waiter that is gone or comes from one.
TEST(ChanTest, WaitsOfALoopThatIsGoneAreForgotten) {
  enum class Next { kTrySend, kTryReceive, kClose };
  struct Case {
    const char* Name;
    size_t Capacity;
    bool Sender;  // else a receiver waits
    Next Then;  // what the loop does once the wait is parked
  };
  const Case cases[] = {
      {"a buffered receive, then a value", 1, false, Next::kTrySend},
      {"an unbuffered receive, then a value", 0, false, Next::kTrySend},
      {"a receive, then the close", 1, false, Next::kClose},
      {"a send to a full channel, then a receive", 1, true, Next::kTryReceive},
      {"an unbuffered send, then a receive", 0, true, Next::kTryReceive},
      {"a send to a full channel, then the close", 1, true, Next::kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Chan<int> ch = Chan<int>::Make(c.Capacity);
    if (c.Sender && c.Capacity > 0) {
      ASSERT_TRUE(ch.TrySend(1));
    }
    {
      asio::io_context loop(1);
      if (c.Sender) asio::co_spawn(loop, SendAndForget(ch, 2), asio::detached);
      else asio::co_spawn(loop, ReceiveAndForget(ch), asio::detached);
      loop.poll();
      ASSERT_EQ(ch.Waiting(), 1u) << "the task did not park";
    }
    EXPECT_EQ(ch.Waiting(), 0u);
    std::optional<int> taken;
    bool put = false;
    std::thread other([&] {
      if (c.Then == Next::kTrySend) put = ch.TrySend(3);
      if (c.Then == Next::kTryReceive) taken = ch.TryReceive();
      if (c.Then == Next::kClose) ch.Close();
    });
    other.join();
    if (c.Then == Next::kTrySend) {
      EXPECT_EQ(put, c.Capacity > 0) << "the value went to a receiver that is gone";
      EXPECT_EQ(ch.TryReceive(), put ? std::optional<int>(3) : std::nullopt);
    }
    if (c.Then == Next::kTryReceive) {
      EXPECT_EQ(taken, c.Capacity > 0 ? std::optional<int>(1) : std::nullopt);
      EXPECT_FALSE(ch.TryReceive().has_value()) << "the value of a sender that is gone arrived";
    }
    if (c.Then == Next::kClose) {
      EXPECT_TRUE(ch.Closed());
    }
  }
}

// Takes a one-place channel as a turn, again and again: each Send waits for the value another
// task takes back, on another thread of the pool. The last task to finish sets `all_done`.
asio::awaitable<void> TakeTurns(Chan<int> turn, int rounds, std::shared_ptr<std::atomic<int>> left,
                                std::shared_ptr<brinmor::Event> all_done) {
  for (int i = 0; i < rounds; ++i) {
    Status taken = co_await turn.Send(Background(), i);
    EXPECT_TRUE(taken.has_value());
    turn.TryReceive();
  }
  if (left->fetch_sub(1) == 1) all_done->Set();
}

// Waiters on a thread pool's executor, no strand: a wake-up that lands on another thread before
// the waiter's wait has begun is kept, so no task waits for ever.
TEST(ChanTest, WakeUpsOnAPoolAreNeverLost) {
  asio::thread_pool pool(4);
  Chan<int> turn = Chan<int>::Make(1);
  constexpr int kTasks = 8;
  auto left = std::make_shared<std::atomic<int>>(kTasks);
  auto all_done = std::make_shared<brinmor::Event>();
  TaskGroup tasks(pool.get_executor());
  for (int i = 0; i < kTasks; ++i) tasks.Spawn(TakeTurns(turn, 2000, left, all_done));
  EXPECT_TRUE(all_done->WaitBlocking(30 * Second)) << left->load() << " tasks still wait for their turn";
  EXPECT_TRUE(tasks.StopBlocking(10 * Second));
  pool.join();
}

TEST(ChanTest, HandlesCompareByChannel) {
  Chan<std::string> a = Chan<std::string>::Make(1);
  Chan<std::string> copy = a;
  Chan<std::string> b = Chan<std::string>::Make(1);
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(static_cast<bool>(Chan<std::string>()));
}

}  // namespace
}  // namespace brinmor::common::pubsub
