/*
 * Exercises event loops, listeners and connections over real loopback sockets, with an in-memory
 * pipe as the second transport where behaviour should match. Two styles of driving occur:
 * coroutine tests, where reader and writer run side by side in one context, and LoopsTest cases,
 * where the test thread starts a coroutine on a chosen loop through RunOn or co_spawn and blocks
 * on its future. State shared between loops is atomic or handed over through a promise, and a test
 * reads it once the future that publishes it is ready. Waits on those futures have time limits, so
 * a lost connection shows as a failure instead of a hang. Descriptor exhaustion runs in a child
 * process, because it lowers a process-wide limit.
 */
#include "platform/net/loops.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;
using testing::ReadAll;
using testing::TcpPair;
using testing::WriteText;

// The text of n bytes that differ from piece to piece, so that a reordering shows.
std::string Piece(size_t index, size_t n) {
  std::string s(n, '\0');
  // The letter changes every 997 bytes and each piece starts seven letters after the one before.
  // Piece 0 is 997 times 'a', then 'b', while piece 1 starts at 'h', so swapped pieces, or swapped
  // blocks inside a long piece, compare unequal.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (index * 7 + i / 997) % 26);
  return s;
}

asio::awaitable<void> WriteGathered(ConnPtr conn, std::vector<std::string> pieces) {
  std::vector<Bytes> buffers;
  // The buffers are views into `pieces`. That parameter is taken by value, so the strings live in
  // this coroutine's frame and stay valid while WriteBuffers is suspended.
  for (const auto& p : pieces) buffers.push_back(AsBytes(p));
  Status st = co_await conn->WriteBuffers(buffers);
  BRINMOR_CO_ASSERT_OK(st);
  // The reader collects until the stream ends, so without this half-close ReadInto would wait on
  // after the last byte.
  st = co_await conn->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
}

asio::awaitable<void> ReadInto(ConnPtr conn, std::string* out) {
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  *out = std::move(*got);
}

asio::awaitable<void> GatheredExchange(bool over_pipe, std::vector<std::string> pieces, std::string* out) {
  ConnPtr a, b;
  if (over_pipe) {
    std::tie(a, b) = Pipe(co_await asio::this_coro::executor);
  } else {
    auto pair = co_await TcpPair();
    BRINMOR_CO_ASSERT_OK(pair);
    std::tie(a, b) = *pair;
  }
  // Both sides must run at the same time. The largest case sends 5,242,897 bytes, far more than
  // the pipe's default 64 KiB, so a write awaited alone would wait for room that no reader makes.
  co_await (WriteGathered(a, pieces) && ReadInto(b, out));
  a->Close();
  b->Close();
}

TEST(ConnTest, GatheredWriteKeepsTheOrderOfItsBuffers) {
  struct Case {
    std::string Name;
    std::vector<size_t> Sizes;
  };
  // Empty pieces add nothing to the expected text but still take a place in the buffer list. In
  // the last case each piece is 333 bytes of a single letter, 49,950 bytes in all, so a piece out
  // of place shifts whole runs of letters.
  std::vector<Case> cases = {
      {"one buffer", {10}},
      {"small pieces", {1, 2, 3, 4, 5}},
      {"empty pieces among them", {0, 3, 0, 0, 4, 0}},
      {"larger than the socket buffers", {3 << 20, 17, 2 << 20}},
      {"more pieces than one call takes", std::vector<size_t>(150, 333)},
  };
  for (bool over_pipe : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name + (over_pipe ? " (pipe)" : " (tcp)"));
      std::vector<std::string> pieces;
      std::string want;
      for (size_t i = 0; i < c.Sizes.size(); ++i) {
        pieces.push_back(Piece(i, c.Sizes[i]));
        want += pieces.back();
      }
      std::string got;
      RunCoroutine(GatheredExchange(over_pipe, pieces, &got));
      // Comparing sizes first tells lost or doubled bytes from reordered ones. The contents are
      // then compared as a bool, which keeps a failure from printing megabytes of text.
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "the bytes arrived out of order";
    }
  }
}

