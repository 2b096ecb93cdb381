#include "platform/socks5/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"
#include "platform/socks5/testing_internal.h"

namespace brinmor::platform::socks5 {
namespace BRINMOR_UNITY_ID {

using net::testing::ReadAll;
using net::testing::WriteText;

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failure reply as the engine writes it: the code and 0.0.0.0:0.
Bytes FailureReply(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

const Bytes kNoAuthGreeting = {5, 1, 0};
const Bytes kNoAuthChosen = {5, 0};
// CONNECT 203.0.113.9:80
const Bytes kConnectIPv4 = {5, 1, 0, 1, 203, 0, 113, 9, 0, 80};

using ::brinmor::testing::Bounded;

// Session results, signalled as each ends.
struct Sessions {
  std::vector<Status> Results;
  Event FirstDone;
};

asio::awaitable<void> ServeOne(net::ConnPtr conn, Options options, std::shared_ptr<Sessions> sessions) {
  Status st = co_await ServeConn(Background(), conn, options);
  sessions->Results.push_back(st);
  sessions->FirstDone.Set();
}

asio::awaitable<void> AcceptLoop(net::ListenerPtr listener, Options options, std::shared_ptr<Sessions> sessions) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Result<net::ConnPtr> conn = co_await listener->Accept();
    if (!conn) co_return;
    asio::co_spawn(ex, ServeOne(*conn, options, sessions), asio::detached);
  }
}

// A loopback target: reads what the client sends to its end, answers "echo: " and that, and
// half-closes; it records what it read.
struct TargetSeen {
  std::string Read;
  net::Addr Peer;
  Event Done;
};

asio::awaitable<void> RecordingEcho(net::ListenerPtr listener, std::shared_ptr<TargetSeen> seen) {
  Result<net::ConnPtr> conn = co_await listener->Accept();
  if (!conn) co_return;
  seen->Peer = (*conn)->RemoteAddr();
  Result<std::string> got = co_await ReadAll(*conn);
  seen->Read = got ? *got : "read failed: " + got.error().Message();
  const std::string echo = "echo: " + seen->Read;
  Status wrote = co_await WriteText(*conn, echo);
  (void)wrote;
  Status closed = co_await (*conn)->CloseWrite();
  (void)closed;
  // Keep reading so the connection stays open until the client has read the answer.
  Result<std::string> rest = co_await ReadAll(*conn);
  (void)rest;
  (*conn)->Close();
  seen->Done.Set();
}

// Sends everything and its end (so a message cut short stays short), then reads to the end.
asio::awaitable<Result<std::string>> Exchange(net::ConnPtr conn, Bytes request) {
  BRINMOR_CO_TRY(co_await conn->Write(net::Bytes(request.data(), request.size())));
  BRINMOR_CO_TRY(co_await conn->CloseWrite());
  co_return co_await ReadAll(conn);
}

// ---- refusals, from a table ----

struct RefusalCase {
  std::string Name;
  Bytes Sent;                 // everything the client sends before it reads
  Bytes Answer;               // everything it reads until the engine closes
  std::string Error;          // a part of the session's error
  bool Authenticate = false;  // the engine asks for user "ann" with password "s3cret"
};

// Names of the tests' own: one on loopback, one on a private address, the rest unknown.
asio::awaitable<Result<net::IP>> FakeResolve(Context, std::string name) {
  if (name == "target.test") co_return net::IP::V4(127, 0, 0, 1);
  if (name == "private.test") co_return net::IP::V4(10, 1, 2, 3);
  co_return Errorf("lookup %s: no such host", name);
}

Options RefusalOptions(bool authenticate) {
  Options o;
  if (authenticate) {
    o.Authenticate = [](std::string_view user, std::string_view password) {
      return ConstantTimeEqual(user, "ann") && ConstantTimeEqual(password, "s3cret");
    };
  }
  o.Resolve = FakeResolve;
  o.Allow = [](Context, const Request& r) -> Status {
    if (r.Address.IsPrivate()) return Errorf("%s is not a public address", r.Address.String());
    if (r.Port == 25) return Error("port 25 is not allowed");
    return Ok();
  };
  return o;
}

asio::awaitable<Result<net::ConnPtr>> FailingDial(Context, std::string, std::string address, Request) {
  // 203.0.113.<n> stands for the three kinds of dial failure.
  if (address == "203.0.113.1:80") co_return Errorf("dial tcp %s: connect: connection refused", address);
  if (address == "203.0.113.2:80") co_return Errorf("dial tcp %s: connect: network is unreachable", address);
  co_return Errorf("dial tcp %s: i/o timeout", address);
}

asio::awaitable<void> RefusesWithTheRightReply(RefusalCase c) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = net::Pipe(ex);
  Options options = RefusalOptions(c.Authenticate);
  options.Dial = FailingDial;
  auto sessions = std::make_shared<Sessions>();
  asio::co_spawn(ex, ServeOne(server, options, sessions), asio::detached);
  Result<std::string> answer = co_await Exchange(client, c.Sent);
  BRINMOR_CO_ASSERT_OK(answer);
  EXPECT_EQ(Text(*answer), c.Answer);
  BRINMOR_CO_ASSERT((co_await sessions->FirstDone.Wait(Bounded())).has_value());
  BRINMOR_CO_ASSERT(sessions->Results.size() == 1);
  const Status& st = sessions->Results[0];
  BRINMOR_CO_ASSERT(!st.has_value());
  EXPECT_NE(st.error().Message().find(c.Error), std::string::npos) << st.error().Message();
}

