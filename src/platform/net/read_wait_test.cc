// A read that waits for input without a buffer (ReadWhenReady): what each wait costs the loop in
// system calls, and that it finds every byte however the input and the reads interleave.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/run.h"
#include "platform/net/socket_internal.h"
#include "platform/net/testing/syscall_counts.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using testing::SyscallCounts;
using testing::ThreadSyscalls;

constexpr int kMessages = 20;

int Descriptor(const ConnPtr& conn) { return dynamic_cast<internal::SocketHandle&>(*conn).Descriptor(); }

// Waits (in the system, up to 10 s) until conn has input to read.
bool InputThere(const ConnPtr& conn) {
  pollfd p{.fd = Descriptor(conn), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 10000) == 1;
}

// Writes text after a turn of the loop, so that a wait started now finds nothing yet.
asio::awaitable<void> WriteLater(ConnPtr conn, std::string text) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  auto st = co_await testing::WriteText(conn, text);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// The two ways to wait for input without a buffer: ReadWhenReady, and (as the socket copies do)
// a readiness wait followed by a read of the copy's own.
enum class Wait { kReadWhenReady, kAwaitReady };

// AwaitReady, then a read of what is there; 0 at the end of the stream.
asio::awaitable<Result<size_t>> AwaitThenRecv(ConnPtr conn, MutableBytes buf) {
  auto& socket = dynamic_cast<internal::SocketHandle&>(*conn);
  for (;;) {
    auto ready = socket.AwaitReady(false);
    auto st = co_await std::move(ready);
    BRINMOR_CO_TRY(st);
    ssize_t n = ::recv(socket.Descriptor(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) co_return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return socket.SystemFailure(errno, false);
  }
}

asio::awaitable<Result<size_t>> ReadBy(Wait how, ConnPtr conn, MutableBytes buf) {
  if (how == Wait::kAwaitReady) co_return co_await AwaitThenRecv(conn, buf);
  co_return co_await conn->ReadWhenReady(buf);
}

struct WaitCost {
  std::string Name;
  SyscallCounts Counts;
};

// Waits until thread `tid` of this process sleeps (the loop's thread sleeps only in its poll of
// epoll, once its wait is queued); gives up after 10 s.
void WaitUntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(path);
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return;
    std::this_thread::yield();
  }
}

// The i-th message; with `fill`, as long as the reader's buffer, so that each read fills it and
// the next one tries the socket before it waits.
constexpr size_t kFillSize = 16;
std::string Message(int i, bool fill) {
  std::string text = "message " + std::to_string(i);
  if (fill) text.resize(kFillSize, '.');
  return text;
}

// kMessages messages, each written by another thread once the reader waits in the system, as
// a peer process would.
asio::awaitable<void> MessagesInTurn(ConnPtr writer, ConnPtr reader, Wait how, bool fill, SyscallCounts* out) {
  // Both ends have waited to write once (as a dialled socket has for its connect), so that
  // epoll watches them for write readiness too.
  for (const ConnPtr& c : {writer, reader}) {
    auto w = dynamic_cast<internal::SocketHandle&>(*c).AwaitReady(true);
    auto st = co_await std::move(w);
    BRINMOR_CO_ASSERT_OK(st);
  }
  std::binary_semaphore go(0);
  std::thread peer([fd = Descriptor(writer), loop = ::gettid(), fill, &go] {
    for (int i = 0; i < kMessages; ++i) {
      go.acquire();
      WaitUntilAsleep(loop);
      std::string text = Message(i, fill);
      EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
  });
  uint8_t space[256];
  MutableBytes buf(space, fill ? kFillSize : sizeof(space));
  SyscallCounts before = ThreadSyscalls();
  for (int i = 0; i < kMessages; ++i) {
    go.release();
    auto n = co_await ReadBy(how, reader, buf);
    if (!n) break;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), Message(i, fill));
  }
  *out = ThreadSyscalls() - before;
  go.release(kMessages);
  peer.join();
}

asio::awaitable<void> MeasureWaits(std::vector<WaitCost>* out) {
  auto pair = co_await testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [dialled, accepted] = *pair;
  for (Wait how : {Wait::kReadWhenReady, Wait::kAwaitReady}) {
    for (bool fill : {false, true}) {
      std::string kind = how == Wait::kAwaitReady ? "await ready" : "read when ready";
      kind += fill ? ", reads that fill the buffer" : "";
      out->push_back({kind + ", dialled reader", {}});
      co_await MessagesInTurn(accepted, dialled, how, fill, &out->back().Counts);
      out->push_back({kind + ", accepted reader", {}});
      co_await MessagesInTurn(dialled, accepted, how, fill, &out->back().Counts);
    }
  }
  dialled->Close();
  accepted->Close();
}

