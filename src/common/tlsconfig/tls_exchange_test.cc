#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/tlsconfig/client_config.h"
#include "common/tlsconfig/server_config.h"
#include "common/tlsconfig/testing_internal.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/run.h"
#include "platform/net/listen.h"
#include "platform/net/testing_internal.h"
#include "platform/tls/conn.h"
#include "platform/tls/dial.h"

namespace brinmor::common::tlsconfig {
namespace {

using platform::tls::KeyPair;
using platform::tls::ServerContext;
using testing::CertPEM;
using testing::KeyPEM;
using testing::MakeKeyPair;
using testing::TempDir;
using testing::WriteText;
using Built = std::shared_ptr<const ServerContext>;

// One TLS exchange over loopback TCP: the client sends "hello" and half-closes, the server
// answers "got hello".
struct Exchange {
  Status server = Ok();
  Status client = Ok();
  platform::tls::ConnectionState server_state;
  platform::tls::ConnectionState client_state;
  std::string answer;
};

asio::awaitable<void> ServeOne(platform::net::ListenerPtr listener, Built config, Exchange* out) {
  auto raw = co_await listener->Accept();
  if (!raw.has_value()) {
    out->server = raw.error();
    co_return;
  }
  auto conn = platform::tls::Conn::Server(*raw, config);
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  out->server = co_await conn->Handshake(ctx);
  cancel();
  if (out->server.has_value()) {
    out->server_state = conn->State();
    auto got = co_await platform::net::testing::ReadAll(conn);
    out->server = got.Err();
    if (got.has_value()) out->server = co_await platform::net::testing::WriteText(conn, "got " + *got);
    if (out->server.has_value()) out->server = co_await conn->CloseWrite();
  }
  conn->Close();
}

asio::awaitable<void> RunExchange(Built server, std::shared_ptr<const platform::tls::ClientContext> client,
                                  Exchange* out) {
  auto listener = platform::net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  TaskGroup tasks(co_await asio::this_coro::executor);
  tasks.Spawn(ServeOne(*listener, server, out));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  auto conn = co_await platform::tls::Dial(ctx, "tcp", (*listener)->Address().address, client);
  cancel();
  out->client = conn.Err();
  if (conn.has_value()) {
    out->client_state = (*conn)->State();
    out->client = co_await platform::net::testing::WriteText(*conn, "hello");
    if (out->client.has_value()) out->client = co_await (*conn)->CloseWrite();
    if (out->client.has_value()) {
      auto got = co_await platform::net::testing::ReadAll(*conn);
      out->client = got.Err();
      if (got.has_value()) out->answer = *got;
    }
    (*conn)->Close();
  }
  co_await tasks.Wait(10 * Second);
  (*listener)->Close();
}

std::shared_ptr<const platform::tls::ClientContext> ClientOf(const ClientConfig& config) {
  auto settings = NewClientTLSConfig(config);
  EXPECT_TRUE(settings.has_value()) << settings.error().Message();
  if (!settings.has_value() || !*settings) return nullptr;
  (*settings)->next_protos = {"h2", "http/1.1"};
  auto built = platform::tls::ClientContext::New(**settings);
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  return built.has_value() ? *built : nullptr;
}

TEST(TLSExchangeTest, SelfSignedServerReachedByVerifyingClient) {
  TempDir dir_;
  KeyPair client_pair = MakeKeyPair("client", /*client_auth=*/true);
  WriteText(dir_.File("client.pem"), CertPEM(client_pair));
  WriteText(dir_.File("client.key"), KeyPEM(client_pair));

  ServerConfig sc;
  sc.SelfSigned.Subject.CommonName = "localhost";
  sc.SelfSigned.SAN.DNSNames = {"localhost"};
  sc.SelfSigned.SAN.IPAddresses = {"127.0.0.1"};
  sc.SelfSigned.Duration = "1h";
  sc.SelfSigned.Bits = 2048;
  sc.SelfSigned.CacheDirectory = dir_.File("certs");
  sc.ClientCAFile = dir_.File("client.pem");
  sc.ClientAuthType = "RequireAndVerifyClientCert";
  auto built = brinmor::testing::RunCoroutine(NewServerTLSConfig(Background(), sc));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  Built server = *built;
  ASSERT_NE(server, nullptr);

  // The client trusts the certificate file the server wrote.
  ClientConfig cc;
  cc.RootCAFile = dir_.File("certs/self-signed.pem");
  cc.Certificate = dir_.File("client.pem");
  cc.Key = dir_.File("client.key");
  auto client = ClientOf(cc);
  ASSERT_NE(client, nullptr);
  Exchange ok;
  brinmor::testing::RunCoroutine(RunExchange(server, client, &ok));
  EXPECT_TRUE(ok.server.has_value()) << ok.server.error().Message();
  ASSERT_TRUE(ok.client.has_value()) << ok.client.error().Message();
  EXPECT_EQ(ok.answer, "got hello");
  EXPECT_TRUE(ok.client_state.verified);
  EXPECT_EQ(ok.client_state.version, "TLSv1.3");
  EXPECT_EQ(ok.client_state.negotiated_protocol, "http/1.1");  // h2 is never offered by default
  ASSERT_EQ(ok.client_state.peer_certificates.size(), 1u);
  EXPECT_EQ(ok.client_state.peer_certificates[0], server->Config().certificates.at(0)->Leaf());
  EXPECT_TRUE(ok.server_state.verified);
  ASSERT_EQ(ok.server_state.peer_certificates.size(), 1u);
  EXPECT_EQ(ok.server_state.peer_certificates[0], client_pair.Leaf());

  // Without a client certificate the server refuses the client.
  ClientConfig anonymous;
  anonymous.RootCAFile = cc.RootCAFile;
  Exchange refused;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(anonymous), &refused));
  EXPECT_FALSE(refused.server.has_value());
  EXPECT_FALSE(refused.client.has_value());
  EXPECT_TRUE(refused.answer.empty());