TEST(Socks5ServerTest, RefusalsAreAnsweredWithTheirReplyAndClosed) {
  const Bytes port80 = {0, 80};
  const std::vector<RefusalCase> cases = {
      {"version 4 greeting", {4, 1, 0}, {}, "unsupported version 4"},
      {"no method offered", {5, 0}, {5, 0xFF}, "no acceptable authentication method"},
      {"only user name offered", {5, 1, 2}, {5, 0xFF}, "no acceptable authentication method"},
      {"greeting cut short", {5, 3, 0}, {}, "unexpected EOF"},
      {"request version 4", Cat({kNoAuthGreeting, {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}}), kNoAuthChosen,
       "unsupported version 4 in request"},
      {"unknown address type", Cat({kNoAuthGreeting, {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}}),
       Cat({kNoAuthChosen, FailureReply(kReplyAddressNotSupported)}), "unsupported address type 2"},
      {"unknown command", Cat({kNoAuthGreeting, {5, 9, 0, 1, 1, 2, 3, 4, 0, 80}}),
       Cat({kNoAuthChosen, FailureReply(kReplyCommandNotSupported)}), "unsupported command 9"},
      {"request cut short", Cat({kNoAuthGreeting, {5, 1, 0, 4, 0, 0, 0}}), kNoAuthChosen, "unexpected EOF"},
      {"name that does not resolve", Cat({kNoAuthGreeting, {5, 1, 0, 3, 7}, Text("nx.test"), port80}),
       Cat({kNoAuthChosen, FailureReply(kReplyHostUnreachable)}), "lookup nx.test: no such host"},
      {"name of a refused address", Cat({kNoAuthGreeting, {5, 1, 0, 3, 12}, Text("private.test"), port80}),
       Cat({kNoAuthChosen, FailureReply(kReplyNotAllowed)}), "10.1.2.3 is not a public address"},
      {"refused port", Cat({kNoAuthGreeting, {5, 1, 0, 1, 203, 0, 113, 9, 0, 25}}),
       Cat({kNoAuthChosen, FailureReply(kReplyNotAllowed)}), "port 25 is not allowed"},
      {"bind is not served", Cat({kNoAuthGreeting, {5, 2, 0, 1, 203, 0, 113, 9, 0, 80}}),
       Cat({kNoAuthChosen, FailureReply(kReplyCommandNotSupported)}), "command bind is not served"},
      {"dial refused", Cat({kNoAuthGreeting, {5, 1, 0, 1, 203, 0, 113, 1, 0, 80}}),
       Cat({kNoAuthChosen, FailureReply(kReplyConnectionRefused)}), "connection refused"},
      {"dial to an unreachable network", Cat({kNoAuthGreeting, {5, 1, 0, 1, 203, 0, 113, 2, 0, 80}}),
       Cat({kNoAuthChosen, FailureReply(kReplyNetworkUnreachable)}), "network is unreachable"},
      {"dial failing otherwise", Cat({kNoAuthGreeting, {5, 1, 0, 1, 203, 0, 113, 3, 0, 80}}),
       Cat({kNoAuthChosen, FailureReply(kReplyHostUnreachable)}), "i/o timeout"},
      {"IPv6 destination refused by the dial", Cat({kNoAuthGreeting, {5, 1, 0, 4}, Bytes(15, 0), {1}, port80}),
       Cat({kNoAuthChosen, FailureReply(kReplyHostUnreachable)}), "dial tcp [::1]:80"},
      {"no authentication offered to a server that asks for it", kNoAuthGreeting, {5, 0xFF},
       "no acceptable authentication method", true},
      {"wrong password", Cat({{5, 1, 2}, {1, 3}, Text("ann"), {6}, Text("s3cres")}), {5, 2, 1, 1},
       "authentication failed for user \"ann\"", true},
      {"password with a longer tail", Cat({{5, 1, 2}, {1, 3}, Text("ann"), {7}, Text("s3cret!")}), {5, 2, 1, 1},
       "authentication failed", true},
      {"unknown user", Cat({{5, 2, 0, 2}, {1, 3}, Text("bob"), {6}, Text("s3cret")}), {5, 2, 1, 1},
       "authentication failed for user \"bob\"", true},
      {"user name method version 5", Cat({{5, 1, 2}, {5, 3}, Text("ann"), {6}, Text("s3cret")}), {5, 2, 1, 1},
       "unsupported user name method version 5", true},
      {"authenticated, then refused", Cat({{5, 1, 2}, {1, 3}, Text("ann"), {6}, Text("s3cret"), kConnectIPv4}),
       Cat({{5, 2, 1, 0}, FailureReply(kReplyHostUnreachable)}), "i/o timeout", true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(RefusesWithTheRightReply(c));
  }
}

BRINMOR_CO_TEST(Socks5ServerTest, AClientThatStallsIsCutOffAtTheHandshakeBound) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = net::Pipe(ex);
  Options options;
  options.HandshakeTimeout = 50 * Millisecond;
  auto sessions = std::make_shared<Sessions>();
  asio::co_spawn(ex, ServeOne(server, options, sessions), asio::detached);
  // Half a greeting, then nothing; the client keeps its side open.
  BRINMOR_CO_ASSERT((co_await client->Write(net::AsBytes(std::string_view("\x05", 1)))).has_value());
  BRINMOR_CO_ASSERT((co_await sessions->FirstDone.Wait(Bounded())).has_value());
  BRINMOR_CO_ASSERT(!sessions->Results.at(0).has_value());
  EXPECT_TRUE(sessions->Results[0].error().Is(net::ErrIOTimeout)) << sessions->Results[0].error().Message();
  Result<std::string> rest = co_await ReadAll(client);
  EXPECT_TRUE(!rest || rest->empty());
}