TEST(ReadWaitTest, AWaitForInputLeavesEpollAloneAndTurnsTheLoopOncePerMessage) {
  std::vector<WaitCost> costs;
  RunCoroutine(MeasureWaits(&costs));
  ASSERT_EQ(costs.size(), 8u);
  for (const WaitCost& c : costs) {
    SCOPED_TRACE(c.Name);
    const SyscallCounts* cost = &c.Counts;
    // No re-arm of the descriptor per wait (Asio's async_wait makes one, which also reports the
    // socket's write readiness again and so turns the loop once more for nothing).
    EXPECT_EQ(cost->EpollCtl, 0) << *cost;
    // Per message: the look for input that came before the wait, and the read; or, after a read
    // that filled its buffer, the read that finds nothing (and stands for the look) and the read.
    EXPECT_LE(cost->Recv, 2 * kMessages) << *cost;
    // One poll per message: the one that brings it.
    EXPECT_LE(cost->EpollWait, kMessages + 1) << *cost;
  }
}

// Messages that are there before each ReadWhenReady, as in a bulk transfer whose reads do not
// fill their buffer: one receive each (no look for input before it), and no poll.
asio::awaitable<void> MessagesAlreadyThere(SyscallCounts* out) {
  auto pair = co_await testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [reader, writer] = *pair;
  uint8_t space[256];
  SyscallCounts total;
  for (int i = 0; i < kMessages; ++i) {
    std::string text = Message(i, false);
    auto st = co_await testing::WriteText(writer, text);
    BRINMOR_CO_ASSERT_OK(st);
    BRINMOR_CO_ASSERT(InputThere(reader));
    SyscallCounts before = ThreadSyscalls();
    auto n = co_await reader->ReadWhenReady(MutableBytes(space, sizeof space));
    SyscallCounts d = ThreadSyscalls() - before;
    total.Recv += d.Recv;
    total.EpollWait += d.EpollWait;
    total.EpollCtl += d.EpollCtl;
    BRINMOR_CO_ASSERT_OK(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(space), *n), text);
  }
  *out = total;
  reader->Close();
  writer->Close();
}

TEST(ReadWaitTest, InputAlreadyThereCostsOneReceiveAndNoPoll) {
  SyscallCounts cost;
  RunCoroutine(MessagesAlreadyThere(&cost));
  EXPECT_EQ(cost.Recv, kMessages) << cost;
  EXPECT_EQ(cost.EpollWait, 0) << cost;
  EXPECT_EQ(cost.EpollCtl, 0) << cost;
}

// How the bytes arrive and how they are read, each against what the reader must see.
enum class Step {
  kWrite,              // the peer writes `text` (on this loop)
  kWriteLater,         // the peer writes `text` after the next wait has started
  kAwaitInput,         // wait (in the system) until input is there, without a read
  kTurnLoop,           // let the loop poll epoll once, with no read waiting
  kReadWhenReady,      // ReadWhenReady into `size` bytes: expect `text`
  kRead,               // Read into `size` bytes: expect `text`
  kAwaitThenRecv,      // AwaitReady, then a read into `size` bytes: expect `text` ("" the end)
  kCloseWrite,         // the peer half-closes
  kExpectEOF,          // ReadWhenReady ends with ErrEOF
};

struct Op {
  enum Step Step;
  std::string Text = {};
  size_t Size = 0;
};

struct Case {
  const char* Name;
  std::vector<Op> Ops;
};