  // A client that trusts only other roots refuses the server.
  WriteText(dir_.File("other-root.pem"), CertPEM(MakeKeyPair()));
  ClientConfig other = cc;
  other.RootCAFile = dir_.File("other-root.pem");
  Exchange distrust;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(other), &distrust));
  ASSERT_FALSE(distrust.client.has_value());
  EXPECT_EQ(distrust.client.error().Message(), "tls: certificate verify failed: self-signed certificate");
  EXPECT_FALSE(distrust.server.has_value());

  // The same client with insecure-skip-verify reaches the server it cannot verify.
  ClientConfig skipping = other;
  skipping.InsecureSkipVerify = true;
  Exchange skipped;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(skipping), &skipped));
  ASSERT_TRUE(skipped.client.has_value()) << skipped.client.error().Message();
  EXPECT_EQ(skipped.answer, "got hello");
  EXPECT_FALSE(skipped.client_state.verified);
}


// The version bounds take effect in the handshake: a peer below the minimum is refused.
TEST(TLSExchangeTest, VersionBoundsDecideTheHandshake) {
  using platform::tls::Version;
  TempDir dir;
  KeyPair pair = MakeKeyPair();
  WriteText(dir.File("cert.pem"), CertPEM(pair));
  WriteText(dir.File("key.pem"), KeyPEM(pair));
  struct Case {
    const char* name;
    std::string server_min;  // TLSMinVersion
    std::optional<Version> server_max;
    Version client_min;
    std::optional<Version> client_max;
    std::string want;  // the version agreed; empty: refused
  };
  const Case cases[] = {
      {"a TLS 1.2 client meets the default minimum", "", std::nullopt, Version::kTLS12, Version::kTLS12, "TLSv1.2"},
      {"a TLS 1.2 client is below a TLS13 minimum", "TLS13", std::nullopt, Version::kTLS12, Version::kTLS12, ""},
      {"a TLS 1.3 client meets a TLS13 minimum", "TLS13", std::nullopt, Version::kTLS12, std::nullopt, "TLSv1.3"},
      {"the server's maximum caps the version", "", Version::kTLS12, Version::kTLS12, std::nullopt, "TLSv1.2"},
      {"a server below the client's minimum", "", Version::kTLS12, Version::kTLS13, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc;
    sc.LocalConfig.Certificate = dir.File("cert.pem");
    sc.LocalConfig.Key = dir.File("key.pem");
    sc.TLSMinVersion = c.server_min;
    auto built = brinmor::testing::RunCoroutine(NewServerTLSConfig(Background(), sc));
    ASSERT_TRUE(built.has_value() && *built) << (built.has_value() ? "no configuration" : built.error().Message());
    Built server = *built;
    if (c.server_max) {
      platform::tls::ServerConfig capped = server->Config();
      capped.max_version = c.server_max;
      auto rebuilt = ServerContext::New(capped);
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
      server = *rebuilt;
    }
    platform::tls::ClientConfig cc;
    cc.insecure_skip_verify = true;
    cc.min_version = c.client_min;
    cc.max_version = c.client_max;
    auto client = platform::tls::ClientContext::New(cc);
    ASSERT_TRUE(client.has_value()) << client.error().Message();

    Exchange got;
    brinmor::testing::RunCoroutine(RunExchange(server, *client, &got));
    if (c.want.empty()) {
      EXPECT_FALSE(got.client.has_value()) << "the client got through";
      EXPECT_FALSE(got.server.has_value()) << "the server accepted the client";
      EXPECT_TRUE(got.answer.empty());
      continue;
    }
    ASSERT_TRUE(got.client.has_value()) << got.client.error().Message();
    EXPECT_TRUE(got.server.has_value()) << got.server.error().Message();
    EXPECT_EQ(got.client_state.version, c.want);
    EXPECT_EQ(got.answer, "got hello");
  }
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
