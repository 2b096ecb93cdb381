// A byte relay on platform/net: accepts on --listen, dials --target for each connection and
// copies both ways with half-close. With --tls-cert and --tls-key it terminates TLS from the
// client and speaks TLS to the target (verified against --tls-ca, else the same certificate).
// One event loop per thread (--threads, default one per core); a connection and its target
// stay on the loop that accepted it. Runs until SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "platform/net/copy.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/tls/conn.h"
#include "platform/tls/key_pair.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace tls = brinmor::platform::tls;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Setup {
  std::string Target;
  std::shared_ptr<const tls::ServerContext> ServerTls;
  std::shared_ptr<const tls::ClientContext> ClientTls;
};

// One direction; a failure closes both connections, so that the other direction ends too.
asio::awaitable<void> Pump(net::ConnPtr src, net::ConnPtr dst, net::CopyOptions options) {
  auto copied = co_await net::Copy(dst, src, std::move(options));
  if (!copied) {
    src->Close();
    dst->Close();
  }
}

asio::awaitable<void> Relay(net::ConnPtr client, std::shared_ptr<const Setup> setup) {
  auto dialled = co_await net::Dial(brinmor::Background(), "tcp", setup->Target);
  if (!dialled) {
    client->Close();
    co_return;
  }
  net::ConnPtr upstream = *dialled;
  if (setup->ServerTls) {
    auto in = tls::Conn::Server(client, setup->ServerTls);
    auto out = tls::Conn::Client(upstream, setup->ClientTls);
    auto st = co_await in->Handshake(brinmor::Background());
    if (st) st = co_await out->Handshake(brinmor::Background());
    if (!st) {
      in->Close();
      out->Close();
      co_return;
    }
    client = in;
    upstream = out;
  }
  // Both are closed together below; the target answers what the client sends.
  auto pair = std::make_shared<net::CopyPair>();
  net::CopyOptions to_target{.AwaitInput = false, .Pair = pair};
  net::CopyOptions to_client{.AwaitInput = true, .Pair = pair};
  co_await (Pump(client, upstream, std::move(to_target)) && Pump(upstream, client, std::move(to_client)));
  client->Close();
  upstream->Close();
}

asio::awaitable<void> AcceptLoop(net::ListenerPtr listener, std::shared_ptr<const Setup> setup) {
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      if (conn.error().Is(net::ErrClosed)) co_return;
      std::fprintf(stderr, "relay: accept: %s\n", conn.error().Message().c_str());
      continue;
    }
    asio::co_spawn((*conn)->Executor(), Relay(*conn, setup), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv);
  auto setup = std::make_shared<Setup>();
  std::string listen = flags.Need("listen");
  setup->Target = flags.Need("target");
  if (flags.Has("tls-cert")) {
    auto pair = tls::LoadKeyPair(flags.Need("tls-cert"), flags.Need("tls-key"));
    if (!pair) bench::Flags::Usage("relay: " + pair.error().Message());
    auto key_pair = std::make_shared<const tls::KeyPair>(std::move(*pair));
    tls::ServerConfig server;
    server.Certificates = {key_pair};
    auto server_ctx = tls::ServerContext::New(server);
    if (!server_ctx) bench::Flags::Usage("relay: " + server_ctx.error().Message());
    setup->ServerTls = *server_ctx;
    tls::ClientConfig client;
    tls::CertPool roots;
    if (flags.Has("tls-ca")) {
      std::ifstream f(flags.Get("tls-ca"));
      std::stringstream pem;
      pem << f.rdbuf();
      if (roots.AppendPEM(pem.str()) == 0) bench::Flags::Usage("relay: no certificate in --tls-ca");
    } else {
      roots.Add(key_pair->Leaf());
    }
    client.RootCas = roots;
    auto hp = net::SplitHostPort(setup->Target);
    if (!hp) bench::Flags::Usage("relay: " + hp.error().Message());
    client.ServerName = hp->Host;
    auto client_ctx = tls::ClientContext::New(client);
    if (!client_ctx) bench::Flags::Usage("relay: " + client_ctx.error().Message());
    setup->ClientTls = *client_ctx;
  }
  net::Loops loops(static_cast<size_t>(flags.Int("threads", 0)));
  auto listener = net::Listen(loops.Get(0), "tcp", listen, net::ListenOptions{.Loops = &loops});
  if (!listener) bench::Flags::Usage("relay: " + listener.error().Message());
  asio::co_spawn(loops.Get(0), AcceptLoop(*listener, setup), asio::detached);
  loops.Start();
  std::fprintf(stderr, "relay: %s -> %s on %zu threads%s\n", (*listener)->Address().Address.c_str(),
               setup->Target.c_str(), loops.Size(), setup->ServerTls ? " with TLS" : "");
  bench::WaitForStopSignal();
  (*listener)->Close();
  loops.Stop();
  loops.Join();
  return 0;
}
