#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/net/addr_port.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/tcp.h"
#include "platform/net/testing/tcp_settings.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;
using testing::ReadAll;
using testing::TcpPair;
using testing::WriteText;

// Reads the whole request, then answers with its length and the request itself.
asio::awaitable<void> ServeOne(ListenerPtr listener) {
  auto conn = co_await listener->Accept();
  BRINMOR_CO_ASSERT_OK(conn);
  auto request = co_await ReadAll(*conn);
  BRINMOR_CO_ASSERT_OK(request);
  auto st = co_await WriteText(*conn, Sprintf("%d:%s", request->size(), *request));
  BRINMOR_CO_ASSERT_OK(st);
  st = co_await (*conn)->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
}

asio::awaitable<void> AskOne(std::string network, std::string address, std::string request, std::string* answer) {
  auto conn = co_await Dial(Background(), network, address);
  BRINMOR_CO_ASSERT_OK(conn);
  auto st = co_await WriteText(*conn, request);
  BRINMOR_CO_ASSERT_OK(st);
  // After the half-close the peer reads EOF, and this side can still read its answer.
  st = co_await (*conn)->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
  auto got = co_await ReadAll(*conn);
  BRINMOR_CO_ASSERT_OK(got);
  *answer = *got;
  // Writing after the half-close is refused.
  st = co_await WriteText(*conn, "late");
  EXPECT_TRUE(st.Err().Is(ErrClosed)) << st.Err().Message();
  (*conn)->Close();
}

asio::awaitable<void> EchoHalfClose(std::string network, std::string address, std::string* answer) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, network, address);
  BRINMOR_CO_ASSERT_OK(listener);
  Addr addr = (*listener)->Address();
  std::string big(300000, 'x');  // more than a socket buffer
  co_await (ServeOne(*listener) && AskOne(network, addr.Address, "hello" + big, answer));
  (*listener)->Close();
}

TEST(TcpTest, EchoWithHalfClose) {
  std::string answer;
  RunCoroutine(EchoHalfClose("tcp", "127.0.0.1:0", &answer));
  EXPECT_EQ(answer, "300005:hello" + std::string(300000, 'x'));
}

TEST(UnixTest, EchoWithHalfCloseAndSocketFileRemoved) {
  brinmor::testing::TempDir dir("brinmor-net");
  const std::filesystem::path path = dir / "echo.sock";
  std::string answer;
  RunCoroutine(EchoHalfClose("unix", path.string(), &answer));
  EXPECT_EQ(answer, "300005:hello" + std::string(300000, 'x'));
  EXPECT_FALSE(std::filesystem::exists(path));
}

BRINMOR_CO_TEST(TcpTest, AddressesAndOptions) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  Addr addr = (*listener)->Address();
  EXPECT_EQ(addr.Network, "tcp");
  EXPECT_TRUE(addr.Address.starts_with("127.0.0.1:")) << addr.Address;
  EXPECT_NE(addr.Address, "127.0.0.1:0");
  // The same port again is refused while it is in use.
  auto again = Listen(ex, "tcp", addr.Address);
  BRINMOR_CO_ASSERT(!again.has_value());
  EXPECT_EQ(again.error().Message(), "listen tcp " + addr.Address + ": bind: address already in use");

  auto client = co_await Dial(Background(), "tcp", addr.Address);
  BRINMOR_CO_ASSERT_OK(client);
  auto server = co_await (*listener)->Accept();
  BRINMOR_CO_ASSERT_OK(server);
  EXPECT_EQ((*client)->RemoteAddr(), addr);
  EXPECT_EQ((*server)->LocalAddr(), addr);
  EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
  auto tcp = std::dynamic_pointer_cast<TcpConn>(*client);
  BRINMOR_CO_ASSERT(tcp != nullptr);
  EXPECT_TRUE(tcp->SetKeepAlive(true).has_value());
  EXPECT_TRUE(tcp->SetKeepAlivePeriod(Hour).has_value());
  EXPECT_TRUE(tcp->SetNoDelay(true).has_value());
  (*client)->Close();
  (*server)->Close();
  (*listener)->Close();
}

enum class PeerEnd { kHalfClose, kClose, kReset };

struct HalfCloseAfter {
  Error Read;         // how our read saw the peer's end
  Status CloseWrite;  // our half-close after it
  std::string local, remote;
};

