/*
 * Drives route managers end to end over local connections and checks what a client and the agent
 * behind the tunnel each see. The tests build a service and a linked pair of sessions, make
 * managers through the service's factory, register routes, and then send a ClientHello whose
 * server name selects the tunnel. They cover which clients a network ACL lets in, how two tunnels
 * with a common name share its connections, and which PROXY fields reach the agent. The proxy and
 * the server's sessions are closed at the end of the live tests, because both outlast the
 * exchanges.
 */
#include "server/tunnels/route_manager.h"

#include <gtest/gtest.h>

#include "server/tunnels/route_manager_testing.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace route_manager_testing;
using namespace asio::experimental::awaitable_operators;

// ---- the network ACL ----

struct ACLCase {
  // Shown by SCOPED_TRACE with a failed expectation, so that the failing row can be told from the
  // others.
  const char* Name;
  common::acl::NetworkACLConfig Acl;
  bool Allowed;
};

// The case is taken by value, so the coroutine's frame owns its copy for as long as it is
// suspended.
asio::awaitable<void> RunACL(ACLCase c) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto guarded_info = Info({"guarded.example.test"});
  // Must be set before the factory call below, because the ACL is parsed when the manager is made,
  // not when its routes are registered.
  guarded_info->NetworkACL = c.Acl;
  auto guarded = svc->Factory(guarded_info, link.Server);
  BRINMOR_CO_ASSERT_OK(guarded);
  co_await (*guarded)->RegisterRoutes(Background());
  // A second tunnel on the same agent connection, without an ACL: its stream shows that the
  // refused connection opened none before it.
  auto open = svc->Factory(Info({"open.example.test"}), link.Server);
  BRINMOR_CO_ASSERT_OK(open);
  co_await (*open)->RegisterRoutes(Background());

  std::string hello = Hello("guarded.example.test");
  if (c.Allowed) {
    // Both sides have to run at once: the client's answer is what the agent writes, and the agent
    // has no stream to serve until the client has connected. Awaiting one before starting the
    // other would never finish.
    auto both = co_await (Exchange(svc->Address(), hello) && AgentServe(link.Agent, "in"));
    auto& [answer, got] = both;
    EXPECT_EQ(answer, "in");
    // The agent receives the ClientHello unchanged: it is read to choose the route and then passed
    // on with its bytes intact.
    EXPECT_EQ(got.Rest, hello);
    EXPECT_TRUE(svc->Logged("network ACL denied connection").empty());
  } else {
    // No agent is served here, as a refused client must get its end without one; an empty answer
    // means that the connection closed with no bytes.
    std::string refused = co_await Exchange(svc->Address(), hello);
    EXPECT_EQ(refused, "");
    auto denied = svc->Logged("network ACL denied connection");
    // The count is checked first because the lines below read denied[0].
    BRINMOR_CO_ASSERT(denied.size() == 1);
    EXPECT_EQ(denied[0]["level"], "warn");
    EXPECT_EQ(denied[0]["sni_endpoint"], "guarded.example.test");
    // A search that may only match at position 0 is a test for a prefix; the client's port differs
    // from run to run and is left out.
    EXPECT_EQ(denied[0]["remote_addr"].rfind("127.0.0.1:", 0), 0u) << denied[0]["remote_addr"];
    EXPECT_FALSE(denied[0]["error"].empty());
    // Counted as a connection with a duration, but no stream was attempted.
    EXPECT_EQ(svc->Metrics->Opened.load(), 1);
    // The count of active connections has to come back to zero, or refused clients would add up in
    // it.
    EXPECT_EQ(svc->Metrics->Active.load(), 0);
    EXPECT_EQ(svc->Metrics->Durations.load(), 1);
    // A refusal by the ACL is a decision, not a failed connection, so it stays out of the error
    // count.
    EXPECT_EQ(svc->Metrics->ConnectionErrors.load(), 0);
    std::string other = Hello("open.example.test");
    // The agent takes the next stream on the shared session, so had the refused client opened one,
    // got.Rest would hold the guarded name's hello instead of this one.
    auto both = co_await (Exchange(svc->Address(), other) && AgentServe(link.Agent, "open"));
    auto& [answer, got] = both;
    EXPECT_EQ(answer, "open");
    EXPECT_EQ(got.Rest, other);
  }
  (void)svc->Transport->TCPProxy()->Close();
  link.Server->Close();
}

