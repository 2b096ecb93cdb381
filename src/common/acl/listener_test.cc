/*
 * Checks that connections the gate refuses are closed and skipped inside one Accept call, so the
 * caller sees just the ones that pass. The first test runs a real ACL over in-memory pipes whose
 * ends claim made-up remote addresses, with a scripted inner listener that counts its calls. The
 * second replaces the ACL with a plain function, and the last repeats the refusal with kernel
 * sockets on loopback addresses. Log lines go to a capture writer, which lets the tests compare
 * them as text.
 */
#include "common/acl/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <string>
#include <vector>

#include "common/conn/testing_internal.h"
#include "platform/base/defer.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::common::acl {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
using brinmor::testing::RunCoroutine;

// A pipe end that claims another remote address.
class AddrConn final : public platform::net::WrappedConn {
 public:
  AddrConn(platform::net::ConnPtr inner, std::string remote) : WrappedConn(std::move(inner)), remote_(std::move(remote)) {}
  // The ACL decides from the text of this address, so a pipe end can stand for a peer of any
  // network, or for one whose address does not parse.
  platform::net::Addr RemoteAddr() const override { return {"tcp", remote_}; }

 private:
  std::string remote_;
};

// Hands out its connections in order, then fails with `end`.
class FakeListener final : public platform::net::Listener {
 public:
  FakeListener(std::deque<platform::net::ConnPtr> conns, Error end) : conns_(std::move(conns)), end_(std::move(end)) {}
  asio::awaitable<Result<platform::net::ConnPtr>> Accept() override {
    // Counts every call, the failing ones too, so a test can tell how many times the gating loop
    // came back for another connection.
    ++accepts;
    // Once the queue is empty each further call gives a copy of the same error, so the gating loop
    // has to stop on it.
    if (conns_.empty()) co_return end_;
    platform::net::ConnPtr c = conns_.front();
    conns_.pop_front();
    co_return c;
  }
  void Close() override { closed = true; }
  platform::net::Addr Address() const override { return {"tcp", "127.0.0.1:9"}; }

  int accepts = 0;
  bool closed = false;

 private:
  std::deque<platform::net::ConnPtr> conns_;
  Error end_;
};

NetworkACLConfig ACL(std::vector<std::string> allow, std::vector<std::string> deny, bool by_default) {
  NetworkACLConfig c;
  c.AllowedNets = std::move(allow);
  c.DeniedNets = std::move(deny);
  c.AllowByDefault = by_default;
  return c;
}

asio::awaitable<bool> PeerSeesEnd(platform::net::ConnPtr peer) {
  // Nothing is written to the pipes in these tests, so the read can only end well here by the
  // other side closing: a byte or another error gives false.
  uint8_t buf[1];
  auto n = co_await peer->Read(buf);
  co_return !n.has_value() && n.error().Is(platform::net::ErrEOF);
}

BRINMOR_CO_TEST(GatingListenerTest, RefusedConnectionsAreClosedAndTheLoopGoesOn) {
  auto ex = co_await asio::this_coro::executor;
  struct Peer {
    const char* Remote;
    platform::net::ConnPtr ours, theirs;
  };
  std::vector<Peer> peers = {{"10.9.1.1:4000", {}, {}}, {"pipe", {}, {}}, {"10.1.2.3:4001", {}, {}}, {"10.2.0.1:4002", {}, {}}};
  std::deque<platform::net::ConnPtr> queue;
  for (Peer& p : peers) {
    auto [a, b] = platform::net::Pipe(ex);
    // The queue and the peers share these pointers, so the test can compare an accepted connection
    // by identity; `theirs` stays with the test to watch for the close.
    p.ours = std::make_shared<AddrConn>(a, p.Remote);
    p.theirs = b;
    queue.push_back(p.ours);
  }
  const Error end("accept tcp 127.0.0.1:9: too many open files");
  auto inner = std::make_shared<FakeListener>(queue, end);
  auto acl = NewNetworkACL(ACL({"10.0.0.0/8"}, {"10.9.0.0/16"}, false));
  BRINMOR_CO_ASSERT_OK(acl);
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  auto listener = NewListener(inner, std::make_shared<NetworkACL>(*acl), log::Logger(writer));

  // The first two are refused and closed without waking the caller; the third passes.
  auto first = co_await listener->Accept();
  BRINMOR_CO_ASSERT_OK(first);
  EXPECT_EQ(*first, peers[2].ours);
  // One call of the outer Accept took three of the inner one: two refused and one passed.
  EXPECT_EQ(inner->accepts, 3);
  EXPECT_TRUE(co_await PeerSeesEnd(peers[0].theirs));
  EXPECT_TRUE(co_await PeerSeesEnd(peers[1].theirs));

  // The lines come in accept order and show the two levels: a match on the deny list is a warning,
  // while an address that cannot be parsed is an error, as no decision was reached.
  EXPECT_EQ(writer->Lines(),
            (std::vector<std::string>{
                R"({"level":"warn","error":"denied by network ACL: address matched deny network 10.9.0.0/16",)"
                R"("remote_addr":"10.9.1.1:4000","message":"network ACL denied connection"})"
                "\n",
                R"({"level":"error","error":"address pipe: missing port in address","remote_addr":"pipe",)"
                R"("message":"network ACL check failed"})"
                "\n"}));

  // The accept loop goes on: the next allowed connection still gets through.
  auto second = co_await listener->Accept();
  BRINMOR_CO_ASSERT_OK(second);
  EXPECT_EQ(*second, peers[3].ours);

  // The inner listener's error comes back as it was.
  auto failed = co_await listener->Accept();
  BRINMOR_CO_ASSERT(!failed.has_value());
  // SameAs is asked for here instead of a compare of messages, so an error wrapped on its way out
  // would not do.
  EXPECT_TRUE(failed.error().SameAs(end));
  // Neither a connection that passes nor the failure of the inner listener adds a line; the two
  // are still those of the refusals.
  EXPECT_EQ(writer->Lines().size(), 2u);

  EXPECT_EQ(listener->Address().Address, "127.0.0.1:9");
  listener->Close();
  EXPECT_TRUE(inner->closed);
  for (Peer& p : peers) p.ours->Close();
}

