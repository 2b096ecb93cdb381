// A certificate from Debian's pebble by DNS-01, validated through this package's own DNS server:
// the tunnel service's preparation gives a tunnel the provider over the agent's challenge store,
// the ACME client presents its value there, and pebble looks it up in the embedded server's
// acmechallenge plug-in (over plain DNS, the scheme the framework keeps for such clients).

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "agent/tunnels/adapter.h"
#include "agent/types/config.h"
#include "common/tlsconfig/server_config.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/tls/x509.h"
#include "servers/dns/embedded.h"
#include "test/fakes/pebble.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

namespace fakes = test::fakes;

asio::awaitable<Result<std::unique_ptr<fakes::Pebble>>> DnsIssuanceStartPebble(fakes::PebbleOptions options) {
  auto start = [options] { return fakes::Pebble::Start(options); };
  co_return co_await RunBlocking(Background(), std::move(start));
}

asio::awaitable<Result<std::unique_ptr<Instance>>> DnsIssuanceRecordingHook(
    StartHook inner, std::shared_ptr<std::vector<std::string>> seen, std::string text) {
  Result<std::unique_ptr<Instance>> got = co_await inner(std::move(text));
  if (got) *seen = (*got)->Addresses();
  co_return got;
}

// The names of the certificate a tunnel's TLS settings obtain, or the error. `store` is the one
// the tunnel service is given; the DNS server always answers from `served`.
asio::awaitable<Result<std::vector<std::string>>> DnsIssuance(std::shared_ptr<ChallengeStore> served,
                                                               std::shared_ptr<ChallengeStore> store,
                                                               std::string cache) {
  auto config = std::make_shared<TemplateConfig>();
  config->ListenProtocol = "dns";
  config->ListenInterface = "127.0.0.1";
  config->BaseDomain = "example.test";
  auto server = NewEmbeddedServer(nullptr, "example.test", "", config, served, {});
  auto seen = std::make_shared<std::vector<std::string>>();
  server->Hook = std::bind_front(&DnsIssuanceRecordingHook, server->Hook, seen);
  auto [ctx, cancel] = WithCancel(Background());
  BRINMOR_CO_TRY(co_await server->Start(ctx));
  if (seen->size() != 1u) co_return Error("the DNS server should listen once");
  const std::string address = (*seen)[0].substr(std::string("dns://").size());

  auto tls_port = fakes::FreeLoopbackPort();
  BRINMOR_CO_TRY(tls_port);
  fakes::PebbleOptions options;
  options.TlsPort = *tls_port;
  options.DnsServer = address;
  BRINMOR_CO_TRY_ASSIGN(std::unique_ptr<fakes::Pebble> ca, co_await DnsIssuanceStartPebble(options));

  auto tunnel = std::make_shared<agent::types::ReverseConfig>();
  tunnel->TunnelName = "web";
  tunnel->TunnelType = "httpreverseproxy";
  tunnel->TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
  common::tlsconfig::ACMEConfig& acme = tunnel->TunnelTLSServer->ACME;
  acme.Type = "dns-01";
  acme.Email = "ops@example.test";
  acme.Domains = {"web.example.test"};
  acme.DirectoryURL = ca->DirectoryURL();
  acme.CacheDirectory = cache;
  acme.Hooks.DirectoryTLS = ca->ClientTLS();
  acme.Hooks.Nameservers = {address};
  agent::tunnels::TunnelPreparer preparer{store, {}, {}, {}};
  BRINMOR_CO_TRY(preparer.Prepare({tunnel}));

  auto built = co_await common::tlsconfig::NewServerTLSConfig(ctx, *tunnel->TunnelTLSServer);
  Result<std::vector<std::string>> out = std::vector<std::string>{};
  if (!built) {
    out = Errorf("%w; pebble: %s", built.error(), ca->Output());
  } else {
    platform::tls::ClientHello hello;
    hello.ServerName = "web.example.test";
    auto cert = (*built)->Config().GetCertificate(hello);
    if (!cert) out = cert.error();
    else out = (*cert)->Leaf().DNSNames();
  }
  cancel();
  co_await server->Stop();
  co_return out;
}

// DnsIssuance's result, kept where a plain test can read it.
asio::awaitable<void> DnsIssuanceInto(std::shared_ptr<ChallengeStore> served, std::shared_ptr<ChallengeStore> store,
                                      std::string cache, Result<std::vector<std::string>>* out) {
  *out = co_await DnsIssuance(std::move(served), std::move(store), std::move(cache));
}

TEST(DnsIssuanceTest, ACertificateByDNS01ThroughTheEmbeddedServer) {
  if (!fakes::Pebble::Installed()) BRINMOR_PEER_MISSING() << "pebble is not installed";
  auto store = NewChallengeStore();
  testing::TempDir cache;
  Result<std::vector<std::string>> names = Error("not run");
  brinmor::testing::RunCoroutine(DnsIssuanceInto(store, store, cache.Path().string(), &names), 120 * Second);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, std::vector<std::string>{"web.example.test"});
  EXPECT_TRUE(store->Lookup("_acme-challenge.web.example.test").empty()) << "cleaned up after the order";
}

TEST(DnsIssuanceTest, NoCertificateWhenTheTunnelServiceHasNoStoreOrAnotherOne) {
  if (!fakes::Pebble::Installed()) BRINMOR_PEER_MISSING() << "pebble is not installed";
  struct Case {
    const char* name;
    bool given;  // a store of its own; else none
  };
  const std::vector<Case> cases = {{"no store", false}, {"a store the DNS server does not read", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = NewChallengeStore();
    std::shared_ptr<ChallengeStore> given = c.given ? NewChallengeStore() : nullptr;
    if (given) given->MarkReady();
    testing::TempDir cache;
    Result<std::vector<std::string>> names = Error("not run");
    brinmor::testing::RunCoroutine(DnsIssuanceInto(served, given, cache.Path().string(), &names), 120 * Second);
    EXPECT_FALSE(names) << "a certificate without its challenge answered";
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
