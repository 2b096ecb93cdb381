/*
 * Gives the loopback fakes their listener, their TLS identity and a running HTTP server. A fake
 * behind TLS calls NewLoopbackTLS first, passes its Server to ListenLoopback and hands the
 * resulting listener to ServeHTTP, while its client trusts RootPEM.
 */
#include "test/fakes/serve.h"

#include "platform/tls/listener.h"
#include "platform/tls/self_signed.h"

namespace brinmor::test::fakes {

namespace http = platform::http;

namespace {

// Both parameters are taken by value so that the coroutine frame owns them while the task runs,
// after ServeHTTP has returned.
asio::awaitable<void> RunServer(std::shared_ptr<http::Server> server, platform::net::ListenerPtr listener) {
  (void)co_await server->Serve(Background(), std::move(listener));
}

}  // namespace

std::shared_ptr<http::Server> ServeHTTP(TaskGroup& tasks, platform::net::ListenerPtr listener,
                                        http::HandlerPtr handler) {
  http::ServerConfig config;
  config.Handler = std::move(handler);
  config.ReadTimeout = 10 * Second;
  auto server = std::make_shared<http::Server>(std::move(config));
  tasks.Spawn(RunServer(server, std::move(listener)));
  return server;
}

Result<LoopbackTLS> NewLoopbackTLS() {
  platform::tls::SelfSignedOptions so;
  BRINMOR_TRY_ASSIGN(auto ip, platform::net::IP::Parse("127.0.0.1"));
  so.IpAddresses.push_back(ip);
  so.Subject.CommonName = "fake on loopback";
  so.Validity = Hour;
  BRINMOR_TRY_ASSIGN(auto kp, platform::tls::CreateSelfSigned(so));
  platform::tls::ServerConfig sc;
  // The key pair is copied here, since its leaf is read again below for the PEM; being
  // self-signed, that leaf is its own root.
  sc.Certificates.push_back(std::make_shared<const platform::tls::KeyPair>(kp));
  BRINMOR_TRY_ASSIGN(auto server, platform::tls::ServerContext::New(sc));
  return LoopbackTLS{std::move(server), kp.Leaf().PEM()};
}

Result<std::pair<platform::net::ListenerPtr, std::string>> ListenLoopback(
    TaskGroup& tasks, std::shared_ptr<const platform::tls::ServerContext> tls) {
  BRINMOR_TRY_ASSIGN(platform::net::ListenerPtr listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  // The URL is built first because the next line moves both the listener and tls away.
  std::string url = (tls ? "https://" : "http://") + listener->Address().Address;
  if (tls) listener = platform::tls::NewListener(std::move(listener), std::move(tls));
  return std::make_pair(std::move(listener), std::move(url));
}

}  // namespace brinmor::test::fakes
