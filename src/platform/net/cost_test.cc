// What the socket connections cost in system calls, counted on the test's own thread: the
// routing proxy and the relay pay these for every connection.

#include <fcntl.h>
#include <poll.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/socket_internal.h"
#include "platform/net/testing/alloc_counts.h"
#include "platform/net/testing/syscall_counts.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using testing::SyscallCounts;
using testing::ThreadAllocations;
using testing::ThreadSyscalls;

int Descriptor(const ConnPtr& conn) { return dynamic_cast<internal::SocketHandle&>(*conn).Descriptor(); }
bool NonBlocking(const ConnPtr& conn) { return (::fcntl(Descriptor(conn), F_GETFL) & O_NONBLOCK) != 0; }

// Waits (in the system, up to 10 s) until conn has input to read.
bool InputThere(const ConnPtr& conn) {
  pollfd p{.fd = Descriptor(conn), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 10000) == 1;
}

struct Costs {
  SyscallCounts dial, accept, move, close_dialled, close_accepted, close_moved;
};

asio::awaitable<void> MeasureCosts(Costs* out) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  SyscallCounts before = ThreadSyscalls();
  auto client = co_await Dial(Background(), "tcp", (*listener)->Address().Address);
  out->dial = ThreadSyscalls() - before;
  BRINMOR_CO_ASSERT_OK(client);
  before = ThreadSyscalls();
  auto accepted = co_await (*listener)->Accept();
  out->accept = ThreadSyscalls() - before;
  BRINMOR_CO_ASSERT_OK(accepted);
  auto other = co_await Dial(Background(), "tcp", (*listener)->Address().Address);
  BRINMOR_CO_ASSERT_OK(other);
  auto to_move = co_await (*listener)->Accept();
  BRINMOR_CO_ASSERT_OK(to_move);
  before = ThreadSyscalls();
  auto moved = (*to_move)->MoveTo(ex);
  out->move = ThreadSyscalls() - before;
  BRINMOR_CO_ASSERT_OK(moved);

  // Each socket is non-blocking as Asio was told: else a read that finds nothing would hang
  // the loop.
  for (const ConnPtr& c : {*client, *accepted, *moved}) EXPECT_TRUE(NonBlocking(c));
  // And each works: bytes both ways, a read when ready that must wait, the end of the stream.
  for (auto [from, to] : {std::pair{*client, *accepted}, std::pair{*accepted, *client}, std::pair{*other, *moved}}) {
    auto st = co_await testing::WriteText(from, "ping");
    BRINMOR_CO_ASSERT_OK(st);
    st = co_await from->CloseWrite();
    BRINMOR_CO_ASSERT_OK(st);
    auto got = co_await testing::ReadAll(to);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "ping");
  }

  // Closing the only descriptor of a socket takes it out of epoll by itself.
  before = ThreadSyscalls();
  (*client)->Close();
  out->close_dialled = ThreadSyscalls() - before;
  before = ThreadSyscalls();
  (*accepted)->Close();
  out->close_accepted = ThreadSyscalls() - before;
  before = ThreadSyscalls();
  (*moved)->Close();
  out->close_moved = ThreadSyscalls() - before;
  (*other)->Close();
  (*listener)->Close();
}

TEST(ConnCostTest, SocketsChangeModeOnceAndLeaveEpollByTheirClose) {
  Costs c;
  RunCoroutine(MeasureCosts(&c));
  // A dial makes its socket non-blocking when it opens it: no ioctl (Asio's connect made two
  // and a poll), and it asks the system for the connect's outcome once.
  EXPECT_EQ(c.dial.Ioctl, 0) << c.dial;
  EXPECT_EQ(c.dial.Poll, 0) << c.dial;
  // An accepted socket is non-blocking from its accept4 on.
  EXPECT_EQ(c.accept.Ioctl, 0) << c.accept;
  EXPECT_EQ(c.move.Ioctl, 0) << c.move;
  for (const SyscallCounts* close : {&c.close_dialled, &c.close_accepted, &c.close_moved})
    EXPECT_EQ(close->EpollCtl, 0) << *close;
}

struct DialCosts {
  std::vector<SyscallCounts> Dials;
  // Of the last dial and its accept, after the earlier ones filled the caches that every later
  // connection reuses (Asio's descriptor states, its recycled handler memory).
  int64_t DialAllocations = 0, accept_allocations = 0;
  Addr local, remote, accepted_local, accepted_remote;
};

