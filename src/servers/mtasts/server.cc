/*
 * Serves a mail domain's MTA-STS policy as a text file on a tunnel's HTTP server. Building the
 * server takes the policy settings from the config block and the base domain from the tunnel's
 * metadata, and gives both to a Resource, whose handler is made for a single route. A policy that
 * cannot be formatted does not fail the build; the route then answers with an error.
 */
#include "servers/mtasts/server.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "agent/types/http_server.h"
#include "agent/types/typed_server_type.h"
#include "platform/base/check.h"
#include "platform/http/serve_mux.h"
#include "platform/record/json.h"

namespace brinmor::servers::mtasts {

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace policy = common::dns::mtasts;

namespace {

// What the route answers when the policy cannot be served at all.
asio::awaitable<void> ServeBrokenPolicy(Error cause, phttp::ResponseWriter& w, phttp::Request& r) {
  // Runs for each request, so the cause is logged every time, while the client sees only the
  // general message.
  platform::log::FromContext(r.Context()).Error().Err(cause).Msg("failed to build mta-sts policy handler");
  co_await phttp::WriteError(w, "internal server error", 500);
}

// The policy route, built once from the policy as it stands now.
phttp::HandlerPtr PolicyHandler(const policy::Policy& p) {
  // The handler gets its own shared copy, so p need not outlive this call.
  Result<phttp::HandlerPtr> handler = policy::HTTPHandler(std::make_shared<const policy::Policy>(p));
  if (handler) return *handler;
  // The bound error is stored in the handler and copied into each call, so it stays valid while
  // the response is being written.
  return phttp::MakeHandler(std::bind_front(&ServeBrokenPolicy, handler.error()));
}

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  // Built on first use and shared after that. Only the policy is listed, so a block cannot set
  // Metadata.
  static const auto fields = platform::record::Record<Config>().Field(BRINMOR_FIELD(MTASTS), "mta-sts").Doc(
      "the policy: mode, the mx host patterns and max-age in seconds");
  return fields;
}

Resource::Resource(policy::Config config, std::string base_domain)
    : config_(std::move(config)), base_domain_(std::move(base_domain)) {}

policy::Policy Resource::Policy() const {
  policy::Policy p = policy::PolicyFromConfig(config_);
  // With base domain "example.org" this adds "mx.example.org"; with an empty one it adds just
  // "mx.".
  p.MX.push_back("mx." + base_domain_);
  return p;
}

phttp::HandlerPtr Resource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  brinmor::Status routed = mux->Handle("GET /.well-known/mta-sts.txt", PolicyHandler(Policy()));
  // The pattern is a constant and the mux is new, so a failure here can only be a programming
  // error.
  BRINMOR_CHECK(routed);
  return mux;
}

std::shared_ptr<Resource> NewResource(const Config& config) {
  return std::make_shared<Resource>(config.MTASTS, config.Metadata.BaseDomain);
}

std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, platform::log::Logger logger) {
  return servers::basic::NewServer(servers::basic::Config{}, std::move(logger), NewResource(config));
}

namespace {

Result<agent::types::ServerPtr> NewTunnelServer(Context ctx, agent::types::ReverseConfig& config,
                                                std::shared_ptr<Config> record) {
  // Must come before NewServer, which copies the base domain out of the record into the resource.
  record->Metadata = config.Metadata();
  platform::log::Logger logger = platform::log::FromContext(ctx);
  logger.Trace().Any("config", platform::record::ToJson(*record)).Msg("tunnelServerConfig");
  return agent::types::ServeHTTP(NewServer(*record, std::move(logger)));
}

}  // namespace

agent::types::ServerTypePtr NewServerType(std::string name) {
  return agent::types::NewServerType<Config>(std::move(name), &NewTunnelServer);
}

}  // namespace brinmor::servers::mtasts
