// Sessions against yamux-js (test/peers), run by node over loopback TCP in both roles.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/yamux/frame.h"
#include "platform/yamux/session.h"
#include "platform/yamux/testing_internal.h"

extern char** environ;

namespace brinmor::platform::yamux {
namespace BRINMOR_UNITY_ID {

using testing_internal::Buf;
using testing_internal::Pattern;
using testing_internal::ReadAll;

const std::string kRepo = BRINMOR_SOURCE_DIR;
const std::string kScript = kRepo + "/test/peers/yamux_peer.js";

constexpr int kStreams = 16;
// What their client sends on each stream stays within the initial window: yamux-js sends its
// FIN ahead of writes that still wait for window. What we send is larger, so that our streams
// wait for their window updates.
constexpr size_t kTheirSize = 200 * 1000;
constexpr size_t kOurSize = 300 * 1000;

// The session's own log lines go to the test's output. Our receive windows grow to 1 MiB when
// we accept, so that their client's echo never waits for window (see above).
Options Logged() {
  Options o;
  o.MaxStreamWindowSize = 1 << 20;
  o.LogOutput = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  return o;
}

// node running the peer script, its standard output collected through a pipe.
class NodePeer {
 public:
  // A peer still running when the test gave up is killed; what it said is shown.
  ~NodePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      char buf[4096];
      ssize_t n;
      while ((n = read(out_, buf, sizeof buf)) > 0) std::fprintf(stderr, "peer: %.*s", int(n), buf);
    }
    if (out_ >= 0) close(out_);
  }

  Status Start(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Error("pipe failed");
    std::vector<std::string> argv = {"node", kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      return Error("cannot start node");
    }
    return Ok();
  }

  // The peer's output once it has exited; it is killed when it runs past the limit.
  Result<std::string> Finish() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (late) kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (late) return Errorf("the peer ran too long: %s", text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("the peer failed: %s", text);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class YamuxInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!std::filesystem::exists(kRepo + "/test/peers/node_modules/yamux-js/package.json"))
      missing = "yamux-js is not installed (scripts/bootstrap installs test/peers)";
    else if (std::system("node --version >/dev/null 2>&1") != 0)
      missing = "node is not installed";
    if (missing.empty()) return;
    // CI must run these: a missing peer there is a failure.
    if (std::getenv("CI")) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
};

std::string PortOf(const net::Listener& ln) {
  auto hp = net::SplitHostPort(ln.Address().Address);
  return hp ? hp->Port : std::string();
}

asio::awaitable<Result<net::ConnPtr>> AcceptTcp(net::ListenerPtr ln) { co_return co_await ln->Accept(); }

// Echoes one of the peer's streams after checking its bytes: its length (4 bytes), then
// Pattern(kTheirSize + i, i), then its FIN.
asio::awaitable<void> CheckAndEcho(net::ConnPtr s, int* done) {
  auto data = co_await ReadAll(s);
  BRINMOR_CO_ASSERT_OK(data);
  BRINMOR_CO_ASSERT(data->size() >= 4);
  size_t length = size_t((*data)[0]) << 24 | size_t((*data)[1]) << 16 | size_t((*data)[2]) << 8 | (*data)[3];
  Buf payload(data->begin() + 4, data->end());
  BRINMOR_CO_ASSERT(payload.size() == length);
  BRINMOR_CO_ASSERT(length >= kTheirSize && length < kTheirSize + kStreams);
  size_t i = length - kTheirSize;
  EXPECT_TRUE(payload == Pattern(length, uint8_t(i))) << "stream " << i << " differs";
  // Their writing side has ended; ours still writes.
  BRINMOR_CO_ASSERT_OK(co_await s->Write(payload));
  BRINMOR_CO_ASSERT_OK(co_await s->CloseWrite());
  s->Close();
  ++*done;
}