// Reads until `want` bytes have come. Before each read it sets the next of `waits`: a wait on
// it resumes once the read is pending.
asio::awaitable<void> ReadLent(ConnPtr conn, size_t want, std::string* out, std::vector<Event*> waits) {
  for (size_t i = 0; out->size() < want; ++i) {
    // A read may return fewer bytes than were written, so the loop can run more often than there
    // are events. Further rounds set nothing.
    if (i < waits.size()) waits[i]->Set();
    auto n = co_await conn->ReadWhenReady(LentBuffer());
    BRINMOR_CO_ASSERT_OK(n);
    // The bytes are copied out before the next suspension. The lent buffer is shared, so another
    // read could overwrite them once this coroutine waits.
    out->append(AsText(Bytes(LentBuffer().data(), *n)));
  }
}

// Writes "abc" once the reader waits, then "def" once it waits again.
asio::awaitable<void> WriteLate(ConnPtr conn, const Event* first_wait, const Event* second_wait) {
  BRINMOR_CO_ASSERT_OK(co_await first_wait->Wait(Background()));
  Status st = co_await WriteText(conn, "abc");
  BRINMOR_CO_ASSERT_OK(st);
  BRINMOR_CO_ASSERT_OK(co_await second_wait->Wait(Background()));
  st = co_await WriteText(conn, "def");
  BRINMOR_CO_ASSERT_OK(st);
}

// ReadWhenReady into the shared buffer: the bytes read are the peer's, also after a wait.
BRINMOR_CO_TEST(ConnTest, ReadWhenReadyReadsIntoTheLentBuffer) {
  auto pair = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [a, b] = *pair;
  std::string got;
  Event first_wait;
  Event second_wait;
  std::vector<Event*> waits{&first_wait, &second_wait};
  // The events and `got` live in this test's frame and are passed by pointer. That holds because
  // the joined await returns only when both coroutines have finished.
  co_await (ReadLent(a, 6, &got, waits) && WriteLate(b, &first_wait, &second_wait));
  EXPECT_EQ(got, "abcdef");
  b->Close();
  auto end = co_await a->ReadWhenReady(LentBuffer());
  EXPECT_TRUE(!end && end.error().Is(ErrEOF));
  // A deadline that has passed takes precedence over the end of the stream: this read gives
  // ErrIOTimeout although the one before it gave ErrEOF.
  a->SetReadDeadline(Clock::now());
  auto late = co_await a->ReadWhenReady(LentBuffer());
  EXPECT_TRUE(!late && late.error().Is(ErrIOTimeout));
  a->Close();
}

// Runs task on ex and waits for it from the test thread.
template <class T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> task) {
  // The calling thread blocks until the task is done, so this must not be called from the loop
  // that runs `ex`, which would then wait for itself.
  auto f = asio::co_spawn(ex, std::move(task), asio::use_future);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    // There is no T to return here, and the task may still hold pointers to the caller's locals.
    // Going on would let it write into a frame that is gone.
    std::abort();
  }
  return f.get();
}

asio::awaitable<Result<std::string>> ReadOne(ConnPtr conn, Loops* loops, int* loop) {
  // The loop is noted before the first suspension, so it is the one the coroutine was started on.
  // If no loop matches, *loop keeps the caller's value, such as -1.
  for (size_t i = 0; i < loops->Size(); ++i)
    if (loops->Get(i).running_in_this_thread()) *loop = static_cast<int>(i);
  uint8_t buf[64];
  BRINMOR_CO_TRY_ASSIGN(size_t n, co_await conn->Read(buf));
  co_return std::string(AsText(Bytes(buf, n)));
}

