/*
 * Checks that a connection wrapped for close signalling is closed once, tells the caller which
 * close did it, and ends its Done() context at that moment. The tests stack wrappers over a pipe
 * end, a recording connection or a stub that counts closes, close the top one, and then look at
 * both ends of the stack: the Status that came back and what reached the bottom. Close hooks run
 * between those two points, so their tests also look at what the hook sees and what happens when
 * it closes the connection itself. Tests without coroutines use an io_context that is never run,
 * since closing needs no event loop.
 */
#include "common/conn/done_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>
#include <vector>

#include "common/conn/testing_internal.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/net/testing/wrapper_check.h"

namespace brinmor::common::conn {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

// A connection that only counts how often it is closed.
class CountingConn final : public platform::net::Conn {
 public:
  explicit CountingConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes) override { co_return platform::net::ErrEOF; }
  asio::awaitable<Status> Write(platform::net::Bytes) override { co_return Ok(); }
  asio::awaitable<Status> CloseWrite() override { co_return Ok(); }
  // Not idempotent on purpose: a wrapper that let a second close through would show here as 2.
  void Close() override { closes.fetch_add(1); }
  platform::net::Addr LocalAddr() const override { return {"test", "local"}; }
  platform::net::Addr RemoteAddr() const override { return {"test", "remote"}; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  asio::any_io_executor Executor() const override { return ex_; }

  std::atomic<int> closes{0};

 private:
  asio::any_io_executor ex_;
};

// Both arguments are taken by value, so the coroutine keeps its own context and flag for as long
// as it is suspended.
asio::awaitable<void> SetWhenDone(Context done, std::shared_ptr<bool> seen) {
  co_await WaitDone(done);
  *seen = true;
}

BRINMOR_CO_TEST(DoneConnTest, ClosesOnceAndSignalsDone) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = platform::net::Pipe(ex);
  DoneConnPtr conn = NewDoneConn(a);
  EXPECT_FALSE(conn->Closed());
  EXPECT_FALSE(conn->Done().Done());

  TaskGroup tasks(ex);
  auto seen = std::make_shared<bool>(false);
  // Spawned before the close, so the task is there to be woken by it.
  tasks.Spawn(SetWhenDone(conn->Done(), seen));

  Status first = conn->CloseConn();
  EXPECT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(conn->Closed());
  EXPECT_TRUE(conn->Done().Done());
  // Suspending here gives the waiting task its turn on the executor. The limit turns a missing
  // signal into a failed expectation instead of a hang, and *seen means something only after this
  // wait.
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
  EXPECT_TRUE(*seen);

  Status second = conn->CloseConn();
  // Ends the test if the second close succeeded, because the next lines read an error that would
  // not exist.
  BRINMOR_CO_ASSERT(!second.has_value());
  EXPECT_TRUE(second.error().Is(platform::net::ErrClosed));
  EXPECT_EQ(second.error().Message(), "use of closed network connection");

  // The pipe end underneath is closed: its peer reads the end of the stream.
  uint8_t buf[1];
  auto n = co_await b->Read(buf);
  BRINMOR_CO_ASSERT(!n.has_value());
  EXPECT_TRUE(n.error().Is(platform::net::ErrEOF));
}

TEST(DoneConnTest, ConcurrentClosesCloseTheConnectionOnce) {
  asio::io_context ioc;
  auto inner = std::make_shared<CountingConn>(ioc.get_executor());
  DoneConnPtr conn = NewDoneConn(inner);
  // With eight threads the counts must come out as 1 and 7. A close that failed with some other
  // error enters neither counter, so the sum would fall short of 8.
  std::atomic<int> succeeded{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Status st = conn->CloseConn();
      if (st)
        succeeded.fetch_add(1);
      else if (st.error().Is(platform::net::ErrClosed))
        refused.fetch_add(1);
    });
  }
  // The threads use the counters and conn by reference, so all must have ended before the results
  // are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(inner->closes.load(), 1);
}