// Waits a little: the tests' loops poll a counter that the stream tasks raise.
asio::awaitable<void> Yield(asio::steady_timer& t) {
  t.expires_after(std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
}

BRINMOR_CO_TEST_F_LIMIT(YamuxInteropTest, TheirClientOurServer, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto ln = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(ln);
  const std::string port = PortOf(**ln);
  NodePeer peer;
  BRINMOR_CO_ASSERT_OK(peer.Start({"client", port, std::to_string(kStreams), std::to_string(kTheirSize)}));
  auto tcp = co_await AcceptTcp(*ln);
  BRINMOR_CO_ASSERT_OK(tcp);
  Options o = Logged();
  o.KeepAliveInterval = 100 * Millisecond;  // their answers keep the session up meanwhile
  auto session = Server(*tcp, o);
  BRINMOR_CO_ASSERT_OK(session);
  Session& s = **session;
  int done = 0;
  for (int i = 0; i < kStreams; ++i) {
    auto stream = co_await s.Accept();
    BRINMOR_CO_ASSERT_OK(stream);
    asio::co_spawn(ex, CheckAndEcho(*stream, &done), asio::detached);
  }
  auto rtt = co_await s.Ping(Background());
  BRINMOR_CO_ASSERT_OK(rtt);
  EXPECT_GT(*rtt, Duration());
  // The probe for a reset: closed with its bytes unread.
  auto probe = co_await s.Accept();
  BRINMOR_CO_ASSERT_OK(probe);
  uint8_t one[1];
  BRINMOR_CO_ASSERT_OK(co_await (*probe)->Read(one));
  EXPECT_EQ(one[0], 'R');
  s.GoAway();
  (*probe)->Close();
  // Their stream after the go-away is refused; they hang up when they are done.
  auto after = co_await s.Accept();
  EXPECT_FALSE(after.has_value());
  Error err = co_await s.Wait();
  EXPECT_TRUE(err.Is(ErrSessionShutdown)) << err.Message();
  EXPECT_EQ(done, kStreams);
  auto out = peer.Finish();
  BRINMOR_CO_ASSERT_OK(out);
  EXPECT_EQ(*out, "ok 16\nreset: write failed\ngoaway: remote end is not accepting connections\n");
  (*ln)->Close();
}

asio::awaitable<void> SendAndCheck(Session* s, int i, int* done) {
  auto stream = co_await s->Open(Background());
  BRINMOR_CO_ASSERT_OK(stream);
  Buf want = Pattern(kOurSize + i, uint8_t(i));
  // The peer echoes as many bytes as the stream announces first.
  uint8_t length[4] = {uint8_t(want.size() >> 24), uint8_t(want.size() >> 16), uint8_t(want.size() >> 8),
                       uint8_t(want.size())};
  BRINMOR_CO_ASSERT_OK(co_await (*stream)->Write(length));
  BRINMOR_CO_ASSERT_OK(co_await (*stream)->Write(want));
  // Half-closed: the peer goes on writing (it sends no FIN of its own, see the script).
  BRINMOR_CO_ASSERT_OK(co_await (*stream)->CloseWrite());
  Buf got(want.size());
  size_t have = 0;
  while (have < got.size()) {
    auto n = co_await (*stream)->Read(net::MutableBytes(got).subspan(have));
    BRINMOR_CO_ASSERT_OK(n);
    have += *n;
  }
  EXPECT_TRUE(got == want) << "stream " << i << " differs";
  (*stream)->Close();
  ++*done;
}

BRINMOR_CO_TEST_F_LIMIT(YamuxInteropTest, OurClientTheirServer, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto ln = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(ln);
  const std::string port = PortOf(**ln);
  NodePeer peer;
  BRINMOR_CO_ASSERT_OK(peer.Start({"server", port}));
  auto tcp = co_await AcceptTcp(*ln);
  BRINMOR_CO_ASSERT_OK(tcp);
  // Our window stays at its start: yamux-js does not take the growth that comes with an opening.
  Options o = Logged();
  o.MaxStreamWindowSize = kInitialWindow;
  auto session = Client(*tcp, o);
  BRINMOR_CO_ASSERT_OK(session);
  Session& s = **session;
  int done = 0;
  for (int i = 0; i < kStreams; ++i) asio::co_spawn(ex, SendAndCheck(&s, i, &done), asio::detached);
  asio::steady_timer t(ex);
  while (done < kStreams && !s.IsClosed()) co_await Yield(t);
  EXPECT_EQ(done, kStreams);
  auto rtt = co_await s.Ping(Background());
  BRINMOR_CO_ASSERT_OK(rtt);
  s.Close();
  Error err = co_await s.Wait();
  EXPECT_EQ(err.Message(), "session shutdown");
  auto out = peer.Finish();
  BRINMOR_CO_ASSERT_OK(out);
  EXPECT_EQ(*out, "served 16\n");
  (*ln)->Close();
}

}  // namespace
}  // namespace brinmor::platform::yamux
