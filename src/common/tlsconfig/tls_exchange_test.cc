/*
 * Runs real TLS handshakes over loopback between a server built from ServerConfig and differing
 * clients. RunExchange listens, spawns ServeOne for the accepting side and dials from its own
 * coroutine; both sides record into one Exchange, which the test reads once RunCoroutine has
 * returned. The first test keeps one server and varies what the client trusts and presents; the
 * second varies the version bounds on both sides.
 */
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
namespace BRINMOR_UNITY_ID {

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
  // On each side a step runs only if the one before it succeeded, so an error kept here is the
  // first that side met.
  Status Server = Ok();
  Status Client = Ok();
  // The states are filled in only after a successful handshake; otherwise they keep their
  // defaults.
  platform::tls::ConnectionState ServerState;
  platform::tls::ConnectionState ClientState;
  std::string Answer;
};

// The context is taken by value, so the coroutine frame holds its own share of it; `out` is a bare
// pointer and must stay valid until the coroutine ends.
asio::awaitable<void> ServeOne(platform::net::ListenerPtr listener, Built config, Exchange* out) {
  auto raw = co_await listener->Accept();
  if (!raw.has_value()) {
    out->Server = raw.error();
    co_return;
  }
  auto conn = platform::tls::Conn::Server(*raw, config);
  // This deadline covers the handshake alone; the reads and writes below do not use it.
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  out->Server = co_await conn->Handshake(ctx);
  cancel();
  if (out->Server.has_value()) {
    out->ServerState = conn->State();
    // ReadAll finishes when the client half-closes, so the answer is built from the complete
    // request.
    auto got = co_await platform::net::testing::ReadAll(conn);
    out->Server = got.Err();
    if (got.has_value()) out->Server = co_await platform::net::testing::WriteText(conn, "got " + *got);
    // Half-closing marks the end of the answer, which the client's own ReadAll is waiting for.
    if (out->Server.has_value()) out->Server = co_await conn->CloseWrite();
  }
  conn->Close();
}

asio::awaitable<void> RunExchange(Built server, std::shared_ptr<const platform::tls::ClientContext> client,
                                  Exchange* out) {
  // Port 0 lets the system pick a free port; the dial below takes the real address from the
  // listener.
  auto listener = platform::net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  TaskGroup tasks(co_await asio::this_coro::executor);
  // The server has to be running before the dial, because Dial completes only after a handshake
  // that needs the server's replies.
  tasks.Spawn(ServeOne(*listener, server, out));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  auto conn = co_await platform::tls::Dial(ctx, "tcp", (*listener)->Address().Address, client);
  cancel();
  out->Client = conn.Err();
  if (conn.has_value()) {
    out->ClientState = (*conn)->State();
    out->Client = co_await platform::net::testing::WriteText(*conn, "hello");
    if (out->Client.has_value()) out->Client = co_await (*conn)->CloseWrite();
    if (out->Client.has_value()) {
      auto got = co_await platform::net::testing::ReadAll(*conn);
      out->Client = got.Err();
      if (got.has_value()) out->Answer = *got;
    }
    (*conn)->Close();
  }
  // The server task may still be writing to `out` when the client is done, so it is waited for, up
  // to 10 seconds, before the caller reads the results.
  co_await tasks.Wait(10 * Second);
  (*listener)->Close();
}

// Goes from the package's ClientConfig to settings and then to a context, returning null when
// either step yields nothing usable. It offers both h2 and http/1.1, so the negotiated protocol
// shows which of them the server accepts.
std::shared_ptr<const platform::tls::ClientContext> ClientOf(const ClientConfig& config) {
  auto settings = NewClientTLSConfig(config);
  EXPECT_TRUE(settings.has_value()) << settings.error().Message();
  if (!settings.has_value() || !*settings) return nullptr;
  (*settings)->NextProtos = {"h2", "http/1.1"};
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
  // The client's certificate is self-signed, so it serves as its own CA file.
  sc.ClientCAFile = dir_.File("client.pem");
  sc.ClientAuthType = "RequireAndVerifyClientCert";
  auto built = brinmor::testing::RunCoroutine(NewServerTLSConfig(Background(), sc));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  Built server = *built;
  ASSERT_NE(server, nullptr);

  // The client trusts the certificate file the server wrote.
  ClientConfig cc;
  // The server writes this file into its cache directory while it is being built, so the server
  // must be built first.
  cc.RootCAFile = dir_.File("certs/self-signed.pem");
  cc.Certificate = dir_.File("client.pem");
  cc.Key = dir_.File("client.key");
  auto client = ClientOf(cc);
  ASSERT_NE(client, nullptr);
  Exchange ok;
  brinmor::testing::RunCoroutine(RunExchange(server, client, &ok));
  EXPECT_TRUE(ok.Server.has_value()) << ok.Server.error().Message();
  ASSERT_TRUE(ok.Client.has_value()) << ok.Client.error().Message();
  EXPECT_EQ(ok.Answer, "got hello");
  EXPECT_TRUE(ok.ClientState.Verified);
  EXPECT_EQ(ok.ClientState.Version, "TLSv1.3");
  EXPECT_EQ(ok.ClientState.NegotiatedProtocol, "http/1.1");  // h2 is never offered by default
  ASSERT_EQ(ok.ClientState.PeerCertificates.size(), 1u);
  // Comparing with the leaf in the server's own context shows that the certificate sent is the one
  // it loaded.
  EXPECT_EQ(ok.ClientState.PeerCertificates[0], server->Config().Certificates.at(0)->Leaf());
  EXPECT_TRUE(ok.ServerState.Verified);
  ASSERT_EQ(ok.ServerState.PeerCertificates.size(), 1u);
  EXPECT_EQ(ok.ServerState.PeerCertificates[0], client_pair.Leaf());

  // Without a client certificate the server refuses the client.
  ClientConfig anonymous;
  // Keeping the right root leaves the missing client certificate as the only reason to fail.
  anonymous.RootCAFile = cc.RootCAFile;
  Exchange refused;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(anonymous), &refused));
  EXPECT_FALSE(refused.Server.has_value());
  // In TLS 1.3 a client can finish its handshake before the server has judged its certificate, so
  // the refusal may surface in a later write or read rather than in Dial.
  EXPECT_FALSE(refused.Client.has_value());
  EXPECT_TRUE(refused.Answer.empty());

  // A client that trusts only other roots refuses the server.
  WriteText(dir_.File("other-root.pem"), CertPEM(MakeKeyPair()));
  // The copy keeps the client certificate, so only the trusted root differs from the exchange that
  // succeeded.
  ClientConfig other = cc;
  other.RootCAFile = dir_.File("other-root.pem");
  Exchange distrust;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(other), &distrust));
  ASSERT_FALSE(distrust.Client.has_value());
  EXPECT_EQ(distrust.Client.error().Message(), "tls: certificate verify failed: self-signed certificate");
  // The client breaks off the handshake, so the server's side ends in an error too.
  EXPECT_FALSE(distrust.Server.has_value());

  // The same client with insecure-skip-verify reaches the server it cannot verify.
  ClientConfig skipping = other;
  skipping.InsecureSkipVerify = true;
  Exchange skipped;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(skipping), &skipped));
  ASSERT_TRUE(skipped.Client.has_value()) << skipped.Client.error().Message();
  EXPECT_EQ(skipped.Answer, "got hello");
  // Skipping verification lets the exchange through but must not make the peer count as verified.
  EXPECT_FALSE(skipped.ClientState.Verified);
}


