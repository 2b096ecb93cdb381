// The management console's tunnel list, for load tools: the API resource mounted at "/api/" on
// the console's HTTP server framework, over a tunnel manager holding --tunnels registered (not
// started) tunnels of a server type with settings, so that "GET /api/tunnels" renders and masks
// every one. One event loop per thread (--threads, default one per core). Runs until SIGINT or
// SIGTERM. Compare with http_hello in the same run (mgmt_tunnels.py).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/management/api.h"
#include "agent/tunnels/manager.h"
#include "agent/types/registry.h"
#include "agent/types/typed_server_type.h"
#include "bench_util.h"
#include "common/httpserver/server.h"
#include "common/util/masked_string.h"
#include "platform/base/format.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"

namespace asio = boost::asio;
namespace http = brinmor::platform::http;
namespace net = brinmor::platform::net;
namespace record = brinmor::platform::record;
namespace types = brinmor::agent::types;
namespace tunnels = brinmor::agent::tunnels;
namespace management = brinmor::agent::management;

namespace {

// A typical server type's settings: an upstream, a header and a secret.
struct Settings {
  std::string Upstream;
  std::string Header;
  brinmor::common::util::MaskedString Token;
  static const record::Record<Settings>& Fields() {
    static const auto fields = record::Record<Settings>()
                                   .Field(BRINMOR_FIELD(Upstream), "upstream")
                                   .Field(BRINMOR_FIELD(Header), "header")
                                   .Field(BRINMOR_FIELD(Token), "token");
    return fields;
  }
};

asio::awaitable<void> ServeTask(std::shared_ptr<brinmor::common::httpserver::Server> server,
                                net::ListenerPtr listener) {
  auto st = co_await server->Serve(brinmor::Background(), listener);
  if (!st && !st.error().Is(http::ErrServerClosed))
    std::fprintf(stderr, "mgmt_tunnels: serve: %s\n", st.error().Message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv);
  const int count = flags.Int("tunnels", 1000);
  net::Loops loops(static_cast<size_t>(flags.Int("threads", 0)));
  auto listener = net::Listen(loops.Get(0), "tcp", flags.Need("listen"), net::ListenOptions{.Loops = &loops});
  if (!listener) bench::Flags::Usage("mgmt_tunnels: " + listener.error().Message());

  auto registry = std::make_shared<types::Registry>();
  types::NewServerFunc<Settings> unused = [](brinmor::Context, types::ReverseConfig&,
                                             std::shared_ptr<Settings>) -> brinmor::Result<types::ServerPtr> {
    return brinmor::Error("not served here");
  };
  (void)registry->Register(types::NewServerType<Settings>("proxy", unused));

  auto manager = tunnels::NewTunnelManagerService(
      loops.Get(0), {tunnels::WithServiceLogger(brinmor::platform::log::Logger()), tunnels::WithServerTypes(registry)});
  std::vector<tunnels::TunnelConfigPtr> configs;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_shared<types::ReverseConfig>();
    c->TunnelName = brinmor::Sprintf("service-%d", i);
    c->TunnelType = "proxy";
    c->TunnelEndpoint = "https://tunnels.example.test";
    c->TunnelTags = std::vector<std::string>{"team-a", "prod"};
    c->Hostname = brinmor::Sprintf("service-%d.example.test", i);
    c->Config()["upstream"] = brinmor::Sprintf("http://127.0.0.1:%d", 8000 + i % 1000);
    c->Config()["header"] = "X-Served-By";
    c->Config()["token"] = "s3cret-token-value";
    configs.push_back(std::move(c));
  }
  manager->Add(configs);

  management::MetadataResourceOptions o;
  o.SearchService = manager->GetSearchService();
  o.ServerTypes = registry;
  auto server = brinmor::common::httpserver::NewServer(brinmor::common::httpserver::Config{});
  server->AddResource("/api/", management::NewMetadataResource(std::move(o)));

  asio::co_spawn(loops.Get(0), ServeTask(server, *listener), asio::detached);
  loops.Start();
  std::fprintf(stderr, "mgmt_tunnels: %s on %zu threads, %d tunnels\n", (*listener)->Address().Address.c_str(),
               loops.Size(), count);
  bench::WaitForStopSignal();
  (void)server;
  loops.Stop();
  loops.Join();
  return 0;
}
