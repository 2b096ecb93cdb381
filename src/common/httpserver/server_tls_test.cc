/*
 * Starts a server with a fresh self-signed certificate and talks to it over real connections. A
 * TLS client first completes a handshake and one request, then two connections that never finish a
 * handshake are made. The server's logger writes to a shared CaptureWriter, which the test polls
 * while the server runs. Record fields are checked after the server has stopped, because the last
 * check needs its shutdown message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/net/dial.h"
#include <nlohmann/json.hpp>
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT: this package's test helpers
namespace ptls = platform::tls;

// Puts the server's view of the connection in the body, version then agreed protocol, so the
// client can check it; a null r.TLS gives "plain".
asio::awaitable<void> WriteTLS(platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::string text = r.TLS ? r.TLS->Version + " " + r.TLS->NegotiatedProtocol : "plain";
  (void)co_await w.WriteString(text);
}

// Waits, boundedly, until the log holds a record with the message.
asio::awaitable<bool> WaitForMessage(std::shared_ptr<CaptureWriter> log, std::string message) {
  // 200 looks with 20 ms sleeps give up after about 4 seconds. Polling is needed because the
  // server logs on its own schedule, possibly after the client has closed.
  for (int i = 0; i < 200; ++i) {
    if (!log->WithMessage(message).empty()) co_return true;
    (void)co_await Sleep(Background(), 20 * Millisecond);
  }
  co_return false;
}

BRINMOR_CO_TEST(ServerTLSTest, ServesHTTP1OverTLSAndSortsHandshakeFailures) {
  ptls::SelfSignedOptions so;
  so.DnsNames = {"localhost"};
  so.Validity = Hour;
  auto kp = ptls::CreateSelfSigned(so);
  BRINMOR_CO_ASSERT_OK(kp);
  ptls::ServerConfig sc;
  sc.Certificates = {std::make_shared<const ptls::KeyPair>(*kp)};
  // Both sides list h2 first, so the http/1.1 expected below is not due to either list lacking h2.
  sc.NextProtos = {"h2", "http/1.1"};
  auto server_ctx = ptls::ServerContext::New(sc);
  BRINMOR_CO_ASSERT_OK(server_ctx);

  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto log = std::make_shared<CaptureWriter>();
  auto s = NewServer(Config{.TLSConfig = *server_ctx}, {.Logger = platform::log::Logger(log)});
  s->AddHandlerFunc("/tls", &WriteTLS);
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);

  // A client that offers h2 first still gets HTTP/1.1.
  ptls::ClientConfig cc;
  // The self-signed certificate chains to no root the client knows, so verification would fail the
  // handshake.
  cc.InsecureSkipVerify = true;
  cc.NextProtos = {"h2", "http/1.1"};
  auto client_ctx = ptls::ClientContext::New(cc);
  BRINMOR_CO_ASSERT_OK(client_ctx);
  auto raw = co_await platform::net::Dial(Background(), "tcp", run->Addr, 5 * Second);
  BRINMOR_CO_ASSERT_OK(raw);
  auto conn = ptls::Conn::Client(*raw, *client_ctx, "localhost");
  auto [hctx, hcancel] = WithTimeout(Background(), 10 * Second);
  Status hs = co_await conn->Handshake(hctx);
  hcancel();
  BRINMOR_CO_ASSERT_OK(hs);
  EXPECT_EQ(conn->State().NegotiatedProtocol, "http/1.1");
  // "Connection: close" makes the server end the connection after answering; the read loop below
  // stops only when a read fails.
  std::string request = "GET /tls HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  Status wrote = co_await conn->Write(platform::net::AsBytes(request));
  BRINMOR_CO_ASSERT_OK(wrote);
  std::string answer;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  conn->Close();
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
  // The match is case-sensitive, so the status line's "HTTP/1.1" cannot satisfy it; the text comes
  // from WriteTLS.
  EXPECT_THAT(answer, HasSubstr("http/1.1"));
  EXPECT_THAT(answer, HasSubstr("TLSv1."));

  // A port probe that connects and leaves is a warning; plain HTTP on the TLS port an error.
  auto probe = co_await platform::net::Dial(Background(), "tcp", run->Addr, 5 * Second);
  BRINMOR_CO_ASSERT_OK(probe);
  (*probe)->Close();
  EXPECT_TRUE(co_await WaitForMessage(log, "tls_probe"));
  auto plain = co_await RawExchange(run->Addr, "GET /tls HTTP/1.1\r\nHost: x\r\n\r\n");
  (void)plain;
  EXPECT_TRUE(co_await WaitForMessage(log, "tls_handshake_error"));
  co_await Stop(tasks, *run);

  auto probes = log->WithMessage("tls_probe");
  // Guards the probes[0] lookups below against an empty result.
  BRINMOR_CO_ASSERT(!probes.empty());
  EXPECT_EQ(probes[0]["level"], "warn");
  EXPECT_EQ(probes[0]["reason"], "EOF");
  auto errors = log->WithMessage("tls_handshake_error");
  BRINMOR_CO_ASSERT(!errors.empty());
  EXPECT_EQ(errors[0]["level"], "error");
  auto started = log->WithMessage("starting server");
  BRINMOR_CO_ASSERT(started.size() == 1);
  EXPECT_EQ(started[0]["tls_enabled"], true);
  EXPECT_EQ(started[0]["address"], run->Addr);
  EXPECT_EQ(log->WithMessage("server stopped").size(), 1u);
}

}  // namespace
}  // namespace brinmor::common::httpserver