// ---- relayed connections ----

struct ConnectCase {
  std::string Name;
  Bytes Address;  // ATYP and DST.ADDR
  std::string NameSent;
  bool Authenticate = false;
};

asio::awaitable<void> ConnectsAndRelaysWithHalfClose(ConnectCase c) {
  auto ex = co_await asio::this_coro::executor;
  auto target = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  auto seen = std::make_shared<TargetSeen>();
  asio::co_spawn(ex, RecordingEcho(*target, seen), asio::detached);
  const uint16_t port = static_cast<uint16_t>(std::stoi(net::SplitHostPort((*target)->Address().Address)->Port));

  auto requests = std::make_shared<std::vector<Request>>();
  Options options;
  options.Resolve = FakeResolve;
  options.Allow = [requests](Context, const Request& r) -> Status {
    requests->push_back(r);
    return Ok();
  };
  if (c.Authenticate) {
    options.Authenticate = [](std::string_view user, std::string_view password) {
      return ConstantTimeEqual(user, "ann") && ConstantTimeEqual(password, "s3cret");
    };
  }
  auto sessions = std::make_shared<Sessions>();
  auto [client, server] = net::Pipe(ex);
  asio::co_spawn(ex, ServeOne(server, options, sessions), asio::detached);

  Bytes greeting = c.Authenticate ? Cat({{5, 2, 0, 2}, {1, 3}, Text("ann"), {6}, Text("s3cret")}) : kNoAuthGreeting;
  // The request and the first payload in one write: the engine must not read past the request.
  Bytes sent = Cat({greeting, {5, 1, 0}, c.Address, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)},
                    Text("hello ")});
  BRINMOR_CO_ASSERT((co_await client->Write(net::Bytes(sent.data(), sent.size()))).has_value());
  BRINMOR_CO_ASSERT((co_await WriteText(client, "target")).has_value());
  // The client's end half-closes towards the target, which answers only after it.
  BRINMOR_CO_ASSERT((co_await client->CloseWrite()).has_value());
  Result<std::string> answer = co_await ReadAll(client);
  BRINMOR_CO_ASSERT_OK(answer);

  Bytes method = c.Authenticate ? Bytes{5, 2, 1, 0} : kNoAuthChosen;
  BRINMOR_CO_ASSERT(answer->size() >= method.size() + 10);
  EXPECT_EQ(Text(answer->substr(0, method.size())), method);
  const std::string reply = answer->substr(method.size(), 10);
  // Succeeded, bound to the address the engine dialled from, which the target saw.
  auto peer = net::SplitHostPort(seen->Peer.Address);
  BRINMOR_CO_ASSERT_OK(peer);
  EXPECT_EQ(Text(reply.substr(0, 4)), (Bytes{5, 0, 0, 1}));
  EXPECT_EQ(Text(reply.substr(4, 4)), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ((uint8_t(reply[8]) << 8) | uint8_t(reply[9]), std::stoi(peer->Port));
  EXPECT_EQ(answer->substr(method.size() + 10), "echo: hello target");
  EXPECT_EQ(seen->Read, "hello target");

  BRINMOR_CO_ASSERT((co_await sessions->FirstDone.Wait(Bounded())).has_value());
  EXPECT_TRUE(sessions->Results.at(0).has_value()) << sessions->Results[0].error().Message();
  BRINMOR_CO_ASSERT(requests->size() == 1);
  const Request& r = requests->front();
  EXPECT_EQ(r.Command, kCommandConnect);
  EXPECT_EQ(r.Name, c.NameSent);
  EXPECT_EQ(r.Address, net::IP::V4(127, 0, 0, 1));
  EXPECT_EQ(r.Port, port);
  EXPECT_EQ(r.User, c.Authenticate ? "ann" : "");
  const std::string at = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r.Destination(), c.NameSent.empty() ? at : c.NameSent + " (127.0.0.1):" + std::to_string(port));
  (*target)->Close();
}

