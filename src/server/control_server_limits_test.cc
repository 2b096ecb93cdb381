// The public-connection limits of a tunnel service, from the server file's text to the bridge
// that routes public connections: a tunnel host built from the service entry as the server
// builds it, a reverse tunnel whose agent takes every stream and never answers, and public
// clients on the traffic listener.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/config/decode.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/net/dial.h"
#include "platform/record/yaml.h"
#include "platform/yamux/testing/flood.h"
#include "server/control_server.h"
#include "server/config.h"
#include "server/tunnels/tunnel_host.h"
#include "server/tunnels/tunnel_host_testing.h"
#include "tunnel/routing/testing_internal.h"

namespace brinmor::server {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
using server::tunnels::testing::Fixture;

// The defaults of the settings that the cases lower: each is far beyond a test's run, so a
// connection that ends within kEnded did so by the configured limit.
constexpr Duration kEnded = 10 * Second;

struct LimitCase {
  const char* Name;
  // The brinmor section of the server file: the limits, in the defaults or the entry.
  std::string Brinmor;
  int64_t Held;    // clients carried at once
  bool Capped;     // Held is max-connections-per-tunnel: one more is refused
  bool HalfClose;  // the first client finishes its side (else it stays silent)
};

BrinmorConfig Decoded(const std::string& yaml) {
  auto parsed = platform::record::ParseYaml(yaml);
  EXPECT_TRUE(parsed.has_value());
  BrinmorConfig cfg;
  Status decoded = common::config::Decode(*parsed, &cfg);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return cfg;
}

// A public TLS client of the tunnel's name: its first flight, then nothing more.
asio::awaitable<Result<pnet::ConnPtr>> Client(std::string address) {
  auto conn = co_await pnet::Dial(Background(), "tcp", address, 5 * Second);
  if (!conn) co_return conn.error();
  using tunnel::routing::testing::ClientHelloRecord;
  std::string hello = tunnel::routing::testing::Text(ClientHelloRecord({.ServerName = "app.example.test"}));
  BRINMOR_CO_TRY(co_await (*conn)->Write(pnet::AsBytes(hello)));
  co_return *conn;
}

// Whether the server ended the connection (its end, or a reset) within `limit`.
asio::awaitable<bool> EndsWithin(pnet::ConnPtr conn, Duration limit) {
  conn->SetReadDeadline(Clock::now() + limit.Chrono());
  uint8_t buf[256];
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (n) continue;
    co_return !n.error().Is(pnet::ErrIOTimeout);
  }
}

asio::awaitable<void> LimitsReachTheBridge(LimitCase c) {
  auto ex = co_await asio::this_coro::executor;
  BrinmorConfig brinmor = Decoded(c.Brinmor);
  BRINMOR_CO_ASSERT(brinmor.Services.size() == 1);
  ServiceConfig effective;
  server::tunnels::TunnelHostConfig host;
  BRINMOR_CO_ASSERT_OK(TunnelHostConfig(brinmor.Services[0], brinmor, effective, host));

  Fixture f;
  host.Metrics = f.Metrics;
  host.Executor = ex;
  BRINMOR_CO_ASSERT(co_await f.Make(std::move(host), f.Options(), false));
  f.Host->ConfigureReverseRouteManager();
  BRINMOR_CO_ASSERT_OK(f.Host->Start());
  const std::string address = f.Host->Transport().TCPProxy()->Addresses().at(0).Address;
  auto tunnel = co_await f.Connect();
  BRINMOR_CO_ASSERT_OK(tunnel);
  auto agent = platform::yamux::testing::StreamHolder::Start(f.Agents.back().get());
  BRINMOR_CO_ASSERT(co_await f.Publisher->WaitFor(tunnel::model::kEndpointRegistered, 1));

  // The clients are carried (the agent holds a stream of each); at the cap, one more is closed at
  // once with no stream opened for it. None of them finishes its side yet, and the idle limit of
  // a capped case is long, so no limit ends one meanwhile.
  std::vector<pnet::ConnPtr> held;
  for (int64_t i = 0; i < c.Held; ++i) {
    auto client = co_await Client(address);
    BRINMOR_CO_ASSERT_OK(client);
    auto [bound, done] = WithTimeout(Background(), 10 * Second);
    BRINMOR_CO_ASSERT_OK(co_await agent->WaitFor(static_cast<size_t>(i + 1), bound));
    done();
    held.push_back(*client);
  }
  if (c.Capped) {
    auto refused = co_await Client(address);
    BRINMOR_CO_ASSERT_OK(refused);
    EXPECT_TRUE(co_await EndsWithin(*refused, kEnded)) << "the connection beyond the cap is carried";
    EXPECT_EQ(agent->Held(), static_cast<size_t>(c.Held));
    (*refused)->Close();
  }

  // The first client goes quiet (or finishes its side) and the agent never answers: the
  // configured limit ends it, long before the default would.
  if (c.HalfClose) BRINMOR_CO_ASSERT_OK(co_await held[0]->CloseWrite());
  EXPECT_TRUE(co_await EndsWithin(held[0], kEnded)) << "the quiet connection outlived the configured limit";

  for (auto& h : held) h->Close();
  co_await f.Finish();
}

BRINMOR_CO_TEST_LIMIT(TunnelHostConfigTest, TheConnectionLimitsReachTheBridgeThatRoutesPublicConnections, 90 * Second) {
  const LimitCase cases[] = {
      {"the idle limit, in the entry",
       "services:\n"
       "  - service-type: tls\n"
       "    listen-address: 127.0.0.1:0\n"
       "    connection-idle-timeout: 200ms\n"
       "    connection-half-close-timeout: 1h\n",
       1, false, false},
      {"the half-close limit and a cap of two, from the defaults",
       "defaults:\n"
       "  connection-idle-timeout: 1h\n"
       "  connection-half-close-timeout: 200ms\n"
       "  max-connections-per-tunnel: 2\n"
       "services:\n"
       "  - service-type: tls\n"
       "    listen-address: 127.0.0.1:0\n",
       2, true, true},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    co_await LimitsReachTheBridge(c);
  }
}

}  // namespace
}  // namespace brinmor::server
