// The embedded DNS server with one zone's records (bench.test), for dnsperf: plain DNS over UDP
// and TCP on --listen-dns, DNS over TLS on --listen-tls (with --tls-cert and --tls-key). The zone
// is answered by template rules, the chain the tunnels' servers run, ended by nodata. One
// instance on --threads event loops (default 1, as a tunnel runs it): a UDP socket on each, and
// stream connections handed to them in turn. Runs until SIGINT or SIGTERM.
//
//   dns_server --listen-dns 127.0.0.1:5300 --listen-tls 127.0.0.1:8530 --tls-cert c.pem --tls-key k.pem [--threads N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_util.h"
#include "platform/net/loops.h"
#include "servers/dns/embedded.h"
#include "servers/dns/instance.h"

namespace asio = boost::asio;
namespace dns = brinmor::servers::dns;

namespace {

// The records of the zone, the same as bench/dns.py gives NSD.
constexpr const char* kZoneRules = R"(
  template IN SOA bench.test {
    answer "bench.test. 3600 IN SOA ns.bench.test. admin.bench.test. 1 3600 600 86400 300"
  }
  template IN NS bench.test {
    answer "bench.test. 3600 IN NS ns.bench.test."
  }
  template IN A ns.bench.test {
    answer "ns.bench.test. 3600 IN A 192.0.2.53"
  }
  template IN A www.bench.test {
    answer "www.bench.test. 300 IN A 192.0.2.10"
  }
  template IN AAAA www.bench.test {
    answer "www.bench.test. 300 IN AAAA 2001:db8::10"
  }
  template IN A mail.bench.test {
    answer "mail.bench.test. 300 IN A 192.0.2.25"
  }
  template IN MX bench.test {
    answer "bench.test. 300 IN MX 10 mail.bench.test."
  }
  template IN TXT txt.bench.test {
    answer "txt.bench.test. 300 IN TXT \"v=bench1 the record for dnsperf\""
  }
  nodata
)";

// The host and port of "host:port".
std::pair<std::string, std::string> SplitAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) bench::Flags::Usage("dns_server: address without a port: " + address);
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// Stopped from the loop that started it; each socket is closed on its own loop.
asio::awaitable<void> StopOnLoop(dns::Instance* instance) {
  brinmor::Status stopped = co_await instance->Stop();
  if (!stopped) std::fprintf(stderr, "dns_server: stop: %s\n", stopped.error().Message().c_str());
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv);
  const std::string plain = flags.Get("listen-dns"), secured = flags.Get("listen-tls");
  if (plain.empty() && secured.empty()) bench::Flags::Usage("dns_server: --listen-dns or --listen-tls is needed");
  std::string host;
  std::string schemes;
  if (!plain.empty()) {
    auto [h, p] = SplitAddress(plain);
    host = h;
    schemes += "dns://.:" + p + " ";
  }
  if (!secured.empty()) {
    auto [h, p] = SplitAddress(secured);
    if (!host.empty() && h != host) bench::Flags::Usage("dns_server: both addresses need the same host");
    host = h;
    schemes += "tls://.:" + p + " ";
  }
  std::string text = schemes + "{\n  bind " + host + "\n";
  if (!secured.empty()) text += "  tls \"" + flags.Need("tls-cert") + "\" \"" + flags.Need("tls-key") + "\"\n";
  text += kZoneRules;
  text += "}\n";

  // The process's plug-ins (template and nodata among them) are registered with the first server.
  (void)dns::NewEmbeddedServer(nullptr, "bench.test", "", std::make_shared<dns::TemplateConfig>(), nullptr, {});
  const long threads = flags.Int("threads", 1);
  if (threads < 1) bench::Flags::Usage("dns_server: --threads must be at least 1");
  brinmor::platform::net::Loops loops(static_cast<size_t>(threads));
  loops.Start();
  dns::InstanceOptions options;
  options.Loops = &loops;
  auto started =
      asio::co_spawn(loops.Get(0), dns::StartInstance(text, dns::EmbeddedRegistry(), options), asio::use_future);
  brinmor::Result<std::unique_ptr<dns::Instance>> instance = started.get();
  if (!instance) {
    std::fprintf(stderr, "dns_server: %s\n", instance.error().Message().c_str());
    return 1;
  }
  for (const std::string& a : (*instance)->Addresses()) std::fprintf(stderr, "dns_server: %s\n", a.c_str());
  bench::WaitForStopSignal();
  asio::co_spawn(loops.Get(0), StopOnLoop(instance->get()), asio::use_future).get();
  instance->reset();
  loops.Stop();
  loops.Join();
  return 0;
}