TEST(Socks5ServerTest, ConnectsAndRelaysWithHalfClose) {
  const std::vector<ConnectCase> cases = {
      {"IPv4 address", {1, 127, 0, 0, 1}, ""},
      {"name", Cat({{3, 11}, Text("target.test")}), "target.test"},
      {"after authentication", {1, 127, 0, 0, 1}, "", true},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(ConnectsAndRelaysWithHalfClose(c));
  }
}

// The target speaks first and half-closes; the client's direction stays open and still
// reaches it.
asio::awaitable<void> SpeakFirstTarget(net::ListenerPtr listener, std::shared_ptr<TargetSeen> seen) {
  Result<net::ConnPtr> conn = co_await listener->Accept();
  if (!conn) co_return;
  Status wrote = co_await WriteText(*conn, "banner");
  Status closed = co_await (*conn)->CloseWrite();
  if (!wrote || !closed) seen->Read = "target failed to write";
  Result<std::string> got = co_await ReadAll(*conn);
  if (seen->Read.empty()) seen->Read = got ? *got : "read failed: " + got.error().Message();
  (*conn)->Close();
  seen->Done.Set();
}

BRINMOR_CO_TEST(Socks5ServerTest, TheTargetsHalfCloseLeavesTheClientsDirectionOpen) {
  auto ex = co_await asio::this_coro::executor;
  auto target = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  auto seen = std::make_shared<TargetSeen>();
  asio::co_spawn(ex, SpeakFirstTarget(*target, seen), asio::detached);
  const uint16_t port = static_cast<uint16_t>(std::stoi(net::SplitHostPort((*target)->Address().Address)->Port));
  auto sessions = std::make_shared<Sessions>();
  auto [client, server] = net::Pipe(ex);
  asio::co_spawn(ex, ServeOne(server, Options{}, sessions), asio::detached);

  Bytes sent = Cat({kNoAuthGreeting, {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), uint8_t(port)}});
  BRINMOR_CO_ASSERT((co_await client->Write(net::Bytes(sent.data(), sent.size()))).has_value());
  // Everything up to the target's end: the method, the reply and the banner.
  Result<std::string> answer = co_await ReadAll(client);
  BRINMOR_CO_ASSERT_OK(answer);
  EXPECT_EQ(answer->substr(12), "banner");
  // After the target's end, the client still writes, and the target reads it.
  BRINMOR_CO_ASSERT((co_await WriteText(client, "late words")).has_value());
  BRINMOR_CO_ASSERT((co_await client->CloseWrite()).has_value());
  BRINMOR_CO_ASSERT((co_await seen->Done.Wait(Bounded())).has_value());
  EXPECT_EQ(seen->Read, "late words");
  BRINMOR_CO_ASSERT((co_await sessions->FirstDone.Wait(Bounded())).has_value());
  EXPECT_TRUE(sessions->Results.at(0).has_value()) << sessions->Results[0].error().Message();
  (*target)->Close();
}