asio::awaitable<Result<ConnPtr>> AcceptOne(ListenerPtr listener) { co_return co_await listener->Accept(); }
// The address is taken by value so that it lives in the coroutine frame. A reference could dangle,
// as the task starts only after the call expression that built it has been handed to co_spawn.
asio::awaitable<Result<ConnPtr>> DialOne(std::string address) { co_return co_await Dial(Background(), "tcp", address); }
asio::awaitable<Status> WriteOne(ConnPtr conn, std::string text) { co_return co_await WriteText(conn, text); }

TEST(LoopsTest, ListenerSpreadsConnectionsAndEachRunsOnItsLoop) {
  Loops loops(3);
  loops.Start();
  auto listener = Listen(loops.Get(0), "tcp", "127.0.0.1:0", ListenOptions{.Loops = &loops});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  std::vector<int> ran_on;
  std::vector<ConnPtr> clients;
  for (int i = 0; i < 6; ++i) {
    // The dial finishes before anything accepts: the kernel completes the handshake and keeps the
    // connection in the listener's backlog. Dialling and accepting strictly in turn also fixes
    // which connection is the i-th.
    auto client = RunOn(loops.Get(0), DialOne((*listener)->Address().Address));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    clients.push_back(*client);
    auto server = RunOn(loops.Get(0), AcceptOne(*listener));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    ASSERT_TRUE(RunOn(loops.Get(0), WriteOne(*client, Sprintf("hello %d", i))).has_value());
    int loop = -1;
    // The read is started on the connection's own executor instead of loop 0, so `loop` tells
    // where the listener placed this connection.
    auto got = RunOn((*server)->Executor(), ReadOne(*server, &loops, &loop));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, Sprintf("hello %d", i));
    ran_on.push_back(loop);
    (*server)->Close();
  }
  // Six connections over three loops are handed out in turn, the i-th to loop i % 3, starting with
  // loop 0 although the listener itself lives there.
  EXPECT_EQ(ran_on, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  for (auto& c : clients) c->Close();
  (*listener)->Close();
  loops.Stop();
  loops.Join();
}

// What the accepting tasks of per-loop listeners saw.
struct PerLoopAccepts {
  PerLoopAccepts(size_t loops, int want, int more) : OnLoop(loops), want(want), more(more) {}
  // Atomics can be neither copied nor moved, so the vector gets its full size in the constructor
  // and cannot grow later.
  std::vector<std::atomic<int>> OnLoop;  // connections accepted by each loop's listener
  std::atomic<int> Total{0};
  std::atomic<int> Elsewhere{0};  // connections made on another loop than their listener's
  const int want, more;
  std::promise<void> all, all_more;  // set at `want` and at `want + more` connections
};

// Accepts on listener `i` until it is closed, on loop i.
asio::awaitable<void> AcceptOnLoop(ListenerPtr listener, Loops* loops, size_t i, std::shared_ptr<PerLoopAccepts> seen) {
  for (;;) {
    auto conn = co_await listener->Accept();
    // Any error from Accept ends the task, and its future becomes ready. The tests use this to
    // learn that a closed listener's task has finished.
    if (!conn) co_return;
    // Two things must hold: the connection is bound to loop i, and this coroutine still runs on
    // loop i's thread after the accept.
    if (!((*conn)->Executor() == asio::any_io_executor(loops->Get(i))) || !loops->Get(i).running_in_this_thread())
      seen->Elsewhere.fetch_add(1);
    // The per-loop count goes up before the total. When the total reaches `want` and the promise
    // is set, the counts of all those connections are therefore already in place for the test
    // thread.
    seen->OnLoop[i].fetch_add(1);
    (*conn)->Close();
    // fetch_add returns the value before the addition, so each total is seen by exactly one task.
    // With want 60 and more 20, the 60th connection sets `all` and the 80th `all_more`; a second
    // set_value on a promise would throw.
    int total = seen->Total.fetch_add(1) + 1;
    if (total == seen->want) seen->all.set_value();
    if (total == seen->want + seen->more) seen->all_more.set_value();
  }
}

