/*
 * Opens the connection to the tunnel server in stages. DialServer gets a TCP-level connection from
 * DialServerTCP, which dials directly or hands over to DialServerViaCONNECT, and then adds TLS for
 * https. A stage that fails after connecting closes the connection, so the caller receives either
 * an open one or an error. Deadlines set for the proxy's answer and the handshake are cleared on
 * success, since the connection must outlive them.
 */
#include "tunnel/client/dial.h"

#include "common/conn/addr.h"
#include "common/conn/done_conn.h"
#include "platform/base/format.h"
#include "platform/http/conn_client.h"
#include "platform/http/proxy.h"
#include "platform/log/logger.h"
#include "platform/net/dial.h"
#include "platform/net/tcp.h"
#include "platform/tls/conn.h"

namespace brinmor::tunnel::client {

namespace http = platform::http;
namespace pnet = platform::net;
namespace log = platform::log;

namespace {

constexpr Duration kDialTimeout = 10 * Second;
constexpr Duration kKeepAlivePeriod = 15 * Second;
constexpr uint32_t kProxyAnswerLimit = 4096;

}  // namespace

Result<std::optional<http::URL>> ProxyFromEnvironment(const http::URL& url) {
  // Read at the first call and then kept, so later changes to the environment have no effect.
  static const http::ProxyConfig config = http::ProxyConfig::FromEnvironment();
  auto proxy = config.ProxyFor(url);
  if (!proxy) return std::optional<http::URL>();
  return proxy;
}

namespace internal {

asio::awaitable<Result<pnet::ConnPtr>> DialServerViaCONNECT(Context ctx, http::URL endpoint, http::URL proxy,
                                                             Duration answer_timeout) {
  BRINMOR_CO_TRY_ASSIGN(std::string proxy_addr, common::conn::TCPAddrFromURL(proxy));
  BRINMOR_CO_TRY_ASSIGN(std::string server_addr, common::conn::TCPAddrFromURL(endpoint));
  auto conn = co_await pnet::Dial(ctx, "tcp", proxy_addr);
  if (!conn) co_return Errorf("dialing proxy %q failed: %w", proxy_addr, conn.error());
  pnet::ConnPtr c = *conn;
  // Closing the connection is what ends a wait on it when the context ends; a proxy that accepts
  // and goes silent is cut off by the deadline.
  auto tie = ctx.OnDone([c] { c->Close(); });
  // The deadline is a fixed point set after the dial, so writing the request and reading the
  // answer share one answer_timeout, and the time spent reaching the proxy does not count.
  c->SetDeadline(Clock::now() + answer_timeout.Chrono());
  std::string request = Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", server_addr, server_addr);
  if (Status st = co_await c->Write(pnet::AsBytes(request)); !st) {
    c->Close();
    co_return Errorf("error writing CONNECT request: %w", st.error());
  }
  auto answer = co_await http::ReadResponse(c, "CONNECT", kProxyAnswerLimit);
  // Without this release, a later end of ctx would close a connection that already belongs to the
  // caller.
  tie.Release();
  if (!answer) {
    c->Close();
    // When ctx ends, the callback closes the connection and the read fails as a consequence.
    // Reporting the context's error names the cause rather than that side effect.
    Error why = ctx.Err() ? ctx.Err() : answer.error();
    co_return Errorf("reading HTTP response from CONNECT to %s via proxy %s failed: %w", endpoint.Redacted(),
                     proxy_addr, why);
  }
  answer->Answer.Body->Close();
  if (answer->Answer.StatusCode != 200) {
    c->Close();
    co_return Errorf("proxy error from %s while dialing %s: %v", proxy_addr, endpoint.Redacted(),
                     answer->Answer.Status);
  }
  // These bytes were read past the end of the answer and are gone from the connection. Returning
  // it would give the caller a stream with its beginning missing.
  if (answer->Buffered > 0) {
    c->Close();
    co_return Errorf("unexpected %d bytes of buffered data from CONNECT proxy %q", answer->Buffered, proxy_addr);
  }
  c->SetDeadline(std::nullopt);
  co_return c;
}

asio::awaitable<Result<pnet::ConnPtr>> DialServerTCP(Context ctx, http::URL endpoint, ProxyFunc proxy,
                                                      Duration proxy_timeout) {
  // Worked out before the proxy is consulted, so an endpoint without a usable address fails on
  // either route.
  BRINMOR_CO_TRY_ASSIGN(std::string address, common::conn::TCPAddrFromURL(endpoint));
  std::optional<http::URL> via;
  if (proxy) {
    auto p = proxy(endpoint);
    if (p) via = std::move(*p);  // a proxy setting that cannot be read counts as none
  }
  if (via) co_return co_await DialServerViaCONNECT(ctx, std::move(endpoint), std::move(*via), proxy_timeout);
  auto conn = co_await pnet::Dial(ctx, "tcp", address, kDialTimeout);
  if (!conn) co_return Errorf("failed to dial %s: %w", address, conn.error());
  // Keep-alive is a best effort: a connection of another type is returned as it is, and a refused
  // option does not fail the dial.
  if (auto tcp = std::dynamic_pointer_cast<pnet::TcpConn>(*conn)) {
    (void)tcp->SetKeepAlive(true);
    (void)tcp->SetKeepAlivePeriod(kKeepAlivePeriod);
  }
  co_return *conn;
}

}  // namespace internal

// The timeout is spent afresh in each phase: with 10 seconds, a proxy may take up to 10 to answer
// and the TLS handshake another 10, besides the time for dialling.
asio::awaitable<Result<pnet::ConnPtr>> DialServer(Context ctx, http::URL endpoint, platform::tls::ClientConfig tls_config,
                                                  ProxyFunc proxy, Duration handshake_timeout) {
  auto logger = log::FromContext(ctx);
  auto tcp = co_await internal::DialServerTCP(ctx, endpoint, std::move(proxy), handshake_timeout);
  if (!tcp) co_return Errorf("error dialing server: %w", tcp.error());
  pnet::ConnPtr conn = *tcp;
  logger.Trace().Str("local_addr", conn->LocalAddr().String()).Msg("connected");
  if (endpoint.Scheme != "https") co_return conn;
  TimePoint deadline = Clock::now() + handshake_timeout.Chrono();
  // Set on the underlying connection, through which the handshake reads and writes, so a silent
  // server cannot hold it up for good.
  conn->SetDeadline(deadline);
  logger.Trace()
      .Str("tls_server_name", tls_config.ServerName)
      .Bool("tls_insecure_skip_verify", tls_config.InsecureSkipVerify)
      .Time("tls_handshake_deadline_time",
            std::chrono::system_clock::now() + handshake_timeout.Chrono())
      .Msg("starting TLS handshake");
  // The name goes with the connection, so that every dial with the same settings (and the
  // client's health checks) shares one context.
  std::string server_name = std::move(tls_config.ServerName);
  // A moved-from string has an unspecified value. Clearing it makes settings that differ only in
  // server name equal when the shared context is looked up.
  tls_config.ServerName.clear();
  auto context = platform::tls::ClientContext::Shared(std::move(tls_config));
  if (!context) {
    conn->Close();
    co_return context.error();
  }
  auto tls = platform::tls::Conn::Client(conn, *context, std::move(server_name));
  if (Status st = co_await tls->Handshake(ctx); !st) {
    tls->Close();
    co_return st.error();
  }
  logger.Trace().Str("remote_addr", tls->RemoteAddr().String()).Msg("completed TLS handshake");
  conn->SetDeadline(std::nullopt);
  co_return tls;
}

}  // namespace brinmor::tunnel::client