// The version bounds take effect in the handshake: a peer below the minimum is refused.
TEST(TLSExchangeTest, VersionBoundsDecideTheHandshake) {
  using platform::tls::Version;
  TempDir dir;
  KeyPair pair = MakeKeyPair();
  WriteText(dir.File("cert.pem"), CertPEM(pair));
  WriteText(dir.File("key.pem"), KeyPEM(pair));
  struct Case {
    const char* Name;
    std::string ServerMin;  // TLSMinVersion
    std::optional<Version> ServerMax;
    Version ClientMin;
    std::optional<Version> ClientMax;
    std::string Want;  // the version agreed; empty: refused
  };
  // The highest version inside both ranges wins. In the fourth case the server stops at 1.2 and
  // the client has no maximum, so 1.2 is agreed; in the fifth the client starts at 1.3, the ranges
  // do not meet and both sides fail.
  const Case cases[] = {
      {"a TLS 1.2 client meets the default minimum", "", std::nullopt, Version::kTLS12, Version::kTLS12, "TLSv1.2"},
      {"a TLS 1.2 client is below a TLS13 minimum", "TLS13", std::nullopt, Version::kTLS12, Version::kTLS12, ""},
      {"a TLS 1.3 client meets a TLS13 minimum", "TLS13", std::nullopt, Version::kTLS12, std::nullopt, "TLSv1.3"},
      {"the server's maximum caps the version", "", Version::kTLS12, Version::kTLS12, std::nullopt, "TLSv1.2"},
      {"a server below the client's minimum", "", Version::kTLS12, Version::kTLS13, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServerConfig sc;
    sc.LocalConfig.Certificate = dir.File("cert.pem");
    sc.LocalConfig.Key = dir.File("key.pem");
    sc.TLSMinVersion = c.ServerMin;
    auto built = brinmor::testing::RunCoroutine(NewServerTLSConfig(Background(), sc));
    ASSERT_TRUE(built.has_value() && *built) << (built.has_value() ? "no configuration" : built.error().Message());
    Built server = *built;
    if (c.ServerMax) {
      // The cap is set on a copy of the built configuration, because the context is shared as
      // const; a new context is then made from that copy.
      platform::tls::ServerConfig capped = server->Config();
      capped.MaxVersion = c.ServerMax;
      auto rebuilt = ServerContext::New(capped);
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
      server = *rebuilt;
    }
    platform::tls::ClientConfig cc;
    // No root is configured for the test's self-signed certificate, so verification is turned off
    // to let the version bounds alone decide the outcome.
    cc.InsecureSkipVerify = true;
    cc.MinVersion = c.ClientMin;
    cc.MaxVersion = c.ClientMax;
    auto client = platform::tls::ClientContext::New(cc);
    ASSERT_TRUE(client.has_value()) << client.error().Message();

    Exchange got;
    brinmor::testing::RunCoroutine(RunExchange(server, *client, &got));
    if (c.Want.empty()) {
      EXPECT_FALSE(got.Client.has_value()) << "the client got through";
      EXPECT_FALSE(got.Server.has_value()) << "the server accepted the client";
      EXPECT_TRUE(got.Answer.empty());
      continue;
    }
    ASSERT_TRUE(got.Client.has_value()) << got.Client.error().Message();
    EXPECT_TRUE(got.Server.has_value()) << got.Server.error().Message();
    EXPECT_EQ(got.ClientState.Version, c.Want);
    EXPECT_EQ(got.Answer, "got hello");
  }
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