TEST(DoneConnTest, DoneCallbackMayAskClosed) {
  asio::io_context ioc;
  DoneConnPtr conn = NewDoneConn(std::make_shared<CountingConn>(ioc.get_executor()));
  int calls = 0;
  bool closed_seen = false;
  // The callback calls back into the connection that is being closed. A wrapper that ended Done()
  // while holding a plain mutex that Closed() also takes would deadlock here.
  auto registration = conn->Done().OnDone([&] {
    ++calls;
    closed_seen = conn->Closed();
  });
  EXPECT_TRUE(conn->CloseConn().has_value());
  EXPECT_FALSE(conn->CloseConn().has_value());
  // Nothing is awaited between the close and this check, so the callback must have run by the time
  // CloseConn() returned.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(closed_seen);
}

TEST(DoneConnTest, FirstCloseReturnsTheWrappedConnectionsResult) {
  asio::io_context ioc;
  auto inner = NewDoneConn(std::make_shared<CountingConn>(ioc.get_executor()));
  // This uses up the inner wrapper's one successful close. The outer wrapper's first close then
  // gets ErrClosed from below and has to hand it on instead of reporting success.
  ASSERT_TRUE(inner->CloseConn().has_value());
  DoneConnPtr outer = NewDoneConn(inner);
  Status st = outer->CloseConn();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(platform::net::ErrClosed));
  // The outer wrapper is closed all the same.
  EXPECT_TRUE(outer->Closed());
  EXPECT_TRUE(outer->Done().Done());
  EXPECT_EQ(outer->Wrapped(), inner);
}

TEST(ConnWithCloserTest, HookRunsBeforeTheCloseAndOnlyOnce) {
  asio::io_context ioc;
  auto inner = std::make_shared<CountingConn>(ioc.get_executor());
  int hooks = 0;
  // Starts at -1 so that a hook that never ran can't be mistaken for one that saw 0 closes.
  int closes_seen_by_hook = -1;
  DoneConnPtr conn = NewConnWithCloser(inner, [&](DoneConn& c) {
    ++hooks;
    closes_seen_by_hook = inner->closes.load();
    EXPECT_FALSE(c.Closed());
    // The hook is given the done-aware layer directly over inner, not the wrapper whose close is
    // running.
    EXPECT_EQ(c.Wrapped(), inner);
  });
  EXPECT_TRUE(conn->CloseConn().has_value());
  EXPECT_EQ(closes_seen_by_hook, 0);
  EXPECT_EQ(inner->closes.load(), 1);
  Status again = conn->CloseConn();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(platform::net::ErrClosed));
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(conn->Closed());
  EXPECT_TRUE(conn->Done().Done());
}

TEST(ConnWithCloserTest, HookThatClosesMakesTheCloseReportClosed) {
  asio::io_context ioc;
  auto inner = std::make_shared<CountingConn>(ioc.get_executor());
  // The hook's own close is the first one and succeeds. The wrapper's close, which follows it,
  // finds the connection closed, so the caller gets ErrClosed although the count below is 1.
  DoneConnPtr conn = NewConnWithCloser(inner, [](DoneConn& c) { EXPECT_TRUE(c.CloseConn().has_value()); });
  Status st = conn->CloseConn();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsBenignConnCloseError(st.error()));
  EXPECT_EQ(inner->closes.load(), 1);
}