// A peer on a plain socket ends as told; our side reads that end, then half-closes.
asio::awaitable<void> HalfCloseAfterPeerEnd(PeerEnd end, HalfCloseAfter* out) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  auto at = ParseAddrPort((*listener)->Address().Address);
  BRINMOR_CO_ASSERT_OK(at);
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(at->Port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  BRINMOR_CO_ASSERT(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
  auto conn = co_await (*listener)->Accept();
  BRINMOR_CO_ASSERT_OK(conn);
  switch (end) {
    case PeerEnd::kHalfClose:
      ::shutdown(peer, SHUT_WR);
      break;
    case PeerEnd::kClose:
      ::close(peer);
      peer = -1;
      break;
    case PeerEnd::kReset: {
      linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(peer);
      peer = -1;
      break;
    }
  }
  uint8_t buf[16];
  auto n = co_await (*conn)->Read(buf);
  out->Read = n ? Error("read returned data") : n.error();
  out->CloseWrite = co_await (*conn)->CloseWrite();
  out->local = (*conn)->LocalAddr().Address;
  out->remote = (*conn)->RemoteAddr().Address;
  (*conn)->Close();
  if (peer >= 0) ::close(peer);
  (*listener)->Close();
}

// A half-close after the peer left in order goes through; after a reset it says that the
// peer is gone, as ErrNotConnected, so that a copy's end can tell that from a fault.
TEST(TcpTest, AHalfCloseAfterAResetSaysThePeerIsGone) {
  struct Case {
    const char* Name;
    PeerEnd End;
    bool ReadEof;
    bool Gone;
  } cases[] = {
      {"the peer half-closed", PeerEnd::kHalfClose, true, false},
      {"the peer closed", PeerEnd::kClose, true, false},
      {"the peer reset", PeerEnd::kReset, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HalfCloseAfter got;
    RunCoroutine(HalfCloseAfterPeerEnd(c.End, &got));
    EXPECT_EQ(got.Read.Is(ErrEOF), c.ReadEof) << got.Read.Message();
    if (!c.Gone) {
      EXPECT_TRUE(got.CloseWrite.has_value()) << got.CloseWrite.error().Message();
      continue;
    }
    ASSERT_FALSE(got.CloseWrite.has_value());
    EXPECT_TRUE(got.CloseWrite.error().Is(ErrNotConnected));
    EXPECT_EQ(got.CloseWrite.error().Message(),
              Sprintf("close-write tcp %s->%s: transport endpoint is not connected", got.local, got.remote));
  }
}

// An accepted connection's local address is the one it was reached at, also when the listener
// listens on every address; its remote address is the dialling end's local one, and the other
// way round.
asio::awaitable<void> AcceptedAddresses(std::string network, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, network, address);
  BRINMOR_CO_ASSERT_OK(listener);
  auto port = SplitHostPort((*listener)->Address().Address);
  BRINMOR_CO_ASSERT_OK(port);
  std::string reached = "127.0.0.1:" + port->Port;
  auto client = co_await Dial(Background(), "tcp", reached);
  BRINMOR_CO_ASSERT_OK(client);
  auto server = co_await (*listener)->Accept();
  BRINMOR_CO_ASSERT_OK(server);
  EXPECT_EQ((*server)->LocalAddr().Address, reached);
  EXPECT_EQ((*client)->RemoteAddr().Address, reached);
  EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
  EXPECT_NE((*client)->LocalAddr().Address, reached);
  (*client)->Close();
  (*server)->Close();
  (*listener)->Close();
}

TEST(TcpTest, AcceptedAndDialledEndsKnowTheirAddresses) {
  for (auto [network, address] : {std::pair{"tcp", "127.0.0.1:0"}, std::pair{"tcp4", ":0"}}) {
    SCOPED_TRACE(address);
    RunCoroutine(AcceptedAddresses(network, address));
  }
}

// The settings of a connection as the system reports them, after a listener set some once for
// all it accepts and the connection then asked for others: a setting asked for must reach the
// socket even where the connection skips a system call because it knows the socket has it.
struct SettingsCase {
  std::string Name;
  std::optional<Duration> ListenerKeepAlive;
  bool Accepted = true;  // else the dialled end
  bool Moved = false;    // moved to a loop (the same one) before asking
  std::function<void(TcpConn&)> ask;
  bool NoDelay = true;
  bool KeepAlive = false;
  int Period = 0;  // seconds of idle and of interval; 0: the system's defaults (never set)
};

int SystemSetting(const char* path) {
  std::ifstream f(path);
  int v = 0;
  f >> v;
  return v;
}

asio::awaitable<void> SettingsAfter(SettingsCase c, testing::TcpSettings* got) {
  auto ex = co_await asio::this_coro::executor;
  ListenOptions options;
  options.Tcp.KeepAlive = c.ListenerKeepAlive;
  auto listener = Listen(ex, "tcp", "127.0.0.1:0", options);
  BRINMOR_CO_ASSERT_OK(listener);
  auto client = co_await Dial(Background(), "tcp", (*listener)->Address().Address);
  BRINMOR_CO_ASSERT_OK(client);
  auto server = co_await (*listener)->Accept();
  BRINMOR_CO_ASSERT_OK(server);
  ConnPtr conn = c.Accepted ? *server : *client;
  if (c.Moved) {
    auto moved = conn->MoveTo(ex);
    BRINMOR_CO_ASSERT_OK(moved);
    conn = *moved;
  }
  auto tcp = std::dynamic_pointer_cast<TcpConn>(conn);
  BRINMOR_CO_ASSERT(tcp != nullptr);
  if (c.ask) c.ask(*tcp);
  auto settings = testing::ReadTcpSettings(conn);
  BRINMOR_CO_ASSERT_OK(settings);
  *got = *settings;
  for (const ConnPtr& x : {*client, *server, conn}) x->Close();
  (*listener)->Close();
}

TEST(TcpTest, SettingsReachTheSocketWhetherInheritedOrAskedFor) {
  auto keep_alive = [](Duration period) {
    return [period](TcpConn& c) {
      EXPECT_TRUE(c.SetKeepAlive(true).has_value());
      EXPECT_TRUE(c.SetKeepAlivePeriod(period).has_value());
    };
  };
  auto keep_alive_off = [](TcpConn& c) { EXPECT_TRUE(c.SetKeepAlive(false).has_value()); };
  auto delay_on = [](TcpConn& c) { EXPECT_TRUE(c.SetNoDelay(false).has_value()); };
  const std::vector<SettingsCase> cases = {
      {"accepted, inherited from the listener", 60 * Second, true, false, nullptr, true, true, 60},
      {"accepted, the listener's again", 60 * Second, true, false, keep_alive(60 * Second), true, true, 60},
      {"accepted, another period", 60 * Second, true, false, keep_alive(30 * Second), true, true, 30},
      {"accepted, keep-alive off", 60 * Second, true, false, keep_alive_off, true, false, 60},
      {"accepted, delay on", 60 * Second, true, false, delay_on, false, true, 60},
      {"accepted from a listener without keep-alive", std::nullopt, true, false, nullptr, true, false, 0},
      {"accepted, then asked for keep-alive", std::nullopt, true, false, keep_alive(60 * Second), true, true, 60},
      {"accepted and moved, keep-alive off", 60 * Second, true, true, keep_alive_off, true, false, 60},
      {"accepted and moved, another period", 60 * Second, true, true, keep_alive(45 * Second), true, true, 45},
      {"dialled", 60 * Second, false, false, nullptr, true, false, 0},
      {"dialled, asked for keep-alive", 60 * Second, false, false, keep_alive(1500 * Millisecond), true, true, 2},
  };
  const int default_idle = SystemSetting("/proc/sys/net/ipv4/tcp_keepalive_time");
  const int default_interval = SystemSetting("/proc/sys/net/ipv4/tcp_keepalive_intvl");
  ASSERT_NE(default_idle, 60) << "the system's default hides whether the listener's period was set";
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TcpSettings got;
    RunCoroutine(SettingsAfter(c, &got));
    testing::TcpSettings want{.NoDelay = c.NoDelay,
                              .KeepAlive = c.KeepAlive,
                              .KeepIdle = c.Period != 0 ? c.Period : default_idle,
                              .KeepInterval = c.Period != 0 ? c.Period : default_interval};
    EXPECT_EQ(got, want);
  }
}