// A turn of the loop through its poll of epoll (a timer's expiry is seen there), so that the
// poll takes the input edges that came meanwhile.
asio::awaitable<void> Turn() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::seconds(0));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> RunSteps(Case c) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [reader, writer] = *pair;
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < c.Ops.size(); ++i) {
    const Op& op = c.Ops[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (op.Step) {
      case Step::kWrite: {
        auto st = co_await testing::WriteText(writer, op.Text);
        BRINMOR_CO_ASSERT_OK(st);
        break;
      }
      case Step::kWriteLater:
        asio::co_spawn(ex, WriteLater(writer, op.Text), asio::detached);
        break;
      case Step::kAwaitInput:
        BRINMOR_CO_ASSERT(InputThere(reader));
        break;
      case Step::kTurnLoop:
        co_await Turn();
        break;
      case Step::kReadWhenReady:
      case Step::kRead: {
        buf.assign(op.Size, 0);
        Result<size_t> n = size_t{0};
        if (op.Step == Step::kRead) {
          auto got = co_await reader->Read(buf);
          n = got;
        } else {
          auto got = co_await reader->ReadWhenReady(buf);
          n = got;
        }
        BRINMOR_CO_ASSERT_OK(n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), op.Text);
        break;
      }
      case Step::kAwaitThenRecv: {
        buf.assign(op.Size, 0);
        auto n = co_await AwaitThenRecv(reader, buf);
        BRINMOR_CO_ASSERT_OK(n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), op.Text);
        break;
      }
      case Step::kCloseWrite: {
        auto st = co_await writer->CloseWrite();
        BRINMOR_CO_ASSERT_OK(st);
        break;
      }
      case Step::kExpectEOF: {
        uint8_t b[16];
        auto n = co_await reader->ReadWhenReady(b);
        BRINMOR_CO_ASSERT(!n.has_value());
        EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
        break;
      }
    }
  }
  reader->Close();
  writer->Close();
}

