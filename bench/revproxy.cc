// The server type "httpreverseproxy" in process, for load tools: its own HTTP server (with the
// middleware chain a tunnel gets) serves a plain listener and forwards every request to --target
// over its keep-alive pool, through the address guard, which is left on and allows the loopback
// range where the target is. One event loop per thread (--threads, default one per core),
// accepted connections spread over the loops. Runs until SIGINT or SIGTERM.
//
//   revproxy --listen HOST:PORT --target URL [--threads N] [--log-level LEVEL]
//
// --log-level is the least level of the type's logger (default "warn", which leaves out the
// access log's line per request; "info" writes it to standard error).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>  // the settings record holds JSON values

#include "bench_util.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "servers/httpreverseproxy/server.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace plog = brinmor::platform::log;
namespace proxy = brinmor::servers::httpreverseproxy;

namespace {

asio::awaitable<void> ServeTask(std::shared_ptr<proxy::Server> server, brinmor::Context ctx, net::ListenerPtr listener) {
  auto st = co_await server->Serve(ctx, listener);
  if (!st && !ctx.Err()) {
    std::fprintf(stderr, "revproxy: serve: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv);
  auto level = plog::ParseLevel(flags.Get("log-level", "warn"));
  if (!level) bench::Flags::Usage("revproxy: " + level.error().Message());
  net::Loops loops(static_cast<size_t>(flags.Int("threads", 0)));
  auto listener = net::Listen(loops.Get(0), "tcp", flags.Need("listen"), net::ListenOptions{.Loops = &loops});
  if (!listener) bench::Flags::Usage("revproxy: " + listener.error().Message());

  proxy::Config config;
  config.TargetURL = flags.Need("target");
  // The guard stays on; the target is on loopback, which it must allow.
  config.AddressValidation.Enabled = true;
  config.AddressValidation.AllowedIPRanges = {"127.0.0.0/8", "::1/128"};
  plog::Logger logger = plog::Default().WithMinLevel(*level);
  auto server = std::make_shared<proxy::Server>(config, logger, nullptr);

  auto [ctx, cancel] = brinmor::WithCancel(brinmor::Background());
  asio::co_spawn(loops.Get(0), ServeTask(server, ctx, *listener), asio::detached);
  loops.Start();
  std::fprintf(stderr, "revproxy: %s to %s on %zu threads\n", (*listener)->Address().Address.c_str(),
               config.TargetURL.c_str(), loops.Size());
  bench::WaitForStopSignal();
  cancel();
  loops.Stop();
  loops.Join();
  return 0;
}
