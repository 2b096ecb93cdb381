// The routing proxy in front of two TLS backends, reached by a TLS client that is not ours:
// the openssl command.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"
#include "tunnel/routing/dial_proxy.h"

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace pnet = platform::net;
namespace tls = platform::tls;


// Answers each TLS connection with its name.
asio::awaitable<void> TlsBackend(pnet::ListenerPtr listener, std::shared_ptr<const tls::ServerContext> config,
                                 std::string name) {
  // Connections are served one after another, so a client waits until the one before it is
  // finished. The loop ends when Accept fails, as it does once the listener is closed.
  for (;;) {
    auto raw = co_await listener->Accept();
    if (!raw) co_return;
    auto conn = tls::Conn::Server(*raw, config);
    // The limit covers the handshake only, so a client that stalls there holds up the next one for
    // ten seconds at most.
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Status st = co_await conn->Handshake(ctx);
    cancel();
    // Each step runs only if the one before succeeded, while Close runs in either case.
    if (st) st = co_await conn->Write(pnet::AsBytes("backend " + name + "\n"));
    if (st) st = co_await conn->CloseWrite();
    conn->Close();
  }
}

// Two TLS backends, a and b, each answering with its name; their addresses by server name.
struct Backends {
  Backends() = default;
  // The destructor closes the listeners, so a copy going out of scope would close them under the
  // original.
  Backends(const Backends&) = delete;
  Backends& operator=(const Backends&) = delete;
  ~Backends() {
    for (auto& l : Listeners) l->Close();
  }
  std::vector<pnet::ListenerPtr> Listeners;
  std::map<std::string, std::string> Addresses;
};

// Both backends present the same certificate, which carries both names, so only the text they
// answer with tells them apart.
Status StartBackends(const asio::any_io_executor& ex, Backends& out) {
  tls::SelfSignedOptions o;
  o.Subject.CommonName = "a.example.test";
  o.DnsNames = {"a.example.test", "b.example.test"};
  o.Validity = Hour;
  BRINMOR_TRY_ASSIGN(auto pair, tls::CreateSelfSigned(o));
  tls::ServerConfig server_config;
  server_config.Certificates = {std::make_shared<tls::KeyPair>(pair)};
  BRINMOR_TRY_ASSIGN(auto config, tls::ServerContext::New(server_config));
  for (std::string name : {"a", "b"}) {
    BRINMOR_TRY_ASSIGN(auto l, pnet::Listen(ex, "tcp", "127.0.0.1:0"));
    // The listener is stored before anything else can fail, so the destructor of Backends closes
    // it even if starting the second backend goes wrong.
    out.Listeners.push_back(l);
    // Port 0 lets the system choose a free port, so the address to dial has to be read back from
    // the listener.
    out.Addresses[name + ".example.test"] = l->Address().Address;
    asio::co_spawn(ex, TlsBackend(l, config, name), asio::detached);
  }
  return Ok();
}

// What `openssl s_client <options> -servername <name>` receives through the proxy, by name.
asio::awaitable<void> AskOpenSSL(std::string port, std::string options, std::vector<std::string> server_names,
                                 std::map<std::string, std::string>* answers) {
  for (const auto& server_name : server_names) {
    // The -quiet option keeps session details out of the output and also makes s_client go on
    // reading after its input ends, which /dev/null does at once. Diagnostics go to /dev/null too,
    // which leaves the backend's line as the whole answer. The command's own limit of 10 seconds
    // ends it before the 15 allowed below.
    std::string command = Sprintf(
        "timeout 10 openssl s_client -connect 127.0.0.1:%s %s -servername %s -quiet </dev/null 2>/dev/null", port,
        options, server_name);
    // The proxy and the backends run on this coroutine's executor, so it has to stay free to serve
    // them while the command runs.
    std::string out = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
    (*answers)[server_name] = out;
  }
}

Proxy::Options QuietOptions() {
  Proxy::Options options;
  // An empty function is needed for silence, because LogLine writes to stderr when no logger is
  // set.
  options.Logger = [](std::string_view) {};
  return options;
}

// A route function to the backend of each server name.
SNITargetFunc LookupOf(const Backends& backends) {
  // The returned function shares ownership of this map, so it doesn't depend on the Backends it
  // was built from.
  auto targets = std::make_shared<std::map<std::string, TargetPtr>>();
  for (const auto& [name, address] : backends.Addresses) (*targets)[name] = To(address);
  return [targets](Context, std::string_view name) -> TargetPtr {
    // The lookup is exact in letter case, unlike AddSNIRoute, which folds it. A name that isn't in
    // the map gives a null target, which the proxy treats as no match.
    auto it = targets->find(std::string(name));
    return it == targets->end() ? nullptr : it->second;
  };
}

// The backends behind a quiet proxy started with the routes `route` adds, and the proxy's port.
struct Fronted {
  // Members are destroyed in reverse order, so the proxy goes before the backends it dials.
  Backends Targets;
  std::unique_ptr<Proxy> Router;
  std::string Port;
};

// The order matters: routes need the backends' addresses, and Start opens listeners only for the
// addresses that have a table by then. The result is filled in place because Backends can't be
// copied.
Status StartFronted(const asio::any_io_executor& ex, Fronted& out,
                    const std::function<void(Proxy&, const Backends&)>& route) {
  BRINMOR_TRY(StartBackends(ex, out.Targets));
  out.Router = std::make_unique<Proxy>(ex, QuietOptions());
  route(*out.Router, out.Targets);
  BRINMOR_TRY(out.Router->Start());
  out.Port = pnet::SplitHostPort(out.Router->Addresses().at(0).Address)->Port;
  return Ok();
}