TEST(RouteManagerTest, NetworkACLDecidesBeforeAnyStream) {
  ACLCase cases[] = {
      {"denied network", {.AllowedNets = {}, .DeniedNets = {"127.0.0.0/8"}, .AllowByDefault = true}, false},
      {"allowed address", {.AllowedNets = {"127.0.0.1"}, .DeniedNets = {}, .AllowByDefault = false}, true},
      {"only other networks allowed", {.AllowedNets = {"10.0.0.0/8"}, .DeniedNets = {}, .AllowByDefault = false},
       false},
      {"allow by default alone", {.AllowedNets = {}, .DeniedNets = {}, .AllowByDefault = true}, true},
      {"deny wins over allow", {.AllowedNets = {"127.0.0.1"}, .DeniedNets = {"127.0.0.1/32"}, .AllowByDefault = true},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(RunACL(c));
  }
}

BRINMOR_CO_TEST(RouteManagerTest, InvalidNetworkACLFailsTheManager) {
  auto ex = co_await asio::this_coro::executor;
  // The service need not listen, since the factory is expected to fail before there is a manager
  // to add routes.
  auto svc = NewService(ex, {.Start = false});
  AgentLink link = NewAgentLink(ex);
  auto info = Info({"a.example.test"});
  info->NetworkACL.DeniedNets = {"not-a-network"};
  auto manager = svc->Factory(info, link.Server);
  BRINMOR_CO_ASSERT(!manager.has_value());
  // Only the prefix is compared; what follows it is the wrapped parse error.
  EXPECT_EQ(manager.error().Message().rfind("invalid network ACL: ", 0), 0u) << manager.error().Message();
  link.Server->Close();
}

// ---- several tunnels on one service ----

// Serves streams until the session ends, counting them.
asio::awaitable<void> AgentServeAll(std::shared_ptr<platform::yamux::Session> agent, std::string name,
                                    std::shared_ptr<std::atomic<int>> served, std::shared_ptr<Event> ended) {
  for (;;) {
    Received r = co_await AgentServe(agent, name);
    // A result that is not Ok marks the end of the session, and is not counted as a served stream.
    if (!r.Ok) break;
    ++*served;
  }
  ended->Set();
}

// Routes belong to a tunnel, not to a name: two managers may each route the same name, and
// removing one tunnel's routes must leave the other's in place.
BRINMOR_CO_TEST(RouteManagerTest, TunnelsSharingANameAndDeregistrationOfOne) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink one = NewAgentLink(ex);
  AgentLink two = NewAgentLink(ex);
  auto m1 = svc->Factory(Info({"shared.example.test", "one.example.test"}), one.Server);
  auto m2 = svc->Factory(Info({"shared.example.test", "two.example.test"}), two.Server);
  BRINMOR_CO_ASSERT_OK(m1);
  BRINMOR_CO_ASSERT_OK(m2);
  co_await (*m1)->RegisterRoutes(Background());
  co_await (*m2)->RegisterRoutes(Background());
  auto served1 = std::make_shared<std::atomic<int>>(0), served2 = std::make_shared<std::atomic<int>>(0);
  auto ended1 = std::make_shared<Event>(), ended2 = std::make_shared<Event>();
  // These loops run beside the test for its whole length, so that either agent can answer
  // whichever connection it is given.
  asio::co_spawn(ex, AgentServeAll(one.Agent, "one", served1, ended1), asio::detached);
  asio::co_spawn(ex, AgentServeAll(two.Agent, "two", served2, ended2), asio::detached);

  std::map<std::string, int> by_answer;
  for (int i = 0; i < 24; ++i) {
    std::string answer = co_await Exchange(svc->Address(), Hello("shared.example.test"));
    ++by_answer[answer];
  }
  // Spread at random: both get some (all 24 to one side has odds of 2^-23).
  EXPECT_EQ(by_answer.size(), 2u);
  // The size check alone would also pass with one agent's answer and an empty one; these two lines
  // make sure that the answers are those of the agents.
  EXPECT_GT(by_answer["one"], 0);
  EXPECT_GT(by_answer["two"], 0);

  co_await (*m1)->DeregisterRoutes(Background());
  // Six tries make a leftover route likely to show: were the first tunnel's still chosen half the
  // time, all six would reach the second with a chance of only 1 in 64.
  for (int i = 0; i < 6; ++i) {
    std::string answer = co_await Exchange(svc->Address(), Hello("shared.example.test"));
    EXPECT_EQ(answer, "two");
  }
  std::string gone = co_await Exchange(svc->Address(), Hello("one.example.test"));
  EXPECT_EQ(gone, "");
  std::string kept = co_await Exchange(svc->Address(), Hello("two.example.test"));
  EXPECT_EQ(kept, "two");
  // The first agent served its share of the 24 connections and nothing since, neither for the
  // shared name nor for its own.
  EXPECT_EQ(served1->load(), by_answer["one"]);

  co_await (*m2)->DeregisterRoutes(Background());
  std::string none = co_await Exchange(svc->Address(), Hello("shared.example.test"));
  EXPECT_EQ(none, "");
  (void)svc->Transport->TCPProxy()->Close();
  one.Server->Close();
  two.Server->Close();
  // The agents' loops are detached, so the test waits here until both have seen their sessions
  // end, which the two Close calls above bring about.
  Status e1 = co_await ended1->Wait(Background());
  Status e2 = co_await ended2->Wait(Background());
  (void)e1;
  (void)e2;
}

// ---- the relay of the hop's PROXY fields ----

struct RelayCase {
  const char* Name;
  std::string ServiceType;
  std::vector<platform::proxyproto::TLV> Incoming;
  std::vector<platform::proxyproto::TLV> Want;
  // The default lets the rows for ordinary clients leave this out.
  std::string HopOf = {};  // not empty: the client is this server's own hop for this principal
};

