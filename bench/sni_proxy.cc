// The routing proxy (tunnel/routing) as a program: accepts on --listen and hands each connection to
// the target of the server name in its ClientHello (--route NAME=HOST:PORT, repeatable as
// --route NAME=HOST:PORT,NAME2=HOST:PORT), copying both ways with half-close. One event loop
// per thread (--threads, default one per core); a connection stays on the loop that accepted
// it. Runs until SIGINT or SIGTERM.

#include <cstdio>
#include <memory>
#include <string>

#include "bench_util.h"
#include "platform/base/context.h"
#include "platform/net/loops.h"
#include "tunnel/routing/dial_proxy.h"
#include "tunnel/routing/proxy.h"

namespace net = brinmor::platform::net;
namespace tcpproxy = brinmor::tunnel::routing;

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv);
  std::string listen = flags.Need("listen");
  std::string routes = flags.Need("route");
  net::Loops loops(static_cast<size_t>(flags.Int("threads", 0)));
  tcpproxy::Proxy::Options options;
  options.Loops = &loops;
  options.Logger = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  tcpproxy::Proxy proxy(loops.Get(0), options);
  size_t start = 0;
  while (start < routes.size()) {
    size_t end = routes.find(',', start);
    if (end == std::string::npos) end = routes.size();
    std::string route = routes.substr(start, end - start);
    size_t eq = route.find('=');
    if (eq == std::string::npos) bench::Flags::Usage("sni_proxy: a route is NAME=HOST:PORT");
    proxy.AddSNIRoute(listen, route.substr(0, eq), tcpproxy::To(route.substr(eq + 1)));
    start = end + 1;
  }
  if (auto st = proxy.Start(); !st) bench::Flags::Usage("sni_proxy: " + st.error().Message());
  loops.Start();
  std::fprintf(stderr, "sni_proxy: %s on %zu threads\n", proxy.Addresses().at(0).Address.c_str(), loops.Size());
  bench::WaitForStopSignal();
  (void)proxy.Close();
  loops.Stop();
  loops.Join();
  return 0;
}