TEST(LoopsTest, PerLoopListenersShareTheAddressAndAcceptOnTheirOwnLoops) {
  Loops loops(3);
  loops.Start();
  // Port 0 lets the kernel choose a port. The listeners must all end up on that one port, which
  // the address comparison below checks.
  auto listeners = ListenPerLoop(loops, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(listeners.has_value()) << listeners.error().Message();
  ASSERT_EQ(listeners->size(), 3u);
  const std::string address = listeners->front()->Address().Address;
  for (const auto& l : *listeners) EXPECT_EQ(l->Address().Address, address);

  constexpr int kConns = 60;
  constexpr int kMore = 20;
  auto seen = std::make_shared<PerLoopAccepts>(loops.Size(), kConns, kMore);
  std::vector<std::future<void>> accepting;
  for (size_t i = 0; i < loops.Size(); ++i)
    accepting.push_back(asio::co_spawn(loops.Get(i), AcceptOnLoop((*listeners)[i], &loops, i, seen), asio::use_future));
  std::vector<ConnPtr> clients;
  for (int i = 0; i < kConns; ++i) {
    auto client = RunOn(loops.Get(0), DialOne(address));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    clients.push_back(*client);
  }
  ASSERT_EQ(seen->all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << seen->Total.load() << " of " << kConns << " accepted";
  EXPECT_EQ(seen->Elsewhere.load(), 0);
  // The kernel spreads connections from distinct ports over the listeners: sixty on one of
  // three would be a one in 10^28 chance.
  int used = 0;
  for (auto& n : seen->OnLoop) used += n.load() > 0 ? 1 : 0;
  EXPECT_GE(used, 2);

  // Closing one listener leaves the others accepting on the address.
  (*listeners)[0]->Close();
  // The task must have ended before its count is read, otherwise a connection it was still
  // accepting could raise the count after `on_first` was taken.
  ASSERT_EQ(accepting[0].wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const int on_first = seen->OnLoop[0].load();
  for (int i = 0; i < kMore; ++i) {
    auto client = RunOn(loops.Get(0), DialOne(address));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    clients.push_back(*client);
  }
  ASSERT_EQ(seen->all_more.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << seen->Total.load() << " of " << kConns + kMore << " accepted";
  // All twenty further connections were accepted, as the total reached 80, and none of them by the
  // closed listener's task.
  EXPECT_EQ(seen->OnLoop[0].load(), on_first);
  for (auto& c : clients) c->Close();
  for (size_t i = 1; i < listeners->size(); ++i) (*listeners)[i]->Close();
  // The tasks hold a plain pointer to `loops`, so they are seen to finish before the loops are
  // stopped.
  for (auto& f : accepting) ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  loops.Stop();
  loops.Join();
}

// With one queue, a loop that is busy (here: held in a task of the test's) holds up no
// connection: the other loop takes them all. Each queue of its own would leave the held loop's
// share of them waiting until it runs again.
TEST(LoopsTest, PerLoopListenersOfOneQueueLeaveNoConnectionToABusyLoop) {
  Loops loops(2);
  loops.Start();
  auto listeners = ListenPerLoop(loops, "tcp", "127.0.0.1:0", TcpListenOptions{.KeepAlive = {}, .OneQueue = true});
  ASSERT_TRUE(listeners.has_value()) << listeners.error().Message();
  ASSERT_EQ(listeners->size(), 2u);
  const std::string address = listeners->front()->Address().Address;
  EXPECT_EQ((*listeners)[1]->Address().Address, address);

  constexpr int kConns = 40;
  // Forty connections come while loop 1 is held, and one more after the first listener is closed.
  auto seen = std::make_shared<PerLoopAccepts>(loops.Size(), kConns, 1);
  std::vector<std::future<void>> accepting;
  for (size_t i = 0; i < loops.Size(); ++i)
    accepting.push_back(asio::co_spawn(loops.Get(i), AcceptOnLoop((*listeners)[i], &loops, i, seen), asio::use_future));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  // Lets loop 1 go when an assertion returns early. It is declared after `loops`, so it runs
  // before the loops are destroyed. `let_go` keeps the promise from being set twice, which would
  // throw.
  Defer let_go_on_failure([&] {
    if (!let_go) release.set_value();
  });
  std::promise<void> holding;
  asio::post(loops.Get(1), [&holding, released] {
    holding.set_value();
    released.wait();
  });
  // Dialling starts only once loop 1 is really held. Before that, its listener could take a
  // connection and spoil the count of zero expected below.
  holding.get_future().wait();

  std::vector<ConnPtr> clients;
  for (int i = 0; i < kConns; ++i) {
    // Dials go through loop 0, since a coroutine started on the held loop would not run until the
    // release.
    auto client = RunOn(loops.Get(0), DialOne(address));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    clients.push_back(*client);
  }
  bool all = seen->all.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Read before the release, because loop 1 may accept again as soon as its task returns.
  int on_held = seen->OnLoop[1].load();
  release.set_value();
  let_go = true;
  EXPECT_TRUE(all) << seen->Total.load() << " of " << kConns << " accepted while one loop was busy";
  EXPECT_EQ(on_held, 0);
  EXPECT_EQ(seen->Elsewhere.load(), 0);

  // Closing one listener leaves the other accepting from the queue.
  (*listeners)[0]->Close();
  ASSERT_EQ(accepting[0].wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // This is connection 41. Only loop 1's listener is still open, so `all_more` becoming ready
  // shows that the loop which was held accepts again.
  auto late = RunOn(loops.Get(0), DialOne(address));
  ASSERT_TRUE(late.has_value()) << late.error().Message();
  clients.push_back(*late);
  ASSERT_EQ(seen->all_more.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (auto& c : clients) c->Close();
  (*listeners)[1]->Close();
  for (auto& f : accepting) ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  loops.Stop();
  loops.Join();
}

TEST(LoopsTest, PerLoopListenersRefuseAnAddressInUse) {
  Loops loops(2);
  loops.Start();
  auto plain = Listen(loops.Get(0), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  auto shared = ListenPerLoop(loops, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  struct Case {
    std::string Name;
    std::string Address;
  };
  // The second holder is the telling case: per-loop listeners share an address among themselves,
  // yet a separate ListenPerLoop call for the same address must still be refused.
  for (const Case& c : std::vector<Case>{{"held by a listener", (*plain)->Address().Address},
                                         {"held by per-loop listeners", shared->front()->Address().Address}}) {
    SCOPED_TRACE(c.Name);
    auto again = ListenPerLoop(loops, "tcp", c.Address);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), "listen tcp " + c.Address + ": bind: address already in use");
  }
  (*plain)->Close();
  for (auto& l : *shared) l->Close();
  loops.Stop();
  loops.Join();
}

// MoveTo is a plain call, not an awaitable. Wrapping it in a coroutine lets the caller run it on
// the connection's own loop with co_spawn.
asio::awaitable<Result<ConnPtr>> MoveOn(ConnPtr conn, asio::any_io_executor target) { co_return conn->MoveTo(target); }

asio::awaitable<void> MoveExchange(Loops* loops) {
  auto pair = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [client, server] = *pair;
  Status st = co_await WriteText(client, "before");
  BRINMOR_CO_ASSERT_OK(st);
  co_await Sleep(Background(), 10 * Millisecond);  // the bytes wait in the socket

  auto moved = server->MoveTo(loops->Get(1));  // from loop 0
  BRINMOR_CO_ASSERT_OK(moved);
  EXPECT_EQ((*moved)->RemoteAddr(), client->LocalAddr());
  // The old handle is spent.
  uint8_t buf[16];
  auto old = co_await server->Read(buf);
  EXPECT_TRUE(!old && old.error().Is(ErrClosed));
  // Input sent before the move is read on the target loop, and writes go out from there.
  int loop = -1;
  // This coroutine stays suspended on loop 0 while ReadOne runs on loop 1 and resumes once it is
  // done, so `loop` and `got` are never used by both threads at once.
  auto got = co_await asio::co_spawn((*moved)->Executor(), ReadOne(*moved, loops, &loop), asio::use_awaitable);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "before");
  EXPECT_EQ(loop, 1);
  st = co_await asio::co_spawn((*moved)->Executor(), WriteOne(*moved, "after"), asio::use_awaitable);
  BRINMOR_CO_ASSERT_OK(st);
  auto n = co_await client->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(AsText(Bytes(buf, *n)), "after");
  // Once only.
  auto again = co_await asio::co_spawn((*moved)->Executor(), MoveOn(*moved, loops->Get(0)), asio::use_awaitable);
  // The refusal holds even for a move back to loop 0, where the connection came from.
  EXPECT_TRUE(!again && again.error().Is(ErrMovedOnce));
  (*moved)->Close();
  client->Close();

  // A deadline set before the move still holds after it.
  auto second = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(second);
  // The client end sends nothing and stays open, so only this deadline can end the read that
  // starts on loop 1 after the move.
  second->second->SetReadDeadline(Clock::now() + (30 * Millisecond).Chrono());
  auto moved2 = second->second->MoveTo(loops->Get(1));
  BRINMOR_CO_ASSERT_OK(moved2);
  auto timed = co_await asio::co_spawn((*moved2)->Executor(), ReadOne(*moved2, loops, &loop), asio::use_awaitable);
  EXPECT_TRUE(!timed && timed.error().Is(ErrIOTimeout)) << (timed ? *timed : timed.error().Message());
  (*moved2)->Close();
  second->first->Close();

  // An in-memory pipe cannot move.
  auto [p, q] = Pipe(co_await asio::this_coro::executor);
  auto pipe_moved = p->MoveTo(loops->Get(0));
  EXPECT_TRUE(!pipe_moved && pipe_moved.error().Is(ErrNotMovable));
}

TEST(LoopsTest, ConnectionMovesToAnotherLoopOnce) {
  // Runs on loop 0 rather than a test context: a loop's thread may still hold the awaiting
  // context's executor for an instant after it resumed the test, so that context must live
  // until the loops are joined.
  Loops loops(2);
  loops.Start();
  RunOn(loops.Get(0), MoveExchange(&loops));
}

// The highest descriptor open now.
int HighestDescriptor() {
  // Standard error is the lowest answer, also when the directory cannot be opened. The entries "."
  // and ".." parse as 0 and change nothing, while the descriptor opendir itself uses is listed and
  // may be the highest.
  int top = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) top = std::max(top, std::atoi(e->d_name));
    ::closedir(d);
  }
  return top;
}

// Written by AcceptAll and FreeLater without a lock, which works because a single thread runs the
// io_context they share.
struct Exhaustion {
  size_t Accepted = 0;
  size_t AcceptedWhileExhausted = 0;
  Error Err;
};

asio::awaitable<void> AcceptAll(ListenerPtr listener, size_t n, Exhaustion* out) {
  while (out->Accepted < n) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      out->Err = conn.error();
      co_return;
    }
    // Each accepted connection is closed at once and gives its descriptor back, so the two that
    // FreeLater frees are enough to work through the whole backlog.
    ++out->Accepted;
    (*conn)->Close();
  }
}

asio::awaitable<void> FreeLater(std::vector<int>* clients, ListenerPtr listener, bool close_listener,
                                Exhaustion* out) {
  co_await Sleep(Background(), 200 * Millisecond);
  // The snapshot is taken before anything is freed, so it counts only what was accepted with a
  // full table.
  out->AcceptedWhileExhausted = out->Accepted;
  if (close_listener) {
    listener->Close();
    co_return;
  }
  // The kernel keeps these two connections in the backlog although their clients are gone. They
  // are still accepted, and the count can reach the full number queued.
  for (int i = 0; i < 2; ++i) {
    ::close(clients->back());
    clients->pop_back();
  }
}

// Runs in a child process: fills the descriptor table, then frees two descriptors (or closes
// the listener) and checks what Accept did meanwhile.
void ExhaustDescriptors(bool close_listener) {
  asio::io_context ioc(1);
  auto listener = Listen(ioc.get_executor(), "tcp", "127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    std::exit(2);
  }
  auto hp = SplitHostPort((*listener)->Address().Address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->Port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The limit is one above the highest number allowed. With 9 as the highest descriptor it becomes
  // 22, which leaves the twelve numbers 10 to 21 and any gaps below.
  lim.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 1 + 12);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> clients;
  for (;;) {
    // Plain blocking sockets connect without the io_context running: the kernel queues each
    // connection on the listener. Running out of descriptors is the normal way out of this loop.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    clients.push_back(fd);
  }
  // Taken now because FreeLater shortens `clients` while the accepts run.
  const size_t queued = clients.size();
  Exhaustion out;
  asio::co_spawn(ioc, AcceptAll(*listener, queued, &out), asio::detached);
  asio::co_spawn(ioc, FreeLater(&clients, *listener, close_listener, &out), asio::detached);
  // Returns early once both coroutines are done and no work is left; ten seconds is only the upper
  // bound.
  ioc.run_for(std::chrono::seconds(10));
  std::fprintf(stderr, "queued %zu, accepted %zu (%zu while exhausted), error %s\n", queued, out.Accepted,
               out.AcceptedWhileExhausted, out.Err ? out.Err.Message().c_str() : "none");
  // With 12 queued, for example, recovery needs 0 accepted while exhausted, then 12 and no error.
  // Closing the listener needs 0 accepted in all and ErrClosed.
  bool ok = queued >= 4 && out.AcceptedWhileExhausted == 0 &&
            (close_listener ? out.Err.Is(ErrClosed) && out.Accepted == 0 : !out.Err && out.Accepted == queued);
  std::fprintf(stderr, ok ? "as expected\n" : "unexpected\n");
  std::exit(ok ? 0 : 1);
}

TEST(ListenerTest, AcceptWaitsOutDescriptorExhaustion) {
  // In this style the child runs the test binary anew instead of continuing from a fork, so it
  // carries over no threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string Name;
    bool CloseListener;
  };
  for (const Case& c : {Case{"recovers once descriptors are free", false},
                        Case{"closing the listener ends the wait", true}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_EXIT(ExhaustDescriptors(c.CloseListener), ::testing::ExitedWithCode(0), "as expected");
  }
}

TEST(LoopsTest, DrainRunsWhatWasPostedToALoopThatHadEnded) {
  Loops loops(2);
  loops.Start();
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<bool> late{false};
  // Once draining, loop 1 waits until loop 0 ran out of work, then gives it some.
  asio::post(loops.Get(1), [&loops, &late, started] {
    started.wait();
    // The spin is bounded, so if loop 0 never stops the test fails on its checks instead of
    // hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loops.Context(0).stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    asio::post(loops.Get(0), [&late] { late = true; });
  });
  // Loop 1 is let go just before Drain, as Drain blocks this thread. The task counts as work for
  // loop 1 and keeps it running while loop 0 runs dry.
  go.set_value();
  EXPECT_TRUE(loops.Drain(std::chrono::seconds(10)));
  EXPECT_TRUE(late.load());
}

TEST(LoopsTest, DrainStopsALoopThatNeverRunsOutOfWork) {
  Loops loops(2);
  loops.Start();
  // Declared after `loops`, the timer is destroyed first, while the context it belongs to still
  // exists.
  asio::steady_timer forever(loops.Get(0), std::chrono::hours(1));
  bool fired = false;
  forever.async_wait([&fired](boost::system::error_code) { fired = true; });
  EXPECT_FALSE(loops.Drain(std::chrono::milliseconds(50)));
  // The wait is dropped, not completed: its handler does not run during Drain, not even with an
  // error code.
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace brinmor::platform::net