asio::awaitable<void> OpenSSLClientReachesItsBackend(std::vector<std::string> server_names,
                                                     std::map<std::string, std::string>* answers) {
  Fronted f;
  BRINMOR_CO_ASSERT_OK(StartFronted(co_await asio::this_coro::executor, f, [](Proxy& proxy, const Backends& backends) {
    for (const auto& [name, address] : backends.Addresses) proxy.AddSNIRoute("127.0.0.1:0", name, To(address));
  }));
  co_await AskOpenSSL(f.Port, "", server_names, answers);
  (void)f.Router->Close();
}

TEST(InteropTest, OpenSSLClientReachesTheBackendOfItsServerName) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no openssl command";
  std::map<std::string, std::string> answers;
  // The second name is spelled in mixed case to show that the route for "a.example.test" matches
  // in any case. The answers are keyed by the name as it was asked for.
  brinmor::testing::RunCoroutine(OpenSSLClientReachesItsBackend({"b.example.test", "A.Example.Test"}, &answers),
                                 30 * Second);
  EXPECT_EQ(answers["b.example.test"], "backend b\n");
  EXPECT_EQ(answers["A.Example.Test"], "backend a\n");
}

// A mail client's STARTTLS through the proxy's own plain-text opening reaches the TLS backend
// of the name in the ClientHello that follows.
asio::awaitable<void> OpenSSLStartTLSReachesItsBackend(std::string protocol, std::vector<std::string> server_names,
                                                       std::map<std::string, std::string>* answers) {
  Fronted f;
  // Capturing protocol by reference works because StartFronted calls the function before it
  // returns.
  BRINMOR_CO_ASSERT_OK(StartFronted(co_await asio::this_coro::executor, f, [&](Proxy& proxy, const Backends& backends) {
    if (protocol == "smtp") proxy.AddSMTPSNIRouteFunc("127.0.0.1:0", "mx.example.test", LookupOf(backends));
    else proxy.AddIMAPSNIRouteFunc("127.0.0.1:0", LookupOf(backends));
  }));
  // With -starttls the client first holds the protocol's plain-text dialogue, here with the proxy,
  // and sends its ClientHello only after that.
  co_await AskOpenSSL(f.Port, "-starttls " + protocol, server_names, answers);
  (void)f.Router->Close();
}

TEST(InteropTest, OpenSSLStartTLSClientsReachTheBackendOfTheirServerName) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no openssl command";
  for (std::string protocol : {"smtp", "imap"}) {
    SCOPED_TRACE(protocol);
    // A fresh map for each protocol keeps an SMTP answer from standing in for a missing IMAP one.
    std::map<std::string, std::string> answers;
    brinmor::testing::RunCoroutine(
        OpenSSLStartTLSReachesItsBackend(protocol, {"a.example.test", "b.example.test"}, &answers), 40 * Second);
    EXPECT_EQ(answers["a.example.test"], "backend a\n");
    EXPECT_EQ(answers["b.example.test"], "backend b\n");
  }
}

// What swaks shows of an SMTP session through the proxy up to TLS, for each server name.
asio::awaitable<void> SwaksReachesItsBackend(std::vector<std::string> server_names,
                                             std::map<std::string, std::string>* answers) {
  Fronted f;
  BRINMOR_CO_ASSERT_OK(StartFronted(co_await asio::this_coro::executor, f, [](Proxy& proxy, const Backends& backends) {
    proxy.AddSMTPSNIRouteFunc("127.0.0.1:0", "mx.example.test", LookupOf(backends));
  }));
  for (const auto& server_name : server_names) {
    // The session stops once TLS is up, so the backend needn't speak SMTP. Error output is merged
    // into the transcript, which the test prints when an expectation fails.
    std::string command = Sprintf(
        "timeout 10 swaks --server 127.0.0.1 --port %s --tls --tls-sni %s --to user@example.test "
        "--from sender@example.test --helo client.example.test --quit-after TLS 2>&1 </dev/null",
        f.Port, server_name);
    std::string out = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
    (*answers)[server_name] = out;
  }
  (void)f.Router->Close();
}

TEST(InteropTest, SwaksSTARTTLSReachesTheBackendOfItsServerName) {
  if (std::system("command -v swaks >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no swaks command";
  std::map<std::string, std::string> answers;
  brinmor::testing::RunCoroutine(SwaksReachesItsBackend({"a.example.test", "b.example.test"}, &answers),
                                 40 * Second);
  for (std::string name : {"a", "b"}) {
    SCOPED_TRACE(name);
    const std::string& out = answers[name + ".example.test"];
    // The search is for one unbroken stretch of the transcript, so an extra or reordered line in
    // the proxy's plain-text dialogue fails the test.
    EXPECT_NE(out.find("<-  220 mx.example.test Service ready\n -> EHLO client.example.test\n"
                       "<-  250-mx.example.test G'day!\n<-  250 STARTTLS\n -> STARTTLS\n<-  220 Go ahead\n"
                       "=== TLS started"),
              std::string::npos)
        << out;
    // The backend's first words, read by swaks over TLS.
    EXPECT_NE(out.find("<~* backend " + name + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace brinmor::tunnel::routing