BRINMOR_CO_TEST(ConnWithCloserTest, CloseWriteHalfClosesTheConnectionUnderneath) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = platform::net::Pipe(ex);
  // A null hook is allowed and leaves a plain close.
  DoneConnPtr conn = NewConnWithCloser(a, nullptr);
  EXPECT_TRUE((co_await conn->Write(platform::net::AsBytes("hi"))).has_value());
  EXPECT_TRUE((co_await conn->CloseWrite()).has_value());
  uint8_t buf[8];
  auto n = co_await b->Read(buf);
  // The two bytes of "hi" arrive ahead of the end of the stream, so the half-close cuts off
  // nothing already written.
  EXPECT_TRUE(n.has_value() && *n == 2);
  n = co_await b->Read(buf);
  EXPECT_TRUE(!n.has_value() && n.error().Is(platform::net::ErrEOF));
  // Still readable after the half-close; the wrapper is not closed by it.
  EXPECT_TRUE((co_await b->Write(platform::net::AsBytes("ok"))).has_value());
  n = co_await conn->Read(buf);
  EXPECT_TRUE(n.has_value() && *n == 2);
  EXPECT_FALSE(conn->Closed());
  conn->Close();
  EXPECT_TRUE(conn->Closed());
}

TEST(IsBenignConnCloseErrorTest, Table) {
  struct Case {
    const char* Name;
    Error Err;
    bool Want;
  };
  // ErrClosed is recognised by identity through the %w chain: a fresh error with the same text is
  // not benign. The TLS case is a plain error with no such identity, so only its text can mark it.
  // An end of stream or a reset counts as a real error here.
  const Case cases[] = {
      {"no error", Error(), false},
      {"closed", platform::net::ErrClosed, true},
      {"wrapped closed", Errorf("write tcp 127.0.0.1:1: %w", platform::net::ErrClosed), true},
      {"same text, other error", Error("use of closed network connection"), false},
      {"tls close alert", Error("tls: failed to send closeNotify alert (but connection was closed anyway): broken pipe"),
       true},
      {"reset", Error("read: connection reset by peer"), false},
      {"eof", platform::net::ErrEOF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsBenignConnCloseError(c.Err), c.Want);
  }
}

TEST(DoneConnTest, WrappersPassOnGatheredWritesReadyReadsAndMoves) {
  int hook_runs = 0;
  platform::net::testing::ExpectEachPassesOn({
      {.Name = "done", .Wrap = [](platform::net::ConnPtr c) -> platform::net::ConnPtr { return NewDoneConn(c); }},
      {.Name = "closer",
       .Wrap = [&](platform::net::ConnPtr c) -> platform::net::ConnPtr {
         return NewConnWithCloser(c, [&](DoneConn&) { ++hook_runs; });
       }},
  });
  // Holds only if nothing in the check above, moves included, sets off the close hook.
  EXPECT_EQ(hook_runs, 0);
}

// The close hook moves with the connection: it runs once, when the moved connection closes.
BRINMOR_CO_TEST(DoneConnTest, CloseHookMovesWithTheConnection) {
  auto ex = co_await asio::this_coro::executor;
  // Never run: the test needs only its executor, as a target that differs from ex.
  asio::io_context other(1);
  auto calls = std::make_shared<platform::net::testing::ConnCalls>();
  int hook_runs = 0;
  DoneConnPtr conn = NewConnWithCloser(std::make_shared<platform::net::testing::RecordingConn>(ex, calls, false),
                                       [&hook_runs](DoneConn&) { ++hook_runs; });
  auto moved = conn->MoveTo(other.get_executor());
  BRINMOR_CO_ASSERT_OK(moved);
  // MoveTo() returns a plain connection pointer. The cast shows that the moved connection is still
  // done-aware.
  auto done = std::dynamic_pointer_cast<DoneConn>(*moved);
  BRINMOR_CO_ASSERT(done != nullptr);
  // Closing the wrapper that was moved from must neither run the hook nor end the Done() context
  // of the moved connection.
  conn->Close();
  EXPECT_EQ(hook_runs, 0);
  EXPECT_FALSE(done->Done().Err());
  // This hook leaves the connection open, so the close after it is the first one and reports
  // success.
  EXPECT_TRUE(done->CloseConn().has_value());
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(done->Closed());
  EXPECT_TRUE(done->Done().Err());
}

}  // namespace
}  // namespace brinmor::common::conn
