// Certificates from Debian's pebble on loopback, validated for real: TLS-ALPN-01 handshakes
// on the port the test serves, DNS-01 records looked up in the test's own DNS responder.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <mutex>

#include "net/tls/dns01.h"
#include "net/tls/server_config.h"
#include "net/tls/testing_internal.h"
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

namespace brinmor::net::tls {
namespace {

namespace fakes = test::fakes;
using brinmor::testing::RunCommand;
using brinmor::testing::RunCoroutine;
using testing::ModeOf;
using testing::TempDir;
using Built = std::shared_ptr<const platform::tls::ServerContext>;

// command -v prints the program's path, or nothing when the shell can't find it.
bool OpenSSLInstalled() { return !RunCommand("command -v openssl").empty(); }

// Serves each connection on a task of its own: the handshake (which may wait for a
// certificate), then "hello".
asio::awaitable<void> ServeOne(platform::net::ConnPtr raw, Built config) {
  auto conn = platform::tls::Conn::Server(raw, config);
  // The deadline outlasts the 60 seconds that OpenSSLView gives its client, so the client gives up
  // before the server does.
  auto [ctx, cancel] = WithTimeout(Background(), 90 * Second);
  Status st = co_await conn->Handshake(ctx);
  cancel();
  if (st.has_value()) (void)co_await platform::net::testing::WriteText(conn, "hello\n");
  conn->Close();
}

// Runs until Accept fails, which ALPNIssuance brings about by closing the listener. tasks is the
// group this loop itself runs in.
asio::awaitable<void> AcceptLoop(platform::net::ListenerPtr listener, Built config, TaskGroup* tasks) {
  for (;;) {
    auto raw = co_await listener->Accept();
    if (!raw.has_value()) co_return;
    // A connection must not hold up the loop: while one handshake waits for its certificate,
    // pebble has to reach this same port with another connection to validate the name.
    tasks->Spawn(ServeOne(*raw, config));
  }
}

// The peer's view through openssl: s_client's certificate, shown by x509 (subject names and
// issuer), or nothing when the handshake failed.
asio::awaitable<std::string> OpenSSLView(int port, std::string name) {
  auto run = [port, name] {
    // With /dev/null as input s_client ends after the handshake instead of waiting for text to
    // send. If no certificate arrives, x509 fails and prints nothing, so the result is empty.
    return Result<std::string>(RunCommand(Sprintf(
        "timeout 60 openssl s_client -connect 127.0.0.1:%d -servername %s </dev/null 2>/dev/null | "
        "openssl x509 -noout -issuer -ext subjectAltName 2>/dev/null",
        port, name)));
  };
  // The command blocks until openssl exits, and the handshake it waits for is served by this event
  // loop, so it has to run off the loop.
  auto out = co_await RunBlocking(Background(), std::move(run));
  co_return out.has_value() ? *out : std::string();
}

struct ALPNResult {
  std::string allowed, refused, again;
  std::vector<std::string> cache_files;
  std::vector<mode_t> cache_modes;
  std::string pebble_output;
};

int PortOf(const platform::net::ListenerPtr& listener) {
  const std::string& a = listener->Address().address;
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
  // Listening on port 0 lets the system pick a free port, so the listener has to exist before
  // pebble is told where to validate.
  options.tls_port = PortOf(*listener);
  options.dns_server = dns;
  auto started = co_await StartPebble(options);
  BRINMOR_CO_ASSERT_OK(started);
  fakes::Pebble* ca = started->get();
  ServerConfig sc;
  sc.ACME.Email = "ops@example.test";
  sc.ACME.Domains = {"a.test", "b.test"};
  sc.ACME.DirectoryURL = ca->DirectoryURL();
  sc.ACME.CacheDirectory = cache;
  sc.ACME.Hooks.DirectoryTLS = ca->ClientTLS();
  auto built = co_await NewServerTLSConfig(Background(), sc);
  BRINMOR_CO_ASSERT_OK(built);
  BRINMOR_CO_ASSERT(*built != nullptr);
  const int port = options.tls_port;
  TaskGroup tasks(co_await asio::this_coro::executor);
  tasks.Spawn(AcceptLoop(*listener, *built, &tasks));
  // The order matters: a.test is asked for first, c.test is not among the configured domains, and
  // the repeated a.test is compared with the first answer.
  out->allowed = co_await OpenSSLView(port, "a.test");
  out->refused = co_await OpenSSLView(port, "c.test");
  out->again = co_await OpenSSLView(port, "a.test");
  out->pebble_output = ca->Output();
  (*listener)->Close();
  // Closing the listener ends AcceptLoop; the tasks are stopped before the cache folder is read,
  // so that no connection is still being served then.
  co_await tasks.Stop(10 * Second);
  for (const auto& e : std::filesystem::directory_iterator(cache)) {
    out->cache_files.push_back(e.path().filename().string());
    out->cache_modes.push_back(ModeOf(e.path().string()));
  }
  // A directory is listed in no fixed order. The modes stay unsorted, which is fine because the
  // test wants the same mode for each file.
  std::sort(out->cache_files.begin(), out->cache_files.end());
}

TEST(ACMEPebbleTest, TLSALPN01CertificateIsServedForAnAllowedNameOnly) {
  if (!fakes::Pebble::Installed()) BRINMOR_PEER_MISSING() << "pebble is not installed";
  if (!OpenSSLInstalled()) BRINMOR_PEER_MISSING() << "openssl is not installed";
  auto dns = fakes::DNSServer::Start();
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  TempDir dir;
  ALPNResult result;
  RunCoroutine(ALPNIssuance((*dns)->Address(), dir.Path(), &result), 120 * Second);
  EXPECT_NE(result.allowed.find("DNS:a.test"), std::string::npos) << result.allowed << result.pebble_output;
  EXPECT_NE(result.allowed.find("Pebble Intermediate"), std::string::npos) << result.allowed;
  EXPECT_EQ(result.refused, "");
  EXPECT_EQ(result.again, result.allowed);
  // b.test is configured but never asked for, so no file is expected for it. The names are in byte
  // order: the dot in a.test sorts before the c in acme.
  EXPECT_EQ(result.cache_files, (std::vector<std::string>{"a.test", "acme_account+key"}));
  for (mode_t m : result.cache_modes) EXPECT_EQ(m, 0600u);
}

}  // namespace
}  // namespace brinmor::net::tls