TEST(ListenTest, BadAddresses) {
  asio::io_context ioc;
  struct Case {
    std::string network, address, err;
  };
  const std::vector<Case> cases = {
      {"tcp", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"tcp6", "127.0.0.1:0", "listen tcp6 127.0.0.1:0: no suitable address"},
      {"udp", "127.0.0.1:0", "listen udp 127.0.0.1:0: unknown network udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto l = Listen(ioc.get_executor(), c.network, c.address);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Message(), c.err);
  }
}

// Sets the deadline once the read has started, so that it lands on a pending read: the reader
// sets `reading` just before its read, and this wait resumes only after the reader has parked.
asio::awaitable<void> SetDeadlineSoon(ConnPtr conn, const Event* reading) {
  BRINMOR_CO_ASSERT_OK(co_await reading->Wait(Background()));
  conn->SetReadDeadline(Clock::now() + (30 * Millisecond).Chrono());
}

// Reads once and expects the error `want`; sets `reading`, when given, just before the read.
asio::awaitable<void> ReadExpecting(ConnPtr conn, const Sentinel* want, Event* reading = nullptr) {
  uint8_t buf[16];
  if (reading != nullptr) reading->Set();
  auto n = co_await conn->Read(buf);
  BRINMOR_CO_ASSERT(!n.has_value());
  EXPECT_TRUE(n.error().Is(*want)) << n.error().Message();
  EXPECT_EQ(n.error().Message(), want->Text());
}

BRINMOR_CO_TEST(TcpTest, DeadlineEndsPendingAndLaterOperations) {
  auto pair = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [a, b] = *pair;
  uint8_t buf[16];

  // A deadline set on a pending read ends it.
  Event reading;
  co_await (ReadExpecting(a, &ErrIOTimeout, &reading) && SetDeadlineSoon(a, &reading));
  // A deadline in the past fails later reads at once, but not writes.
  auto n = co_await a->Read(buf);
  EXPECT_TRUE(n.error().Is(ErrIOTimeout));
  auto st = co_await WriteText(a, "ping");
  EXPECT_TRUE(st.has_value());
  // Lifting it makes the connection usable again.
  a->SetReadDeadline(std::nullopt);
  st = co_await WriteText(b, "pong");
  BRINMOR_CO_ASSERT_OK(st);
  n = co_await a->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(AsText(Bytes(buf, *n)), "pong");

  // A write that cannot finish (the peer does not read) ends at its deadline.
  b->SetWriteDeadline(Clock::now() + (50 * Millisecond).Chrono());
  std::string huge(64 << 20, 'z');
  st = co_await WriteText(b, huge);
  EXPECT_TRUE(st.Err().Is(ErrIOTimeout)) << st.Err().Message();
  a->Close();
  b->Close();
}

// Once the reader has parked in its read (after `reading` is set), closes the connection from a
// thread of its own.
asio::awaitable<void> CloseFromAnotherThread(ConnPtr conn, const Event* reading) {
  BRINMOR_CO_ASSERT_OK(co_await reading->Wait(Background()));
  std::thread closer([conn] { conn->Close(); });
  closer.join();
}

BRINMOR_CO_TEST(TcpTest, CloseFromAnotherThreadEndsPendingRead) {
  auto pair = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [a, b] = *pair;
  // Close comes from another thread while the read waits.
  Event reading;
  co_await (ReadExpecting(a, &ErrClosed, &reading) && CloseFromAnotherThread(a, &reading));
  // Later operations fail the same way; the peer sees the end of the stream.
  co_await ReadExpecting(a, &ErrClosed);
  auto st = co_await WriteText(a, "x");
  EXPECT_TRUE(st.Err().Is(ErrClosed));
  co_await ReadExpecting(b, &ErrEOF);
  a->Close();  // idempotent
  b->Close();
}

asio::awaitable<void> ReadInTask(ConnPtr conn, Error* out, Event* reading) {
  uint8_t buf[16];
  reading->Set();
  auto n = co_await conn->Read(buf);
  *out = n.has_value() ? Error("read returned data") : n.error();
}

BRINMOR_CO_TEST(TcpTest, StoppingTheTaskEndsPendingRead) {
  auto pair = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [a, b] = *pair;
  Error err;
  TaskGroup group(co_await asio::this_coro::executor);
  Event reading;
  group.Spawn(ReadInTask(a, &err, &reading));
  BRINMOR_CO_ASSERT_OK(co_await reading.Wait(Background()));  // resumes once the read is pending
  EXPECT_TRUE(co_await group.Stop(5 * Second));
  EXPECT_TRUE(err.Is(brinmor::ErrCanceled)) << err.Message();
  // The connection itself is still open.
  auto st = co_await WriteText(b, "still here");
  BRINMOR_CO_ASSERT_OK(st);
  uint8_t buf[32];
  auto n = co_await a->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(AsText(Bytes(buf, *n)), "still here");
  a->Close();
  b->Close();
}

asio::awaitable<void> AcceptThenClose(ListenerPtr listener, Event* accepting) {
  accepting->Set();
  auto conn = co_await listener->Accept();
  BRINMOR_CO_ASSERT(!conn.has_value());
  EXPECT_TRUE(conn.error().Is(ErrClosed));
  auto again = co_await listener->Accept();
  EXPECT_TRUE(again.error().Is(ErrClosed));
}

// Once the acceptor has parked in its accept (after `accepting` is set), closes the listener
// from a thread of its own.
asio::awaitable<void> CloseListenerFromAnotherThread(ListenerPtr listener, const Event* accepting) {
  BRINMOR_CO_ASSERT_OK(co_await accepting->Wait(Background()));
  std::thread closer([listener] { listener->Close(); });
  closer.join();
}

BRINMOR_CO_TEST(ListenerTest, CloseEndsPendingAccept) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  Event accepting;
  co_await (AcceptThenClose(*listener, &accepting) && CloseListenerFromAnotherThread(*listener, &accepting));
}

