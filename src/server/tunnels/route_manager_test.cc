#include "server/tunnels/route_manager.h"

#include <gtest/gtest.h>

#include "server/tunnels/route_manager_testing.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace route_manager_testing;
using namespace asio::experimental::awaitable_operators;

// ---- the data path ----

BRINMOR_CO_TEST(RouteManagerTest, CarriesClientHelloIntoStreamAfterProxyHeader) {
  auto ex = co_await asio::this_coro::executor;
  Routed r(ex, {}, Info({"a.example.test", "b.example.test"}), ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());

  std::string sent = Hello("b.example.test") + "and more";
  auto both = co_await (Exchange(r.Svc->Address(), sent) && AgentServe(r.Link.Agent, "answer"));
  auto& [answer, got] = both;
  // The client's end of sending reached the agent as the stream's end, and the agent still
  // answered: the copy closes one direction at a time.
  EXPECT_EQ(answer, "answer");
  BRINMOR_CO_ASSERT(got.Ok);
  EXPECT_EQ(got.Rest, sent);
  EXPECT_EQ(got.Header.Version, 2);
  EXPECT_EQ(got.Header.Command, platform::proxyproto::Command::kProxy);
  EXPECT_EQ(got.Header.Transport, platform::proxyproto::TransportProtocol::kTCP4);
  EXPECT_TRUE(got.Header.Tlvs.empty());
  EXPECT_EQ(got.Header.DestinationAddr()->Address, r.Svc->Address());
  EXPECT_EQ(got.Header.Source.Ip.String(), "127.0.0.1");
  EXPECT_NE(got.Header.Source.Port, 0);

  Status ended = co_await r.Svc->Metrics->FirstEnded.Wait(Background());
  BRINMOR_CO_ASSERT_OK(ended);
  EXPECT_EQ(r.Svc->Metrics->Opened.load(), 1);
  EXPECT_EQ(r.Svc->Metrics->Active.load(), 0);
  EXPECT_EQ(r.Svc->Metrics->Durations.load(), 1);
  EXPECT_EQ(r.Svc->Metrics->ConnectionErrors.load(), 0);
  EXPECT_EQ(r.Svc->Metrics->Labels, std::set<std::string>{"reverse/tls"});
  auto opened = r.Svc->Logged("openRequest");
  BRINMOR_CO_ASSERT(opened.size() == 1);
  EXPECT_EQ(opened[0]["principal"], "alice");
  EXPECT_EQ(opened[0]["connection_id"], "conn-1");
  EXPECT_EQ(opened[0]["network"], "tcp");
  EXPECT_EQ(opened[0]["request_id"].size(), 36u);
  // The stream's statistics are logged when it closes, under the same request.
  auto stats = r.Svc->Logged("connectionStats");
  BRINMOR_CO_ASSERT(stats.size() == 1);
  EXPECT_EQ(stats[0]["request_id"], opened[0]["request_id"]);
  co_await r.Manager->DeregisterRoutes(Background());
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

// The tunnel's session runs on a loop of its own: a routed connection is handled there, with its
// stream.
asio::awaitable<void> HandledOnSessionLoop(platform::net::Loops* loops) {
  auto ex = co_await asio::this_coro::executor;
  Routed r(ex, {}, Info({"a.example.test"}), loops->Get(0));
  r.Svc->Metrics->ExpectedLoop = loops->Get(0);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  std::string sent = Hello("a.example.test") + "x";
  auto both = co_await (Exchange(r.Svc->Address(), sent) &&
                        asio::co_spawn(loops->Get(0), AgentServe(r.Link.Agent, "there"), asio::use_awaitable));
  auto& [answer, got] = both;
  EXPECT_EQ(answer, "there");
  EXPECT_EQ(got.Rest, sent);
  Status ended = co_await r.Svc->Metrics->FirstEnded.Wait(Background());
  BRINMOR_CO_ASSERT_OK(ended);
  EXPECT_TRUE(r.Svc->Metrics->OnExpectedLoop.load());
  co_await r.Manager->DeregisterRoutes(Background());
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
  r.Link.Agent->Close();
}

TEST(RouteManagerTest, RoutedConnectionRunsOnTheSessionsLoop) {
  platform::net::Loops loops(1);
  loops.Start();
  brinmor::testing::RunCoroutine(HandledOnSessionLoop(&loops));
  loops.Stop();
  loops.Join();
}

// The agent ends its side of the stream while the client keeps sending: the public connection
// is closed whole, so what the client writes afterwards never reaches the agent.
asio::awaitable<std::string> AgentEndsEarly(std::shared_ptr<platform::yamux::Session> agent, size_t want) {
  auto stream = co_await agent->Accept();
  if (!stream) co_return "accept failed";
  std::string got;
  uint8_t buf[4096];
  while (got.size() < want) {
    auto n = co_await (*stream)->Read(buf);
    if (!n) co_return "read failed";
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  Status closed = co_await (*stream)->CloseWrite();
  (void)closed;
  auto after = co_await ReadAll(*stream);
  (*stream)->Close();
  co_return after ? got + *after : "read failed";
}

asio::awaitable<std::string> ClientKeepsSending(std::string address, std::string first) {
  auto conn = co_await platform::net::Dial(Background(), "tcp", address);
  if (!conn) co_return "dial failed";
  Status wrote = co_await (*conn)->Write(platform::net::AsBytes(first));
  (void)wrote;
  auto got = co_await ReadAll(*conn);  // ends when the agent's side has ended
  Status late = co_await (*conn)->Write(platform::net::AsBytes(std::string("late")));
  (void)late;
  (*conn)->Close();
  co_return got ? *got : "read failed";
}

BRINMOR_CO_TEST(RouteManagerTest, AgentEndClosesPublicConnectionWhole) {
  auto ex = co_await asio::this_coro::executor;
  Routed r(ex, {}, Info({"a.example.test"}), ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  std::string hello = Hello("a.example.test");
  auto both = co_await (ClientKeepsSending(r.Svc->Address(), hello) && AgentEndsEarly(r.Link.Agent, 0));
  auto& [client_got, agent_got] = both;
  EXPECT_EQ(client_got, "");
  // The header comes first; after it, only the hello: "late" was written after the close.
  auto parsed = platform::proxyproto::Parse(platform::net::AsBytes(agent_got));
  BRINMOR_CO_ASSERT_OK(parsed);
  EXPECT_EQ(agent_got.substr(parsed->Size), hello);
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

// A connection that no route takes is closed before any stream opens: the next stream the agent
// sees is the next routed connection's.
struct UnroutedCase {
  const char* Name;
  std::string Send;
};

asio::awaitable<void> RunUnrouted(UnroutedCase c) {
  auto ex = co_await asio::this_coro::executor;
  Routed r(ex, {}, Info({"a.example.test"}), ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  std::string refused = co_await Exchange(r.Svc->Address(), c.Send);
  EXPECT_EQ(refused, "");
  // Names are compared as DNS names are, whatever their letter case.
  std::string good = Hello("A.Example.Test");
  auto both = co_await (Exchange(r.Svc->Address(), good) && AgentServe(r.Link.Agent, "ok"));
  auto& [answer, got] = both;
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(got.Rest, good);
  EXPECT_EQ(r.Svc->Metrics->Opened.load(), 1);
  // The proxy's own lines go to the host's logger at warn level; the closing target is the
  // default one.
  bool warned = false;
  for (auto& rec : r.Svc->Logs->TextRecords()) {
    if (rec["level"] == "warn" && rec["message"].find("using default target tcpProxyCloser") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

TEST(RouteManagerTest, UnroutedConnectionsAreClosedBeforeAnyStream) {
  UnroutedCase cases[] = {
      {"unknown name", Hello("b.example.test")},
      {"no server name", Text(ClientHelloRecord({}))},
      {"not TLS", "GET / HTTP/1.1\r\nHost: a.example.test\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(RunUnrouted(c));
  }
}

// Accepts one stream and holds it open, reading, until its far end ends it.
struct HeldStream {
  Event reading, ended;
};

asio::awaitable<void> AgentHolds(std::shared_ptr<platform::yamux::Session> agent, std::shared_ptr<HeldStream> held) {
  auto stream = co_await agent->Accept();
  if (stream) {
    uint8_t buf[4096];
    auto n = co_await (*stream)->Read(buf);
    if (n) held->reading.Set();
    while (n) n = co_await (*stream)->Read(buf);
    (*stream)->Close();
  }
  held->ended.Set();
}

// The tunnel's routes go while a connection over it is in the middle of its copy, the client
// and the agent both still there: the deregistration ends that connection, closing both sides,
// and returns only once its handling has ended and been counted.
BRINMOR_CO_TEST(RouteManagerTest, DeregistrationEndsAndWaitsForTheTunnelsConnections) {
  auto ex = co_await asio::this_coro::executor;
  Routed r(ex, {}, Info({"a.example.test"}), ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  auto held = std::make_shared<HeldStream>();
  asio::co_spawn(ex, AgentHolds(r.Link.Agent, held), asio::detached);
  auto client = co_await platform::net::Dial(Background(), "tcp", r.Svc->Address());
  BRINMOR_CO_ASSERT_OK(client);
  BRINMOR_CO_ASSERT_OK(co_await (*client)->Write(platform::net::AsBytes(Hello("a.example.test") + "open")));
  BRINMOR_CO_ASSERT_OK(co_await held->reading.Wait(Background()));
  EXPECT_EQ(r.Svc->Metrics->Active.load(), 1);

  co_await r.Manager->DeregisterRoutes(Background());
  EXPECT_EQ(r.Svc->Metrics->Active.load(), 0);
  EXPECT_EQ(r.Svc->Metrics->Durations.load(), 1) << "deregistration returned while the connection was still handled";
  auto rest = co_await ReadAll(*client);
  EXPECT_TRUE(rest.has_value()) << rest.error().Message();
  (*client)->Close();
  BRINMOR_CO_ASSERT_OK(co_await held->ended.Wait(Background()));
  // An end the tunnel asked for, not a failure.
  EXPECT_EQ(r.Svc->Metrics->ConnectionErrors.load(), 0);
  EXPECT_TRUE(r.Svc->Logged("closeRequestError").empty());
  EXPECT_TRUE(r.Svc->Logged("tunnel connections still open after deregistration").empty());
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

// ---- failures on the way to the agent ----

BRINMOR_CO_TEST(RouteManagerTest, StreamOpenFailureClosesAndCounts) {
  auto ex = co_await asio::this_coro::executor;
  Routed r(ex, {}, Info({"a.example.test"}), ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  r.Link.Agent->Close();
  Error ended = co_await r.Link.Server->Wait();
  (void)ended;
  std::string answer = co_await Exchange(r.Svc->Address(), Hello("a.example.test"));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(r.Svc->Metrics->ConnectionErrors.load(), 1);
  EXPECT_EQ(r.Svc->Metrics->Opened.load(), 1);
  EXPECT_EQ(r.Svc->Metrics->Active.load(), 0);
  auto logged = r.Svc->Logged("closeRequestError");
  BRINMOR_CO_ASSERT(logged.size() == 1);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_FALSE(logged[0]["error"].empty());
  EXPECT_EQ(logged[0]["principal"], "alice");
  (void)r.Svc->Transport->TCPProxy()->Close();
}

BRINMOR_CO_TEST(RouteManagerTest, TransportStartFailures) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  Status again = svc->Transport->Start();
  BRINMOR_CO_ASSERT(!again.has_value());
  EXPECT_TRUE(again.error().Is(tunnel::routing::ErrAlreadyStarted));
  // An address that is in use cannot be listened on.
  auto busy = NewService(ex, {.Listen = svc->Address(), .Start = false});
  Status refused = busy->Transport->Start();
  EXPECT_FALSE(refused.has_value());
  (void)svc->Transport->TCPProxy()->Close();
}

// ---- limits of the public connections ----

// Accepts streams and holds each open, silent, until its far end ends it: an agent that answers
// nothing.
struct SilentAgent {
  std::atomic<int> Accepted{0}, Ended{0};  // streams taken, and streams whose far end ended them
  Event Release;  // set by the test at its end: only then are the streams closed
};

asio::awaitable<void> HoldSilently(platform::net::ConnPtr stream, std::shared_ptr<SilentAgent> agent) {
  uint8_t buf[4096];
  auto n = co_await stream->Read(buf);
  while (n) n = co_await stream->Read(buf);
  ++agent->Ended;
  // Neither an answer nor an end: the stream stays as it is.
  (void)co_await agent->Release.Wait(Background());
  stream->Close();
}

asio::awaitable<void> AcceptSilently(std::shared_ptr<platform::yamux::Session> session, std::shared_ptr<SilentAgent> agent,
                                     std::shared_ptr<std::vector<Event>> accepted) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) co_return;
    int i = agent->Accepted++;
    if (static_cast<size_t>(i) < accepted->size()) (*accepted)[static_cast<size_t>(i)].Set();
    asio::co_spawn(ex, HoldSilently(*stream, agent), asio::detached);
  }
}

// A tunnel carries at most its cap of public connections at once: one more is closed before it
// costs a stream, and counted; once one ends there is room again.
BRINMOR_CO_TEST(RouteManagerTest, ATunnelCarriesAtMostItsCapOfConnections) {
  auto ex = co_await asio::this_coro::executor;
  ConnectionLimits limits;
  limits.MaxConnections = 2;
  // The silent agent never ends a stream: a closed client's connection ends after this.
  limits.HalfCloseTimeout = 50 * Millisecond;
  Routed r(ex, {.Limits = limits}, Info({"a.example.test"}), ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  auto agent = std::make_shared<SilentAgent>();
  auto accepted = std::make_shared<std::vector<Event>>(3);
  asio::co_spawn(ex, AcceptSilently(r.Link.Agent, agent, accepted), asio::detached);

  std::vector<platform::net::ConnPtr> clients;
  for (int i = 0; i < 2; ++i) {
    auto client = co_await platform::net::Dial(Background(), "tcp", r.Svc->Address());
    BRINMOR_CO_ASSERT_OK(client);
    BRINMOR_CO_ASSERT_OK(co_await (*client)->Write(platform::net::AsBytes(Hello("a.example.test"))));
    BRINMOR_CO_ASSERT_OK(co_await (*accepted)[static_cast<size_t>(i)].Wait(Background()));
    clients.push_back(*client);
  }
  // The third is closed at once, with nothing opened for it.
  std::string refused = co_await Exchange(r.Svc->Address(), Hello("a.example.test"));
  EXPECT_EQ(refused, "");
  EXPECT_EQ(agent->Accepted.load(), 2);
  EXPECT_EQ(r.Svc->Metrics->ConnectionErrors.load(), 1);
  auto logged = r.Svc->Logged("tunnel connection limit reached; closing public connection");
  BRINMOR_CO_ASSERT(logged.size() == 1);
  EXPECT_EQ(logged[0]["max_connections"], "2");

  // One ends: the next one is carried.
  clients[0]->Close();
  Status first_ended = co_await r.Svc->Metrics->FirstEnded.Wait(Background());
  BRINMOR_CO_ASSERT_OK(first_ended);
  auto next = co_await platform::net::Dial(Background(), "tcp", r.Svc->Address());
  BRINMOR_CO_ASSERT_OK(next);
  BRINMOR_CO_ASSERT_OK(co_await (*next)->Write(platform::net::AsBytes(Hello("a.example.test"))));
  BRINMOR_CO_ASSERT_OK(co_await (*accepted)[2].Wait(Background()));
  EXPECT_EQ(agent->Accepted.load(), 3);
  (*next)->Close();
  clients[1]->Close();
  agent->Release.Set();
  co_await r.Manager->DeregisterRoutes(Background());
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

}  // namespace
}  // namespace brinmor::server::tunnels
