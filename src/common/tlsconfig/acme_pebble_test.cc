// Certificates from Debian's pebble on loopback, validated for real: TLS-ALPN-01 handshakes
// on the port the test serves, DNS-01 records looked up in the test's own DNS responder.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>

#include "common/tlsconfig/dns01.h"
#include "common/tlsconfig/server_config.h"
#include "common/tlsconfig/testing_internal.h"
#include "platform/acme/challenge.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/net/listen.h"
#include "platform/net/testing_internal.h"
#include "platform/tls/conn.h"
#include "test/fakes/dns_server.h"
#include "test/fakes/pebble.h"

namespace brinmor::common::tlsconfig {
namespace BRINMOR_UNITY_ID {

namespace fakes = test::fakes;
using brinmor::testing::RunCommand;
using brinmor::testing::RunCoroutine;
using testing::ModeOf;
using testing::TempDir;
using Built = std::shared_ptr<const platform::tls::ServerContext>;

bool OpenSSLInstalled() { return !RunCommand("command -v openssl").empty(); }

// Serves each connection on a task of its own: the handshake (which may wait for a
// certificate), then "hello".
asio::awaitable<void> ServeOne(platform::net::ConnPtr raw, Built config) {
  auto conn = platform::tls::Conn::Server(raw, config);
  // The handshake can include a whole certificate order. Its 90 seconds outlast the 60 that the
  // openssl client is given, so the client gives up first.
  auto [ctx, cancel] = WithTimeout(Background(), 90 * Second);
  Status st = co_await conn->Handshake(ctx);
  cancel();
  // The outcome is ignored: a peer may hang up as soon as it has seen the certificate.
  if (st.has_value()) (void)co_await platform::net::testing::WriteText(conn, "hello\n");
  conn->Close();
}

asio::awaitable<void> AcceptLoop(platform::net::ListenerPtr listener, Built config, TaskGroup* tasks) {
  for (;;) {
    auto raw = co_await listener->Accept();
    // Accept fails once the listener is closed, which is how this loop ends.
    if (!raw.has_value()) co_return;
    // Connections must run side by side. While the handshake for a.test waits for its certificate,
    // pebble connects to this same listener to validate the name; served one at a time, each would
    // wait for the other.
    tasks->Spawn(ServeOne(*raw, config));
  }
}

// The peer's view through openssl: s_client's certificate, shown by x509 (subject names and
// issuer), or nothing when the handshake failed.
asio::awaitable<std::string> OpenSSLView(int port, std::string name) {
  // RunCommand blocks until the pipeline ends, and the server that openssl talks to runs on this
  // event loop. Called directly, it would keep that server from answering.
  auto run = [port, name] {
    // The empty input lets s_client leave after the handshake, and the dropped error output makes
    // a failed handshake an empty text.
    return Result<std::string>(RunCommand(Sprintf(
        "timeout 60 openssl s_client -connect 127.0.0.1:%d -servername %s </dev/null 2>/dev/null | "
        "openssl x509 -noout -issuer -ext subjectAltName 2>/dev/null",
        port, name)));
  };
  auto out = co_await RunBlocking(Background(), std::move(run));
  co_return out.has_value() ? *out : std::string();
}

// Filled in by ALPNIssuance and checked by the test once the coroutine has ended.
struct ALPNResult {
  std::string allowed, refused, again;
  std::vector<std::string> CacheFiles;
  std::vector<mode_t> CacheModes;
  std::string PebbleOutput;
};

int PortOf(const platform::net::ListenerPtr& listener) {
  const std::string& a = listener->Address().Address;
  // "host:8443" has its last colon at index 4, so the text from index 5 gives 8443. Searching from
  // the end also copes with colons inside the host.
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Pebble waits for its own start-up output: off the event loop.
asio::awaitable<Result<std::unique_ptr<fakes::Pebble>>> StartPebble(fakes::PebbleOptions options) {
  auto start = [options] { return fakes::Pebble::Start(options); };
  co_return co_await RunBlocking(Background(), std::move(start));
}

asio::awaitable<void> ALPNIssuance(std::string dns, std::string cache, ALPNResult* out) {
  // The TLS port is the test's listener, so pebble's validations reach it.
  auto listener = platform::net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  fakes::PebbleOptions options;
  // The listener comes first because the system picks its port, and pebble has to be told the
  // number when it starts.
  options.TlsPort = PortOf(*listener);
  // Names under .test do not exist in public DNS, so pebble is pointed at the test's responder.
  options.DnsServer = dns;
  auto started = co_await StartPebble(options);
  BRINMOR_CO_ASSERT_OK(started);
  // Borrowed from started, which owns pebble until the coroutine ends.
  fakes::Pebble* ca = started->get();
  ServerConfig sc;
  sc.ACME.Email = "ops@example.test";
  // c.test, asked for below, is not listed and must be refused; b.test is listed but no client
  // asks for it.
  sc.ACME.Domains = {"a.test", "b.test"};
  sc.ACME.DirectoryURL = ca->DirectoryURL();
  sc.ACME.CacheDirectory = cache;
  sc.ACME.Hooks.DirectoryTLS = ca->ClientTLS();
  auto built = co_await NewServerTLSConfig(Background(), sc);
  BRINMOR_CO_ASSERT_OK(built);
  BRINMOR_CO_ASSERT(*built != nullptr);
  const int port = options.TlsPort;
  TaskGroup tasks(co_await asio::this_coro::executor);
  // Has to be running before the first client connects, since that handshake starts the order and
  // the order's validation comes back through this loop.
  tasks.Spawn(AcceptLoop(*listener, *built, &tasks));
  out->allowed = co_await OpenSSLView(port, "a.test");
  out->refused = co_await OpenSSLView(port, "c.test");
  out->again = co_await OpenSSLView(port, "a.test");
  out->PebbleOutput = ca->Output();
  (*listener)->Close();
  // With the listener closed AcceptLoop can return by itself. It holds the address of tasks, so it
  // has to be finished before tasks goes out of scope.
  co_await tasks.Stop(10 * Second);
  for (const auto& e : std::filesystem::directory_iterator(cache)) {
    out->CacheFiles.push_back(e.path().filename().string());
    out->CacheModes.push_back(ModeOf(e.path().string()));
  }
  // A directory is listed in no fixed order, so the names are sorted for the comparison. The modes
  // need no sorting, as they are all held to one value.
  std::sort(out->CacheFiles.begin(), out->CacheFiles.end());
}

TEST(ACMEPebbleTest, TLSALPN01CertificateIsServedForAnAllowedNameOnly) {
  if (!fakes::Pebble::Installed()) BRINMOR_PEER_MISSING() << "pebble is not installed";
  if (!OpenSSLInstalled()) BRINMOR_PEER_MISSING() << "openssl is not installed";
  auto dns = fakes::DNSServer::Start();
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  TempDir dir;
  ALPNResult result;
  RunCoroutine(ALPNIssuance((*dns)->Address(), dir.Path(), &result), 120 * Second);
  EXPECT_NE(result.allowed.find("DNS:a.test"), std::string::npos) << result.allowed << result.PebbleOutput;
  EXPECT_NE(result.allowed.find("Pebble Intermediate"), std::string::npos) << result.allowed;
  // Empty means that openssl saw no certificate at all: the unlisted name is not answered with the
  // certificate of a.test.
  EXPECT_EQ(result.refused, "");
  EXPECT_EQ(result.again, result.allowed);
  // The account key and one certificate. There is no file for b.test because certificates are
  // obtained at the first handshake for a name.
  EXPECT_EQ(result.CacheFiles, (std::vector<std::string>{"a.test", "acme_account+key"}));
  for (mode_t m : result.CacheModes) EXPECT_EQ(m, 0600u);
}

// Publishes DNS-01 records in the test's DNS responder, where pebble looks them up.
class ResponderProvider final : public DNS01Provider {
 public:
  explicit ResponderProvider(fakes::DNSServer* dns) : dns_(dns) {}
  asio::awaitable<Status> Present(Context, std::string domain, std::string, std::string key_auth) override {
    // The counters let the test tell whether an order took place.
    ++presents;
    dns_->AddTXT(platform::acme::DNS01RecordName(domain), platform::acme::DNS01RecordValue(key_auth));
    co_return Ok();
  }
  asio::awaitable<Status> CleanUp(Context, std::string domain, std::string, std::string key_auth) override {
    ++cleanups;
    // Name and value are worked out again from the arguments, just as in Present, so nothing has
    // to be remembered between the two calls.
    dns_->RemoveTXT(platform::acme::DNS01RecordName(domain), platform::acme::DNS01RecordValue(key_auth));
    co_return Ok();
  }
  std::atomic<int> presents{0}, cleanups{0};

 private:
  // Not owned: the responder must outlive the provider.
  fakes::DNSServer* dns_;
};

struct DNS01Result {
  std::vector<std::string> Names;
  std::string issuer, serial, serial_again;
  int PresentsFirst = 0, presents_again = 0, cleanups = 0;
  std::map<std::string, mode_t> Files;
  std::string want_account, want_cert, want_key;
  std::string PebbleOutput;
};

asio::awaitable<void> DNS01Issuance(fakes::DNSServer* dns, std::string cache, DNS01Result* out) {
  // Nothing listens on this port. Validation goes through DNS here, so pebble only needs a number
  // that is free.
  auto tls_port = fakes::FreeLoopbackPort();
  BRINMOR_CO_ASSERT_OK(tls_port);
  fakes::PebbleOptions options;
  options.TlsPort = *tls_port;
  options.DnsServer = dns->Address();
  auto started = co_await StartPebble(options);
  BRINMOR_CO_ASSERT_OK(started);
  fakes::Pebble* ca = started->get();
  auto provider = std::make_shared<ResponderProvider>(dns);
  ServerConfig sc;
  sc.ACME.Type = "dns-01";
  sc.ACME.Email = "ops@example.test";
  // The capital letter checks that names are put in lower case, both in the certificate and in the
  // cache key.
  sc.ACME.Domains = {"x.test", "Y.test"};
  sc.ACME.DirectoryURL = ca->DirectoryURL();
  sc.ACME.CacheDirectory = cache;
  sc.ACME.DNS01.Provider = provider;
  // The responder is local, so frequent looks keep the test short.
  sc.ACME.DNS01.PollingInterval = 100 * Millisecond;
  sc.ACME.Hooks.DirectoryTLS = ca->ClientTLS();
  // The check for a visible record has to ask the same responder, as public resolvers know nothing
  // of these names.
  sc.ACME.Hooks.Nameservers = {dns->Address()};
  auto [ctx, cancel] = WithCancel(Background());
  platform::tls::ClientHello hello;
  // Unlike the TLS-ALPN-01 arm, this one is expected to give its single certificate for a name
  // outside the list too.
  hello.ServerName = "not-in-the-list.test";
  {
    // The block lets go of the first configuration before the second start.
    auto built = co_await NewServerTLSConfig(ctx, sc);
    // Taken before the assertion, so that a failed build still leaves pebble's output for the
    // test's message.
    out->PebbleOutput = ca->Output();
    BRINMOR_CO_ASSERT_OK(built);
    auto cert = (*built)->Config().GetCertificate(hello);
    BRINMOR_CO_ASSERT_OK(cert);
    out->Names = (*cert)->Leaf().DNSNames();
    out->issuer = (*cert)->Leaf().Issuer();
    out->serial = (*cert)->Leaf().SerialNumber();
    out->PresentsFirst = provider->presents;
    out->cleanups = provider->cleanups;
  }
  // A second start finds the certificate in the cache and orders nothing.
  auto again = co_await NewServerTLSConfig(ctx, sc);
  BRINMOR_CO_ASSERT_OK(again);
  auto cert = (*again)->Config().GetCertificate(hello);
  BRINMOR_CO_ASSERT_OK(cert);
  out->serial_again = (*cert)->Leaf().SerialNumber();
  out->presents_again = provider->presents;
  cancel();
  for (const auto& e : std::filesystem::directory_iterator(cache))
    out->Files[e.path().filename().string()] = ModeOf(e.path().string());
  // Other order and other case than in the settings: the file names match only if the key depends
  // on neither.
  const std::string d = internal::DomainSetCacheKey({"y.test", "x.test"});
  out->want_account = internal::AccountCacheKey("ops@example.test", ca->DirectoryURL()) + "+account";
  out->want_cert = d + "+crt";
  out->want_key = d + "+key";
}

TEST(ACMEPebbleTest, DNS01CertificateForTwoNamesIsCachedAndReusedAtTheNextStart) {
  if (!fakes::Pebble::Installed()) BRINMOR_PEER_MISSING() << "pebble is not installed";
  auto dns = fakes::DNSServer::Start();
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  TempDir dir;
  DNS01Result r;
  RunCoroutine(DNS01Issuance(dns->get(), dir.Path(), &r), 120 * Second);
  EXPECT_EQ(r.Names, (std::vector<std::string>{"x.test", "y.test"})) << r.PebbleOutput;
  EXPECT_NE(r.issuer.find("Pebble Intermediate"), std::string::npos) << r.issuer;
  // One record for each of the two names. The count must still be 2 after the second start, since
  // a new order would have raised it.
  EXPECT_EQ(r.PresentsFirst, 2);
  EXPECT_EQ(r.cleanups, 2);
  EXPECT_EQ(r.presents_again, 2);
  // An equal serial number shows that it is the same certificate, not a new one for the same
  // names.
  EXPECT_EQ(r.serial_again, r.serial);
  // Comparing the whole map also catches a stray extra file, such as a temporary one left behind.
  EXPECT_EQ(r.Files, (std::map<std::string, mode_t>{{r.want_account, 0600}, {r.want_cert, 0600}, {r.want_key, 0600}}));
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