asio::awaitable<void> DialClosedPort(Error* out) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  std::string address = (*listener)->Address().Address;
  (*listener)->Close();
  co_await Sleep(Background(), Millisecond);  // lets the close run
  auto conn = co_await Dial(Background(), "tcp", address);
  BRINMOR_CO_ASSERT(!conn.has_value());
  *out = conn.error();
  EXPECT_EQ(out->Message(), "dial tcp " + address + ": connect: connection refused");
}

TEST(DialTest, ClosedPortIsRefused) {
  Error err;
  RunCoroutine(DialClosedPort(&err));
  EXPECT_TRUE(err);
}

TEST(DialTest, BadAddresses) {
  struct Case {
    std::string network, address, err;
  };
  const std::vector<Case> cases = {
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"tcp6", "127.0.0.1:1", "dial tcp6 127.0.0.1:1: no suitable address found"},
      {"unix", "/nonexistent/brinmor.sock",
       "dial unix /nonexistent/brinmor.sock: connect: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto conn = RunCoroutine(Dial(Background(), c.network, c.address));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.err);
  }
}

asio::awaitable<void> CancelSoon(CancelFunc cancel) {
  co_await Sleep(Background(), 50 * Millisecond);
  cancel();
}

asio::awaitable<void> DialThenCancel(std::string address, Error* out) {
  auto [ctx, cancel] = WithCancel(Background());
  auto both = co_await (Dial(ctx, "tcp", address) && CancelSoon(cancel));
  if (both.has_value()) {
    ADD_FAILURE() << "dial succeeded";
    co_return;
  }
  *out = both.error();
}

