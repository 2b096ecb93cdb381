// The routing proxy in front of two TLS backends, reached by a TLS client that is not ours:
// the openssl command.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"
#include "tcpproxy/dial_proxy.h"

namespace brinmor::tcpproxy {
namespace {

namespace asio = boost::asio;
namespace pnet = platform::net;
namespace tls = platform::tls;


// Answers each TLS connection with its name.
asio::awaitable<void> TlsBackend(pnet::ListenerPtr listener, std::shared_ptr<const tls::ServerContext> config,
                                 std::string name) {
  // Serves one connection at a time until Accept fails, which is how closing the listener at the
  // end of a test ends this detached coroutine.
  for (;;) {
    auto raw = co_await listener->Accept();
    if (!raw) co_return;
    auto conn = tls::Conn::Server(*raw, config);
    // Bounded because the loop is serial: a client that stalled in its handshake would otherwise
    // hold up all later ones.
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Status st = co_await conn->Handshake(ctx);
    cancel();
    // Each step runs only if the one before succeeded; Close runs either way.
    if (st) st = co_await conn->Write(pnet::AsBytes("backend " + name + "\n"));
    // Tells the client that no more data follows, so it can finish reading and exit.
    if (st) st = co_await conn->CloseWrite();
    conn->Close();
  }
}

// The caller owns the map and must keep it until the coroutine has ended.
asio::awaitable<void> OpenSSLClientReachesItsBackend(std::map<std::string, std::string>* answers) {
  auto ex = co_await asio::this_coro::executor;
  tls::SelfSignedOptions o;
  o.subject.common_name = "a.example.test";
  // One certificate covers both names and both backends use it, so only the answered text tells
  // which backend was reached.
  o.dns_names = {"a.example.test", "b.example.test"};
  o.validity = Hour;
  auto pair = tls::CreateSelfSigned(o);
  BRINMOR_CO_ASSERT_OK(pair);
  tls::ServerConfig server_config;
  server_config.certificates = {std::make_shared<tls::KeyPair>(*pair)};
  auto config = tls::ServerContext::New(server_config);
  BRINMOR_CO_ASSERT_OK(config);

  Proxy::Options options;
  options.Logger = [](std::string_view) {};
  Proxy proxy(ex, options);
  std::vector<pnet::ListenerPtr> backends;
  for (std::string name : {"a", "b"}) {
    // Port 0 lets the system pick a free port, so the route below has to ask the listener for its
    // real address.
    auto l = pnet::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(l);
    backends.push_back(*l);
    asio::co_spawn(ex, TlsBackend(*l, *config, name), asio::detached);
    // Both routes give the same listen address and share one listener; the name in the ClientHello
    // alone decides between them.
    proxy.AddSNIRoute("127.0.0.1:0", name + ".example.test", To((*l)->Address().address));
  }
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  // The proxy also listens on port 0, so its port is known only after Start.
  std::string port = pnet::SplitHostPort(proxy.Addresses().at(0).address)->port;
  // The mixed-case name must reach backend "a" although its route was added in lower case.
  for (std::string server_name : {"b.example.test", "A.Example.Test"}) {
    // With -quiet, s_client prints no session details and does not quit at the end of its input,
    // so it reads until the backend closes and the output is the backend's line alone.
    std::string command = Sprintf(
        "timeout 10 openssl s_client -connect 127.0.0.1:%s -servername %s -quiet </dev/null 2>/dev/null", port,
        server_name);
    // The command blocks until it exits, and proxy and backends run on this loop; run here, it
    // would wait for servers that cannot move. The 15 seconds leave room for the command's own
    // limit of 10.
    std::string out = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
    (*answers)[server_name] = out;
  }
  (void)proxy.Close();
  for (auto& l : backends) l->Close();
}

TEST(InteropTest, OpenSSLClientReachesTheBackendOfItsServerName) {
  // Checked first so that a machine without the tool is not mistaken for wrong routing.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no openssl command";
  std::map<std::string, std::string> answers;
  brinmor::testing::RunCoroutine(OpenSSLClientReachesItsBackend(&answers), 30 * Second);
  EXPECT_EQ(answers["b.example.test"], "backend b\n");
  EXPECT_EQ(answers["A.Example.Test"], "backend a\n");
}

// A mail client's STARTTLS through the proxy's own plain-text opening reaches the TLS backend
// of the name in the ClientHello that follows.
asio::awaitable<void> OpenSSLStartTLSReachesItsBackend(std::string protocol, std::map<std::string, std::string>* answers) {
  auto ex = co_await asio::this_coro::executor;
  tls::SelfSignedOptions o;
  o.subject.common_name = "a.example.test";
  o.dns_names = {"a.example.test", "b.example.test"};
  o.validity = Hour;
  auto pair = tls::CreateSelfSigned(o);
  BRINMOR_CO_ASSERT_OK(pair);
  tls::ServerConfig server_config;
  server_config.certificates = {std::make_shared<tls::KeyPair>(*pair)};
  auto config = tls::ServerContext::New(server_config);
  BRINMOR_CO_ASSERT_OK(config);

  Proxy::Options options;
  options.Logger = [](std::string_view) {};
  Proxy proxy(ex, options);
  std::vector<pnet::ListenerPtr> backends;
  // Shared with the lookup function, which keeps the map alive for as long as the proxy holds it.
  auto targets = std::make_shared<std::map<std::string, TargetPtr>>();
  for (std::string name : {"a", "b"}) {
    auto l = pnet::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(l);
    backends.push_back(*l);
    asio::co_spawn(ex, TlsBackend(*l, *config, name), asio::detached);
    (*targets)[name + ".example.test"] = To((*l)->Address().address);
  }
  // The name is compared as it comes, with no change of case, and an unknown one gives a null
  // target. The server names below are therefore in lower case.
  SNITargetFunc lookup = [targets](Context, std::string_view name) -> TargetPtr {
    auto it = targets->find(std::string(name));
    return it == targets->end() ? nullptr : it->second;
  };
  // The backends expect TLS from the first byte, so the plain-text dialogue has to be finished by
  // the proxy before it connects the two sides.
  if (protocol == "smtp") proxy.AddSMTPSNIRouteFunc("127.0.0.1:0", "mx.example.test", lookup);
  else proxy.AddIMAPSNIRouteFunc("127.0.0.1:0", lookup);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  std::string port = pnet::SplitHostPort(proxy.Addresses().at(0).address)->port;
  for (std::string server_name : {"a.example.test", "b.example.test"}) {
    // Here -starttls makes openssl speak the protocol's plain-text opening first and send its
    // ClientHello after it.
    std::string command = Sprintf(
        "timeout 10 openssl s_client -connect 127.0.0.1:%s -starttls %s -servername %s -quiet </dev/null "
        "2>/dev/null",
        port, protocol, server_name);
    std::string out = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
    (*answers)[server_name] = out;
  }
  (void)proxy.Close();
  for (auto& l : backends) l->Close();
}

TEST(InteropTest, OpenSSLStartTLSClientsReachTheBackendOfTheirServerName) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no openssl command";
  for (std::string protocol : {"smtp", "imap"}) {
    SCOPED_TRACE(protocol);
    // A new map for each protocol, so that an answer from the SMTP round cannot pass for one of
    // the IMAP round.
    std::map<std::string, std::string> answers;
    // Two commands of at most 15 seconds each fit into the 40.
    brinmor::testing::RunCoroutine(OpenSSLStartTLSReachesItsBackend(protocol, &answers), 40 * Second);
    EXPECT_EQ(answers["a.example.test"], "backend a\n");
    EXPECT_EQ(answers["b.example.test"], "backend b\n");
  }
}

}  // namespace
}  // namespace brinmor::tcpproxy