TEST(Socks5ServerTest, DialErrorsMapToReplies) {
  struct Case {
    std::string Text;
    uint8_t Reply;
  };
  const std::vector<Case> cases = {
      {"dial tcp 127.0.0.1:1: connect: connection refused", kReplyConnectionRefused},
      {"dial tcp 10.0.0.1:80: connect: network is unreachable", kReplyNetworkUnreachable},
      {"dial tcp 10.0.0.1:80: connect: no route to host", kReplyHostUnreachable},
      {"destination not allowed: 10.0.0.1 is not a public address", kReplyHostUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(DialErrorReply(Error(c.Text)), c.Reply);
  }
}

TEST(Socks5ServerTest, ConstantTimeEqualComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool Equal;
  };
  const std::vector<Case> cases = {
      {"s3cret", "s3cret", true}, {"", "", true},         {"s3cret", "s3cres", false},
      {"s3cret", "s3cre", false}, {"s3cre", "s3cret", false}, {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"s3cret", std::string("s3cret\0", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.Equal);
  }
}

TEST(Socks5ServerTest, TheSystemResolverPrefersIPv4) {
  Result<net::IP> literal = LookupIP("127.0.0.1");
  ASSERT_TRUE(literal.has_value()) << literal.error().Message();
  EXPECT_EQ(*literal, net::IP::V4(127, 0, 0, 1));
  Result<net::IP> v6 = LookupIP("::1");
  ASSERT_TRUE(v6.has_value()) << v6.error().Message();
  EXPECT_EQ(v6->String(), "::1");
  EXPECT_FALSE(LookupIP("no-such-name.invalid").has_value());
}

// ---- real clients: curl and the npm package socks ----

const std::string kRepo = BRINMOR_SOURCE_DIR;

struct Peers {
  net::ListenerPtr Proxy;
  net::ListenerPtr Target;
  std::string ProxyPort() const { return net::SplitHostPort(Proxy->Address().Address)->Port; }
  std::string TargetPort() const { return net::SplitHostPort(Target->Address().Address)->Port; }
  void Close() {
    Proxy->Close();
    Target->Close();
  }
};

Options AuthOptions() {
  Options o;
  o.Authenticate = [](std::string_view user, std::string_view password) {
    return ConstantTimeEqual(user, "ann") && ConstantTimeEqual(password, "s3cret");
  };
  return o;
}

asio::awaitable<Result<Peers>> StartPeers(bool http, Options options) {
  auto ex = co_await asio::this_coro::executor;
  BRINMOR_CO_TRY_ASSIGN(net::ListenerPtr proxy, net::Listen(ex, "tcp", "127.0.0.1:0"));
  BRINMOR_CO_TRY_ASSIGN(net::ListenerPtr target, net::Listen(ex, "tcp", "127.0.0.1:0"));
  asio::co_spawn(ex, AcceptLoop(proxy, options, std::make_shared<Sessions>()), asio::detached);
  if (http) {
    asio::co_spawn(ex, testing::HttpTarget(target), asio::detached);
  } else {
    asio::co_spawn(ex, testing::EchoTarget(target), asio::detached);
  }
  co_return Peers{proxy, target};
}

asio::awaitable<void> CurlThroughTheEngine(std::map<std::string, std::string>* out) {
  Result<Peers> plain = co_await StartPeers(true, Options{});
  BRINMOR_CO_ASSERT_OK(plain);
  Result<Peers> authed = co_await StartPeers(true, AuthOptions());
  BRINMOR_CO_ASSERT_OK(authed);
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"socks5-hostname", Sprintf("--socks5-hostname 127.0.0.1:%s http://localhost:%s/by-name", plain->ProxyPort(),
                                  plain->TargetPort())},
      {"socks5", Sprintf("--socks5 127.0.0.1:%s http://127.0.0.1:%s/by-address", plain->ProxyPort(),
                         plain->TargetPort())},
      {"with user", Sprintf("-x socks5h://ann:s3cret@127.0.0.1:%s http://localhost:%s/as-ann", authed->ProxyPort(),
                            authed->TargetPort())},
      {"with a wrong password", Sprintf("-x socks5h://ann:wrong@127.0.0.1:%s http://localhost:%s/as-ann",
                                        authed->ProxyPort(), authed->TargetPort())},
  };
  for (const auto& [name, args] : runs) {
    std::string command = "timeout 10 curl -sS --max-time 8 " + args + " 2>&1; echo \" exit=$?\"";
    (*out)[name] = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
  }
  plain->Close();
  authed->Close();
}