TEST(DialTest, HonoursContextAndTimeout) {
  testing::StuckListener stuck;
  Error err;
  RunCoroutine(DialThenCancel(stuck.Address(), &err));
  EXPECT_TRUE(err.Is(brinmor::ErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message(), "dial tcp " + stuck.Address() + ": context canceled");

  // A time-out that has run out before the connect starts (a busy loop, a tiny setting) still
  // ends the dial: the stop came before there was a connect to cancel.
  auto spent = RunCoroutine(Dial(Background(), "tcp", stuck.Address(), Nanosecond));
  ASSERT_FALSE(spent.has_value());
  EXPECT_TRUE(spent.error().Is(ErrIOTimeout)) << spent.error().Message();

  auto timed = RunCoroutine(Dial(Background(), "tcp", stuck.Address(), 50 * Millisecond));
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(ErrIOTimeout));
  EXPECT_EQ(timed.error().Message(), "dial tcp " + stuck.Address() + ": i/o timeout");

  auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
  auto by_ctx = RunCoroutine(Dial(ctx, "tcp", stuck.Address()));
  ASSERT_FALSE(by_ctx.has_value());
  EXPECT_EQ(by_ctx.error().Message(), "dial tcp " + stuck.Address() + ": context deadline exceeded");
  cancel();

  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  auto early = RunCoroutine(Dial(done, "tcp", stuck.Address()));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(brinmor::ErrCanceled));
}

asio::awaitable<void> DialByName(std::string* out) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "tcp4", "localhost:0");
  BRINMOR_CO_ASSERT_OK(listener);
  auto port = SplitHostPort((*listener)->Address().Address)->Port;
  auto conn = co_await Dial(Background(), "tcp4", "localhost:" + port);
  BRINMOR_CO_ASSERT_OK(conn);
  *out = (*conn)->RemoteAddr().Address;
  (*conn)->Close();
  (*listener)->Close();
}

TEST(DialTest, ResolvesHostNames) {
  std::string remote;
  RunCoroutine(DialByName(&remote));
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
}

}  // namespace
}  // namespace brinmor::platform::net
