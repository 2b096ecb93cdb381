// A tunnel host reached from outside: the agent's tunnel client serves a TLS echo through a
// reverse tunnel, and the openssl command reaches it by its server name on the traffic listener.

#include <gtest/gtest.h>

#include <thread>

#include "agent/types/config.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/http/url.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"
#include "platform/tls/testing/echo.h"
#include "server/tunnels/tunnel_host.h"
#include "server/tunnels/tunnel_host_testing.h"
#include "tunnel/client/client.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the test fixture
using brinmor::testing::RunCoroutine;

// Reads one upgrade request (head and body), answers 101 granting the endpoint domain and
// hands the connection to the host, as the tunnel endpoint does.
asio::awaitable<void> UpgradeEndpoint(platform::net::ListenerPtr control, TunnelHostPtr host, Context ctx,
                                      std::shared_ptr<Event> handed) {
  auto accepted = co_await control->Accept();
  if (!accepted) co_return;
  platform::net::ConnPtr conn = *accepted;
  bool answered = co_await AnswerUpgrade(conn);
  if (!answered) co_return;
  auto info = Info("alice");
  info->ConnectionID = "conn-e2e";
  info->Type = "tcp";
  auto tunnel = host->CreateReverseTunnel(ctx, conn, info);
  EXPECT_TRUE(tunnel.has_value());
  handed->Set();
}

// The agent's local service: TLS, answering each line with "echo: " and the line.
asio::awaitable<void> TLSEcho(tunnel::client::ListenerPtr ln, std::shared_ptr<const platform::tls::ServerContext> config) {
  for (;;) {
    auto raw = co_await ln->Accept();
    if (!raw) co_return;
    co_await platform::tls::testing::EchoLine(*raw, config);
  }
}

// What `openssl s_client` prints of the server's answer to one line, run off the loop.
asio::awaitable<std::string> OpenSSLLine(std::string port, std::string server_name) {
  std::string command = Sprintf(
      "printf 'hello tunnel\\n' | timeout 10 openssl s_client -connect 127.0.0.1:%s -servername %s -quiet "
      "2>/dev/null",
      port, server_name);
  std::string out = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
  co_return out;
}

asio::awaitable<void> ThroughTheAgent() {
  auto ex = co_await asio::this_coro::executor;
  Fixture f;
  TunnelHostConfig config = f.Config(ex);
  config.RouteFactory = nullptr;
  BRINMOR_CO_ASSERT(co_await f.Make(std::move(config), f.Options(), false));
  f.Host->ConfigureReverseRouteManager();
  BRINMOR_CO_ASSERT_OK(f.Host->Start());
  std::string port = platform::net::SplitHostPort(f.Host->Transport().TCPProxy()->Addresses().at(0).Address)->Port;

  auto control = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(control);
  auto handed = std::make_shared<Event>();
  TaskGroup tasks(ex);
  tasks.Spawn(UpgradeEndpoint(*control, f.Host, f.Ctx, handed));

  tunnel::client::ClientConfig client_config;
  client_config.EndpointURL = *platform::http::URL::Parse("http://" + (*control)->Address().Address + "/brinmor/tls");
  client_config.Proxy = nullptr;
  auto client = co_await tunnel::client::Client::New(Background(), client_config);
  BRINMOR_CO_ASSERT_OK(client);
  auto ln = co_await (*client)->CreateReverseTunnel(Background(), TcpReverse("app"));
  BRINMOR_CO_ASSERT_OK(ln);
  Status was_handed = co_await handed->Wait(Background());
  BRINMOR_CO_ASSERT(was_handed.has_value());

  platform::tls::SelfSignedOptions o;
  o.Subject.CommonName = "app.example.test";
  o.DnsNames = {"app.example.test"};
  o.Validity = Hour;
  auto pair = platform::tls::CreateSelfSigned(o);
  BRINMOR_CO_ASSERT_OK(pair);
  platform::tls::ServerConfig server_config;
  server_config.Certificates = {std::make_shared<platform::tls::KeyPair>(*pair)};
  auto tls_config = platform::tls::ServerContext::New(server_config);
  BRINMOR_CO_ASSERT_OK(tls_config);
  tasks.Spawn(TLSEcho(*ln, *tls_config));

  bool connected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelConnected, 1);
  BRINMOR_CO_ASSERT(connected);
  bool routed = co_await f.Publisher->WaitFor(tunnel::model::kEndpointRegistered, 1);
  BRINMOR_CO_ASSERT(routed);
  std::string answer = co_await OpenSSLLine(port, "app.example.test");
  EXPECT_EQ(answer, "echo: hello tunnel\n");
  // A name no tunnel has is closed.
  std::string unrouted = co_await OpenSSLLine(port, "other.example.test");
  EXPECT_EQ(unrouted, "");

  // The agent goes away: its tunnel is announced gone and its name no longer routed.
  Status shut = (*ln)->Shutdown();
  EXPECT_TRUE(shut.has_value());
  bool disconnected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 1);
  BRINMOR_CO_ASSERT(disconnected);
  bool drained = co_await f.Drained();
  EXPECT_TRUE(drained);
  bool unregistered = co_await f.Publisher->WaitFor(tunnel::model::kEndpointDeregistered, 1);
  EXPECT_TRUE(unregistered);
  std::string after = co_await OpenSSLLine(port, "app.example.test");
  EXPECT_EQ(after, "");

  auto connected_event = f.Publisher->OfType(tunnel::model::kTunnelConnected).at(0).Locations.at(0);
  EXPECT_EQ(connected_event.ConnectionID, "conn-e2e");
  EXPECT_EQ(connected_event.SourceAddress.rfind("127.0.0.1:", 0), 0u) << connected_event.SourceAddress;
  EXPECT_EQ(f.Host->TunnelCount(), 0);
  (*control)->Close();
  co_await f.Finish();
  bool ended = co_await tasks.Stop(5 * Second);
  EXPECT_TRUE(ended);
}

TEST(TunnelHostTest, OpenSSLReachesTheAgentsServiceThroughItsServerNameRoute) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no openssl command";
  RunCoroutine(ThroughTheAgent(), 60 * Second);
}

}  // namespace
}  // namespace brinmor::server::tunnels
