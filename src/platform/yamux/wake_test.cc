#include "platform/yamux/wake.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/yamux/session.h"

namespace brinmor::platform::yamux {
namespace BRINMOR_UNITY_ID {

Options Quiet() {
  Options o;
  o.EnableKeepAlive = false;
  return o;
}

struct Pair {
  std::unique_ptr<Session> client, server;
  net::ConnPtr a, b;  // a stream: a opened by the client, b accepted by the server
};

asio::awaitable<Status> ReadRest(net::ConnPtr c, net::MutableBytes buf) {
  BRINMOR_CO_TRY_ASSIGN(size_t n, co_await c->Read(buf));
  if (n != buf.size()) co_return Error("short read");
  co_return Ok();
}

asio::awaitable<Result<Pair>> OpenPair() {
  auto ex = co_await asio::this_coro::executor;
  auto [x, y] = net::Pipe(ex, 1 << 20);
  BRINMOR_CO_TRY_ASSIGN(auto client, Client(x, Quiet()));
  BRINMOR_CO_TRY_ASSIGN(auto server, Server(y, Quiet()));
  BRINMOR_CO_TRY_ASSIGN(net::ConnPtr a, co_await client->Open(Background()));
  BRINMOR_CO_TRY(co_await a->Write(net::AsBytes("hi")));
  BRINMOR_CO_TRY_ASSIGN(net::ConnPtr b, co_await server->Accept());
  uint8_t two[2];
  BRINMOR_CO_TRY_ASSIGN(size_t n, co_await b->Read(two));
  if (n != 1 && n != 2) co_return Error("short greeting");
  if (n == 1) {
    BRINMOR_CO_TRY(co_await ReadRest(b, net::MutableBytes(two + 1, 1)));
  }
  co_return Pair{std::move(client), std::move(server), std::move(a), std::move(b)};
}

// Lets every other ready handler of the loop run.
asio::awaitable<void> Settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> ReadInto(net::ConnPtr c, bool when_ready, std::optional<Result<size_t>>* out) {
  uint8_t buf[16];
  if (when_ready) out->emplace(co_await c->ReadWhenReady(buf));
  else out->emplace(co_await c->Read(buf));
}

// What ends a stream read that waits without a deadline, for both kinds of read.
struct Ending {
  const char* Name;
  enum { kData, kDeadline, kCancel, kUserClose, kPeerClose, kSessionClose } how;
  Sentinel const* Want;  // null: one byte read
};

asio::awaitable<void> EndAWaitingRead(Ending c, bool when_ready) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await OpenPair();
  BRINMOR_CO_ASSERT_OK(pair);
  std::optional<Result<size_t>> got;
  asio::cancellation_signal signal;
  asio::co_spawn(ex, ReadInto(pair->b, when_ready, &got), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  co_await Settle();
  BRINMOR_CO_ASSERT(!got.has_value());
  switch (c.how) {
    case Ending::kData:
      BRINMOR_CO_ASSERT_OK(co_await pair->a->Write(net::AsBytes("x")));
      break;
    case Ending::kDeadline:
      pair->b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(1));
      break;
    case Ending::kCancel:
      signal.emit(asio::cancellation_type::terminal);
      break;
    case Ending::kUserClose:
      pair->b->Close();
      break;
    case Ending::kPeerClose:
      BRINMOR_CO_ASSERT_OK(co_await pair->a->CloseWrite());
      break;
    case Ending::kSessionClose:
      pair->server->Close();
      break;
  }
  for (int i = 0; i < 1000 && !got; ++i) co_await Settle();
  if (!got) {
    // A deadline takes its time on the loop's timer.
    auto timer = asio::steady_timer(ex, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    co_await Settle();
  }
  BRINMOR_CO_ASSERT(got.has_value());
  if (!c.Want) {
    BRINMOR_CO_ASSERT_OK(*got);
    EXPECT_EQ(**got, 1u);
  } else {
    BRINMOR_CO_ASSERT(!got->has_value());
    EXPECT_TRUE(got->error().Is(*c.Want)) << got->error().Message();
  }
  if (c.how == Ending::kCancel) {
    // A cancelled read leaves the stream usable.
    got.reset();
    asio::co_spawn(ex, ReadInto(pair->b, when_ready, &got), asio::detached);
    BRINMOR_CO_ASSERT_OK(co_await pair->a->Write(net::AsBytes("y")));
    for (int i = 0; i < 1000 && !got; ++i) co_await Settle();
    BRINMOR_CO_ASSERT(got.has_value());
    BRINMOR_CO_ASSERT_OK(*got);
  }
  pair->client->Close();
  pair->server->Close();
}

TEST(WakeTest, EveryWayAWaitingStreamReadEnds) {
  const Ending cases[] = {
      {"data arrives", Ending::kData, nullptr},
      {"a deadline is set", Ending::kDeadline, &net::ErrIOTimeout},
      {"its coroutine is cancelled", Ending::kCancel, &ErrCanceled},
      {"its user closes it", Ending::kUserClose, &net::ErrClosed},
      {"the peer closes its half", Ending::kPeerClose, &net::ErrEOF},
      {"the session is closed", Ending::kSessionClose, &ErrSessionShutdown},
  };
  for (bool when_ready : {false, true}) {
    for (const Ending& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (when_ready ? ", read when ready" : ", read"));
      testing::RunCoroutine(EndAWaitingRead(c, when_ready));
    }
  }
}

// Round trips of small messages over one stream, an echo on the far side: the readers and
// writers that the session's loops wake run at once, never from a handler posted for a later
// turn of the event loop.
struct Trips {
  uint64_t Resumed = 0;
  uint64_t ResumedPosted = 0;
  int RoundTrips = 0;
  bool Ok = false;
};

asio::awaitable<void> Echo(net::ConnPtr c) {
  uint8_t buf[256];
  for (;;) {
    auto n = co_await c->ReadWhenReady(buf);
    if (!n) co_return;
    if (!co_await c->Write(net::Bytes(buf, *n))) co_return;
  }
}

asio::awaitable<void> RoundTrips(Trips* t) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await OpenPair();
  BRINMOR_CO_ASSERT_OK(pair);
  asio::co_spawn(ex, Echo(pair->b), asio::detached);
  co_await Settle();
  WakeQueue& q = WakeQueue::Of(ex);
  uint64_t resumed = q.Resumed(), posted = q.ResumedPosted();
  uint8_t msg[64] = {1, 2, 3};
  for (int i = 0; i < 100; ++i) {
    BRINMOR_CO_ASSERT_OK(co_await pair->a->Write(msg));
    size_t got = 0;
    uint8_t back[64];
    while (got < sizeof back) {
      auto n = co_await pair->a->Read(net::MutableBytes(back + got, sizeof back - got));
      BRINMOR_CO_ASSERT_OK(n);
      got += *n;
    }
    ++t->RoundTrips;
  }
  t->Resumed = q.Resumed() - resumed;
  t->ResumedPosted = q.ResumedPosted() - posted;
  t->Ok = true;
  pair->client->Close();
  pair->server->Close();
}