platform::proxyproto::TLV Field(uint8_t type, std::string value) { return platform::proxyproto::TLV{type, std::vector<uint8_t>(value.begin(), value.end())}; }

// The bytes of a PROXY header from 127.0.0.7:4242 carrying tlvs.
std::string ProxyHeaderBytes(std::vector<platform::proxyproto::TLV> tlvs) {
  platform::proxyproto::Header h;
  h.Transport = platform::proxyproto::TransportProtocol::kTCP4;
  h.Source = {platform::net::IP::Parse("127.0.0.7").value(), 4242, ""};
  h.Destination = {platform::net::IP::Parse("127.0.0.8").value(), 443, ""};
  h.Tlvs = std::move(tlvs);
  auto bytes = h.Format();
  // A header that cannot be formatted fails the test here, and the empty string returned then
  // keeps the missing bytes from being read.
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Exchange over a connection recorded in hops as principal's, as a forward tunnel's dial is.
asio::awaitable<std::string> HopExchange(std::shared_ptr<OwnHops> hops, std::string principal, std::string address,
                                         std::string data) {
  auto dialled = co_await platform::net::Dial(Background(), "tcp", address);
  if (!dialled) co_return "dial failed";
  // The connection is recorded before its first byte is written, and everything after goes through
  // the one that Add returns.
  platform::net::ConnPtr conn = hops->Add(*dialled, std::move(principal));
  (void)co_await conn->Write(platform::net::AsBytes(data));
  (void)co_await conn->CloseWrite();
  // Reading starts once the sending side is finished, so the agent can see the end of the input
  // while its answer is still on the way.
  auto got = co_await ReadAll(conn);
  conn->Close();
  co_return got ? *got : std::string();
}

asio::awaitable<void> RunRelay(RelayCase c) {
  auto ex = co_await asio::this_coro::executor;
  // One object serves both ends of the test: the service consults it for the principal of a hop,
  // and HopExchange records the hop in it.
  auto hops = std::make_shared<OwnHops>();
  Routed r(ex, {.ServiceType = c.ServiceType, .ProxyProtocol = true, .Hops = hops}, Info({"a.example.test"}), ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  std::string hello = Hello("a.example.test");
  // The PROXY header must come first, as the service is made with ProxyProtocol on and the hello
  // only follows it.
  std::string sent = ProxyHeaderBytes(c.Incoming) + hello;
  // Declared ahead of the branches because each awaits a different client but yields the same pair
  // of results.
  std::tuple<std::string, Received> both;
  if (c.HopOf.empty()) {
    both = co_await (Exchange(r.Svc->Address(), sent) && AgentServe(r.Link.Agent, "ok"));
  } else {
    both = co_await (HopExchange(hops, c.HopOf, r.Svc->Address(), sent) && AgentServe(r.Link.Agent, "ok"));
  }
  auto& [answer, got] = both;
  EXPECT_EQ(answer, "ok");
  BRINMOR_CO_ASSERT(got.Ok);
  // The incoming header is consumed by the server: what follows the stream's own header is the
  // hello alone.
  EXPECT_EQ(got.Rest, hello);
  // The public client is the one the incoming header names.
  EXPECT_EQ(got.Header.SourceAddr()->Address, "127.0.0.7:4242");
  // The order counts as well: the service field comes first and the server's principal after it.
  EXPECT_EQ(got.Header.Tlvs, c.Want);
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

// The principal a SOCKS5 exit counts its quota against is the server's word, never a header's:
// it is set for this server's own hops (a forward tunnel's dial) and dropped from any other.
TEST(RouteManagerTest, RelaysTunnelFieldsOnlyOnSocks5Services) {
  namespace ppsdk = tunnel::model;
  // "bob" is a principal that the client writes into its own header, "carol" the one the server
  // has on record for the hop. When carol's hop sends bob and "db", the agent must get "db" and
  // carol.
  const platform::proxyproto::TLV service = Field(ppsdk::kTypeForwardService, "db"), principal = Field(ppsdk::kTypePrincipal, "bob"),
                other = Field(0xE5, "secret"), carol = Field(ppsdk::kTypePrincipal, "carol");
  RelayCase cases[] = {
      {"socks5 passes the service, drops a planted principal and others", "socks5", {other, principal, service},
       {service}},
      {"socks5 with only a planted principal", "socks5", {principal}, {}},
      {"socks5 with only other fields", "socks5", {other}, {}},
      {"socks5 without fields", "socks5", {}, {}},
      {"socks5 from its own hop: the server's principal", "socks5", {service}, {service, carol}, "carol"},
      {"socks5 from its own hop that claims another", "socks5", {principal, service}, {service, carol}, "carol"},
      {"socks5 from its own hop without fields", "socks5", {}, {carol}, "carol"},
      {"tls never relays", "tls", {service, principal, other}, {}},
      {"https never relays", "https", {principal}, {}},
      {"tls never relays, not even its own hop's", "tls", {service}, {}, "carol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(RunRelay(c));
  }
}

}  // namespace
}  // namespace brinmor::server::tunnels