asio::awaitable<bool> Answer(bool pass) { co_return pass; }

TEST(GatingListenerTest, GateFunction) {
  asio::io_context ioc;
  for (bool pass : {false, true}) {
    SCOPED_TRACE(pass);
    auto pipe = platform::net::Pipe(ioc.get_executor());
    platform::net::ConnPtr a = pipe.first;
    std::deque<platform::net::ConnPtr> queue;
    queue.push_back(a);
    auto inner = std::make_shared<FakeListener>(queue, Error("done"));
    int asked = 0;
    // The lambda is no coroutine itself: it counts, compares and then returns the awaitable of
    // Answer, so its captured references are used before anything can suspend.
    auto gated = NewGatingListener(inner, [&](platform::net::ConnPtr c) {
      ++asked;
      EXPECT_EQ(c, a);
      return Answer(pass);
    });
    auto got = brinmor::testing::RunCoroutine(gated->Accept());
    EXPECT_EQ(asked, 1);
    if (pass) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, a);
    } else {
      ASSERT_FALSE(got.has_value());
      // After the refusal the loop asks the inner listener again, finds the queue empty and gets
      // "done"; the gate is not asked about an error, so `asked` stays 1.
      EXPECT_EQ(got.error().Message(), "done");
    }
  }
}

// Connects from `source` (a loopback address) with a plain socket; the descriptor.
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Zeroed, so the source port is 0 and the kernel picks a free one at bind.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The bind must come before the connect, as it sets the source address the ACL will judge. The
  // connect finishes in the kernel's backlog, so no Accept has to be waiting yet.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer has closed: a read gives the end of the stream or a reset.
bool ClosedByPeer(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // Waits at most 5 seconds, so a connection left open makes the check false instead of hanging
  // the test.
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

BRINMOR_CO_TEST(NetworkACLListenerTest, RefusesPeersOverTCP) {
  auto ex = co_await asio::this_coro::executor;
  auto inner = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(inner);
  auto hp = platform::net::SplitHostPort((*inner)->Address().Address);
  BRINMOR_CO_ASSERT_OK(hp);
  const uint16_t port = static_cast<uint16_t>(std::stoi(hp->Port));

  auto acl = NewNetworkACL(ACL({}, {"127.0.0.2"}, true));
  BRINMOR_CO_ASSERT_OK(acl);
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  auto listener = NewListener(*inner, std::make_shared<NetworkACL>(*acl), log::Logger(writer));

  // Both wait in the kernel's queue, the refused one first.
  int refused = ConnectFrom("127.0.0.2", port);
  BRINMOR_CO_ASSERT(refused >= 0);
  // Runs on every way out of the test body, a failed assertion below included.
  Defer close_refused([refused] { ::close(refused); });
  int allowed = ConnectFrom("127.0.0.1", port);
  BRINMOR_CO_ASSERT(allowed >= 0);
  Defer close_allowed([allowed] { ::close(allowed); });

  auto conn = co_await listener->Accept();
  BRINMOR_CO_ASSERT_OK(conn);
  EXPECT_TRUE((*conn)->RemoteAddr().Address.starts_with("127.0.0.1:")) << (*conn)->RemoteAddr().Address;
  EXPECT_TRUE(ClosedByPeer(refused));
  // Must hold before the first line is read by index.
  BRINMOR_CO_ASSERT(writer->Lines().size() == 1);
  const std::string line = writer->Lines()[0];
  EXPECT_TRUE(line.starts_with(R"({"level":"warn","error":"denied by network ACL: address matched deny network )"
                               R"(127.0.0.2/32","remote_addr":"127.0.0.2:)"))
      << line;
  EXPECT_TRUE(line.ends_with(R"(","message":"network ACL denied connection"})"
                             "\n"))
      << line;

  // The allowed connection works.
  BRINMOR_CO_ASSERT_OK(co_await (*conn)->Write(platform::net::AsBytes("x")));
  // The byte may still be on its way after Write returns, so poll waits for it; the recv below
  // then must not block.
  pollfd p{.fd = allowed, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(::recv(allowed, &c, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(c, 'x');

  // Closing the listener ends a later Accept with the inner listener's error.
  listener->Close();
  auto after = co_await listener->Accept();
  BRINMOR_CO_ASSERT(!after.has_value());
  EXPECT_TRUE(after.error().Is(platform::net::ErrClosed));
  (*conn)->Close();
}

}  // namespace
}  // namespace brinmor::common::acl