TEST(WakeTest, RoundTripsWakeTheirReadersAndWritersWithoutALoopTurn) {
  Trips t;
  testing::RunCoroutine(RoundTrips(&t));
  ASSERT_TRUE(t.Ok);
  // Each round trip wakes at least each side's reader and the writer of each session.
  EXPECT_GE(t.Resumed, 4u * t.RoundTrips);
  EXPECT_EQ(t.ResumedPosted, 0u);
}

// The peer's last bytes and its end, arriving after this side ended its half and while no read
// waits, are still read: the stream leaves the session's table, not its reader's bytes.
asio::awaitable<void> LastBytesAfterBothEnds(bool when_ready) {
  auto pair = co_await OpenPair();
  BRINMOR_CO_ASSERT_OK(pair);
  BRINMOR_CO_ASSERT_OK(co_await pair->a->CloseWrite());
  uint8_t buf[16];
  auto end = co_await pair->b->Read(buf);
  BRINMOR_CO_ASSERT(!end.has_value());
  EXPECT_TRUE(end.error().Is(net::ErrEOF));
  BRINMOR_CO_ASSERT_OK(co_await pair->b->Write(net::AsBytes("last")));
  BRINMOR_CO_ASSERT_OK(co_await pair->b->CloseWrite());
  co_await Settle();
  co_await Settle();
  EXPECT_EQ(pair->client->NumStreams(), 0u) << "both ends are done";
  std::optional<Result<size_t>> got;
  co_await ReadInto(pair->a, when_ready, &got);
  BRINMOR_CO_ASSERT(got.has_value());
  BRINMOR_CO_ASSERT_OK(*got);
  EXPECT_EQ(**got, 4u);
  auto eof = co_await pair->a->Read(buf);
  BRINMOR_CO_ASSERT(!eof.has_value());
  EXPECT_TRUE(eof.error().Is(net::ErrEOF));
  pair->client->Close();
  pair->server->Close();
}

TEST(WakeTest, LastBytesAfterBothEndsAreRead) {
  for (bool when_ready : {false, true}) {
    SCOPED_TRACE(when_ready ? "read when ready" : "read");
    testing::RunCoroutine(LastBytesAfterBothEnds(when_ready));
  }
}

// A loop destroyed while coroutines wait: their continuations are destroyed with it, and so is
// what their frames hold (here a session and a marker), as with the loop's own operations.
asio::awaitable<void> WaitForever(std::shared_ptr<int> marker, bool* waiting) {
  auto pair = co_await OpenPair();
  if (!pair) co_return;
  uint8_t buf[4];
  *waiting = true;
  auto n = co_await pair->b->Read(buf);
  (void)n;
  (void)marker;
}

TEST(WakeTest, ADestroyedLoopDestroysTheCoroutinesThatWait) {
  auto marker = std::make_shared<int>(1);
  std::weak_ptr<int> watch = marker;
  bool waiting = false;
  {
    asio::io_context loop(1);
    asio::co_spawn(loop, WaitForever(std::move(marker), &waiting), asio::detached);
    for (int i = 0; i < 100000 && !waiting; ++i) loop.run_one();
    for (int i = 0; i < 64; ++i) loop.poll_one();
    ASSERT_TRUE(waiting);
    ASSERT_FALSE(watch.expired()) << "the reader still waits";
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace brinmor::platform::yamux
