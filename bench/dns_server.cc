// The embedded DNS server with one zone's records (bench.test), for dnsperf: plain DNS over UDP
// and TCP on --listen-dns, DNS over TLS on --listen-tls (with --tls-cert and --tls-key). The zone
// is answered by template rules, the chain the tunnels' servers run, ended by nodata. One
// instance on --threads event loops (default 1, as a tunnel runs it): a UDP socket on each, and
// stream connections handed to them in turn. Runs until SIGINT or SIGTERM.
//
// With --tunnels N the chain also holds the tunnel records: the instance's tunnel search returns N
// tunnels, tunnel i at t<i>.bench.test with an MX record and a TXT record "_info"; the records are
// built again once per --cache-ttl seconds (default 30). With --change-file the TXT value of
// tunnel 0 is that file's content, read at every search, so that a change can be timed.
//
//   dns_server --listen-dns 127.0.0.1:5300 --listen-tls 127.0.0.1:8530 --tls-cert c.pem --tls-key k.pem
//   dns_server --listen-dns 127.0.0.1:5300 --tunnels 1000 --cache-ttl 2 --change-file /tmp/value [--threads N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/net/loops.h"
#include "servers/dns/embedded.h"
#include "servers/dns/instance.h"
#include "servers/dns/tunnel_records.h"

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

// The agent's tunnels as the bench declares them.
class BenchTunnels final : public brinmor::agent::types::SearchService {
 public:
  BenchTunnels(int count, std::string change_file) : count_(count), change_file_(std::move(change_file)) {}

  asio::awaitable<std::vector<brinmor::agent::types::SearchResponse>> Search(brinmor::agent::types::SearchOpts) override {
    std::vector<brinmor::agent::types::SearchResponse> out;
    out.reserve(count_);
    for (int i = 0; i < count_; ++i) {
      std::string value = "v=bench {{.Domain}}";
      if (i == 0 && !change_file_.empty()) {
        std::ifstream in(change_file_);
        std::stringstream text;
        text << in.rdbuf();
        value = text.str();
        while (!value.empty() && value.back() == '\n') value.pop_back();
      }
      brinmor::agent::types::SearchResponse r;
      r.Metadata.ID = "tunnel-" + std::to_string(i);
      r.Metadata.EndpointDomains = {"t" + std::to_string(i) + ".bench.test"};
      r.Metadata.DNSConfig = R"({"mx":[{"priority":10}],"txt":[{"name":"_info","value":")" + value + R"("}]})";
      out.push_back(std::move(r));
    }
    co_return out;
  }
  asio::awaitable<brinmor::Result<brinmor::agent::types::SearchResponse>> SearchOne(
      brinmor::agent::types::SearchOpts) override {
    co_return brinmor::Errorf("not offered");
  }
  asio::awaitable<brinmor::Result<brinmor::agent::types::SearchResponse>> SearchOneWithWaiter(
      brinmor::Context, std::shared_ptr<brinmor::tunnel::model::Waiter<brinmor::agent::types::SearchResponse>>,
      brinmor::agent::types::SearchOpts) override {
    co_return brinmor::Errorf("not offered");
  }
  std::shared_ptr<brinmor::common::httpserver::Resource> TunnelExtension(const std::string&) override { return nullptr; }

 private:
  int count_;
  std::string change_file_;
};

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

  // The process's plug-ins (template and nodata among them) are registered with the first server.
  (void)dns::NewEmbeddedServer(nullptr, "bench.test", "", std::make_shared<dns::TemplateConfig>(), nullptr, {});
  std::function<void()> unregister = [] {};
  const std::string tunnels = flags.Get("tunnels");
  if (!tunnels.empty()) {
    dns::TunnelRecordCacheOptions records;
    records.Search = std::make_shared<BenchTunnels>(std::stoi(tunnels), flags.Get("change-file"));
    records.BaseDomain = "bench.test";
    const std::string ttl = flags.Get("cache-ttl");
    records.CacheTTL = brinmor::Duration(static_cast<int64_t>((ttl.empty() ? 30.0 : std::stod(ttl)) * 1e9));
    auto plugins = std::make_shared<dns::InstancePlugins>();
    plugins->TunnelRecords = std::make_shared<dns::TunnelRecordCache>(records);
    auto [key, remove] = dns::RegisterInstance(plugins);
    unregister = remove;
    text += "  tunneldns " + key + "\n";
  }
  text += kZoneRules;
  text += "}\n";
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
  unregister();
  return 0;
}