asio::awaitable<void> MeasureDials(DialCosts* out) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  for (int i = 0; i < 16; ++i) {
    SyscallCounts before = ThreadSyscalls();
    int64_t allocations = ThreadAllocations();
    auto conn = co_await Dial(Background(), "tcp", (*listener)->Address().Address, 10 * Second);
    out->DialAllocations = ThreadAllocations() - allocations;
    out->Dials.push_back(ThreadSyscalls() - before);
    BRINMOR_CO_ASSERT_OK(conn);
    allocations = ThreadAllocations();
    auto accepted = co_await (*listener)->Accept();
    out->accept_allocations = ThreadAllocations() - allocations;
    BRINMOR_CO_ASSERT_OK(accepted);
    out->local = (*conn)->LocalAddr();
    out->remote = (*conn)->RemoteAddr();
    (*conn)->Close();
    (*accepted)->Close();
    // Still told after the close, as the connection statistics ask for them.
    out->accepted_local = (*accepted)->LocalAddr();
    out->accepted_remote = (*accepted)->RemoteAddr();
  }
  (*listener)->Close();
}

// A loopback handshake is mostly over when the first connect call returns: asking again finds
// it done, so such a dial under a time-out waits on nothing: no turn of the loop for
// writability (and its epoll_ctl), no getsockopt for the outcome, no timer for the time-out.
// A connect still on its way (the system may finish the handshake later) waits as before.
TEST(ConnCostTest, ADialThatNeedNotWaitArmsNoTimerAndAsksNoOutcome) {
  DialCosts c;
  RunCoroutine(MeasureDials(&c));
  int at_once = 0;
  for (const SyscallCounts& d : c.Dials) {
    SCOPED_TRACE(::testing::Message() << d);
    if (d.Getsockopt == 0) {
      ++at_once;
      EXPECT_EQ(d.Connect, 2);
      EXPECT_EQ(d.EpollCtl, 1);  // the socket's registration, nothing more
      EXPECT_EQ(d.TimerfdSettime, 0);
    } else {
      EXPECT_EQ(d.Getsockopt, 1);
      EXPECT_GE(d.TimerfdSettime, 1);
    }
  }
  EXPECT_GT(at_once, 0);
}

// A dial to an address and an accept cost the connection object and the coroutine frames, and
// nothing for a name lookup that is not made, for the text of addresses nobody asks for, or
// for a callback on a context that never ends. The addresses are written out when asked for,
// also after the close.
TEST(ConnCostTest, ADialAndAnAcceptAllocateNoAddressTextAndNoLookup) {
  DialCosts c;
  RunCoroutine(MeasureDials(&c));
  // The dial: its state, the connection, the frame of Dial itself.
  EXPECT_LE(c.DialAllocations, 3);
  // The accept: the connection, the frame of Accept.
  EXPECT_LE(c.accept_allocations, 2);
  EXPECT_EQ(c.local.Network, "tcp");
  EXPECT_EQ(c.remote, c.accepted_local);
  EXPECT_EQ(c.local, c.accepted_remote);
  EXPECT_TRUE(c.remote.Address.starts_with("127.0.0.1:")) << c.remote.Address;
  EXPECT_NE(c.local.Address, c.remote.Address);
}

// Writes after a turn of the loop, so that a read started now finds nothing yet.
asio::awaitable<void> WriteLater(ConnPtr conn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  auto st = co_await testing::WriteText(conn, "later");
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

struct ReadTimers {
  SyscallCounts ready, waiting;
};

asio::awaitable<void> MeasureReadTimers(ReadTimers* out) {
  auto pair = co_await testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [client, server] = *pair;
  server->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  uint8_t buf[64];

  auto st = co_await testing::WriteText(client, "hello");
  BRINMOR_CO_ASSERT_OK(st);
  BRINMOR_CO_ASSERT(InputThere(server));
  SyscallCounts before = ThreadSyscalls();
  auto n = co_await server->Read(buf);
  out->ready = ThreadSyscalls() - before;
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(*n, 5u);

  // Nothing there: the read waits, under its deadline's timer, for what comes.
  before = ThreadSyscalls();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, WriteLater(client), asio::detached);
  n = co_await server->Read(buf);
  out->waiting = ThreadSyscalls() - before;
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(*n, 5u);
  client->Close();
  server->Close();
}

TEST(ConnCostTest, AReadUnderADeadlineArmsItsTimerOnlyWhenItMustWait) {
  ReadTimers t;
  RunCoroutine(MeasureReadTimers(&t));
  EXPECT_EQ(t.ready.TimerfdSettime, 0) << t.ready;
  EXPECT_GE(t.waiting.TimerfdSettime, 1) << t.waiting;
}

}  // namespace
}  // namespace brinmor::platform::net