TEST(Socks5InteropTest, CurlReachesALoopbackWebServer) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no curl command";
  std::map<std::string, std::string> out;
  brinmor::testing::RunCoroutine(CurlThroughTheEngine(&out), 60 * Second);
  EXPECT_EQ(out["socks5-hostname"], "you asked for /by-name\n exit=0\n");
  EXPECT_EQ(out["socks5"], "you asked for /by-address\n exit=0\n");
  EXPECT_EQ(out["with user"], "you asked for /as-ann\n exit=0\n");
  // curl's exit status 97: the proxy refused the handshake.
  EXPECT_NE(out["with a wrong password"].find("exit=97"), std::string::npos) << out["with a wrong password"];
}

asio::awaitable<void> NodeClientThroughTheEngine(std::map<std::string, std::string>* out) {
  Result<Peers> plain = co_await StartPeers(false, Options{});
  BRINMOR_CO_ASSERT_OK(plain);
  Result<Peers> authed = co_await StartPeers(false, AuthOptions());
  BRINMOR_CO_ASSERT_OK(authed);
  const std::string script = kRepo + "/test/peers/socks_peer.js";
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"IPv4", Sprintf("%s 127.0.0.1 %s hello", plain->ProxyPort(), plain->TargetPort())},
      {"name", Sprintf("%s localhost %s hello", plain->ProxyPort(), plain->TargetPort())},
      {"user", Sprintf("%s 127.0.0.1 %s hello ann s3cret", authed->ProxyPort(), authed->TargetPort())},
      {"wrong password", Sprintf("%s 127.0.0.1 %s hello ann nope", authed->ProxyPort(), authed->TargetPort())},
  };
  for (const auto& [name, args] : runs) {
    std::string command = "cd " + kRepo + "/test/peers && timeout 15 node " + script + " " + args + " 2>&1";
    (*out)[name] = co_await brinmor::testing::RunCommandOffLoop(command, 20 * Second);
  }
  plain->Close();
  authed->Close();
}

TEST(Socks5InteropTest, TheNpmSocksClientConnectsAndAuthenticates) {
  if (std::system("command -v node >/dev/null 2>&1") != 0 ||
      std::system(("test -d " + kRepo + "/test/peers/node_modules/socks").c_str()) != 0)
    BRINMOR_PEER_MISSING() << "node or the npm package socks is missing";
  std::map<std::string, std::string> out;
  brinmor::testing::RunCoroutine(NodeClientThroughTheEngine(&out), 90 * Second);
  EXPECT_EQ(out["IPv4"], "{\"answer\":\"echo: hello\"}\n");
  EXPECT_EQ(out["name"], "{\"answer\":\"echo: hello\"}\n");
  EXPECT_EQ(out["user"], "{\"answer\":\"echo: hello\"}\n");
  EXPECT_NE(out["wrong password"].find("\"error\""), std::string::npos) << out["wrong password"];
  EXPECT_NE(out["wrong password"].find("Authentication"), std::string::npos) << out["wrong password"];
}

}  // namespace
}  // namespace brinmor::platform::socks5