TEST(ReadWaitTest, EveryByteIsFoundHoweverInputAndReadsInterleave) {
  const std::string big(3000, 'b');
  const std::vector<Case> cases = {
      {"input after the wait started", {{Step::kWriteLater, "hello"}, {Step::kReadWhenReady, "hello", 64}}},
      {"input before the first wait", {{Step::kWrite, "early"}, {Step::kAwaitInput}, {Step::kReadWhenReady, "early", 64}}},
      // The second message comes while no wait is there: the loop sees its edge with none.
      {"input while no wait is there",
       {{Step::kWriteLater, "one"},
        {Step::kReadWhenReady, "one", 64},
        {Step::kWrite, "two"},
        {Step::kAwaitInput},
        {Step::kTurnLoop},
        {Step::kReadWhenReady, "two", 64}}},
      // The same, with the next wait started before the loop has seen the edge.
      {"input before the loop polls",
       {{Step::kWriteLater, "one"},
        {Step::kReadWhenReady, "one", 64},
        {Step::kWrite, "two"},
        {Step::kAwaitInput},
        {Step::kReadWhenReady, "two", 64}}},
      // A wait's read took less than was there and nothing more comes: the rest must be found
      // by the next read, whichever kind it is, with no new edge to wake it.
      {"rest after a full read, read when ready",
       {{Step::kWriteLater, big},
        {Step::kReadWhenReady, big.substr(0, 1000), 1000},
        {Step::kReadWhenReady, big.substr(1000, 1000), 1000},
        {Step::kReadWhenReady, big.substr(2000), 4000}}},
      {"rest after a full read, plain read",
       {{Step::kWriteLater, big},
        {Step::kReadWhenReady, big.substr(0, 1000), 1000},
        {Step::kRead, big.substr(1000), 4000}}},
      {"rest after a full read, after a turn of the loop",
       {{Step::kWriteLater, big},
        {Step::kReadWhenReady, big.substr(0, 1000), 1000},
        {Step::kTurnLoop},
        {Step::kRead, big.substr(1000), 4000}}},
      // Input that ends exactly at the buffer's end: the next read finds nothing and waits.
      {"exact fill, then more later",
       {{Step::kWriteLater, "12345678"},
        {Step::kReadWhenReady, "12345678", 8},
        {Step::kWriteLater, "next"},
        {Step::kRead, "next", 64},
        {Step::kWriteLater, "last"},
        {Step::kReadWhenReady, "last", 64}}},
      {"plain reads between waits",
       {{Step::kWriteLater, "a"},
        {Step::kRead, "a", 64},
        {Step::kWriteLater, "b"},
        {Step::kReadWhenReady, "b", 64},
        {Step::kWriteLater, "c"},
        {Step::kRead, "c", 64},
        {Step::kWriteLater, "d"},
        {Step::kReadWhenReady, "d", 64}}},
      // The end came with the last bytes: a read that took less than it asked for has not
      // seen the end yet, and no later input will wake its next wait.
      {"the end with the last input",
       {{Step::kWriteLater, "one"},
        {Step::kReadWhenReady, "one", 64},
        {Step::kWrite, "last"},
        {Step::kCloseWrite},
        {Step::kAwaitInput},
        {Step::kTurnLoop},
        {Step::kReadWhenReady, "last", 64},
        {Step::kExpectEOF}}},
      {"the end with the last input, before the loop polls",
       {{Step::kWriteLater, "one"},
        {Step::kReadWhenReady, "one", 64},
        {Step::kWrite, "last"},
        {Step::kCloseWrite},
        {Step::kAwaitInput},
        {Step::kReadWhenReady, "last", 64},
        {Step::kExpectEOF}}},
      // The same for a readiness wait and a read of the caller's own.
      {"input while no wait is there, awaited",
       {{Step::kWriteLater, "one"},
        {Step::kAwaitThenRecv, "one", 64},
        {Step::kWrite, "two"},
        {Step::kAwaitInput},
        {Step::kTurnLoop},
        {Step::kAwaitThenRecv, "two", 64}}},
      {"the end with the last input, awaited",
       {{Step::kWriteLater, "one"},
        {Step::kAwaitThenRecv, "one", 64},
        {Step::kWrite, "last"},
        {Step::kCloseWrite},
        {Step::kAwaitInput},
        {Step::kAwaitThenRecv, "last", 64},
        {Step::kAwaitThenRecv, "", 64}}},
      {"waits of both kinds in turn",
       {{Step::kWriteLater, "a"},
        {Step::kAwaitThenRecv, "a", 64},
        {Step::kWriteLater, "b"},
        {Step::kReadWhenReady, "b", 64},
        {Step::kWriteLater, "c"},
        {Step::kAwaitThenRecv, "c", 64}}},
      {"the end while waiting", {{Step::kWriteLater, "bye"}, {Step::kReadWhenReady, "bye", 64}, {Step::kCloseWrite},
                                 {Step::kExpectEOF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RunCoroutine(RunSteps(c), 10 * Second);
  }
}

// How a waiting ReadWhenReady is ended, and what it must return; afterwards the connection
// still reads what comes.
enum class Ending { kDeadline, kStop, kCloseFromAnotherThread };

asio::awaitable<void> WaitInTask(ConnPtr conn, Wait wait, Error* out, Event* started) {
  uint8_t buf[16];
  started->Set();
  auto n = co_await ReadBy(wait, conn, buf);
  *out = n.has_value() ? Error("read returned data") : n.error();
}

asio::awaitable<void> EndAWait(Ending how, Wait wait) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [a, b] = *pair;
  Error err;
  Event started;
  TaskGroup group(ex);
  if (how == Ending::kDeadline) a->SetReadDeadline(Clock::now() + (30 * Millisecond).Chrono());
  group.Spawn(WaitInTask(a, wait, &err, &started));
  auto st = co_await started.Wait(Background());
  BRINMOR_CO_ASSERT_OK(st);
  co_await Turn();  // the wait is in the reactor now
  std::thread closer;
  if (how == Ending::kCloseFromAnotherThread) closer = std::thread([conn = a] { conn->Close(); });
  if (how == Ending::kStop) {
    bool stopped = co_await group.Stop(5 * Second);
    EXPECT_TRUE(stopped);
  }
  bool ended = co_await group.Wait(5 * Second);
  EXPECT_TRUE(ended);
  if (closer.joinable()) closer.join();
  const Sentinel* want = how == Ending::kDeadline ? &ErrIOTimeout
                         : how == Ending::kStop   ? &brinmor::ErrCanceled
                                                  : &ErrClosed;
  EXPECT_TRUE(err.Is(*want)) << err.Message();
  if (how != Ending::kCloseFromAnotherThread) {
    a->SetReadDeadline(std::nullopt);
    asio::co_spawn(ex, WriteLater(b, "still here"), asio::detached);
    uint8_t buf[32];
    auto n = co_await ReadBy(wait, a, buf);
    BRINMOR_CO_ASSERT_OK(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "still here");
  }
  a->Close();
  b->Close();
}

TEST(ReadWaitTest, AWaitEndsByItsDeadlineItsTasksStopOrAClose) {
  for (Wait wait : {Wait::kReadWhenReady, Wait::kAwaitReady}) {
    for (Ending how : {Ending::kDeadline, Ending::kStop, Ending::kCloseFromAnotherThread}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(wait)) + " " + std::to_string(static_cast<int>(how)));
      RunCoroutine(EndAWait(how, wait), 10 * Second);
    }
  }
}

}  // namespace
}  // namespace brinmor::platform::net
