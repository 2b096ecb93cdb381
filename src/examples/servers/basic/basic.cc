/*
 * Serves as the common ground of example tunnel servers that speak HTTP. A settings record is
 * described by one field table, turned into an HTTP server with a single resource at the root, and
 * the tunnel's traffic is declared as https on its reverse configuration.
 */
#include "examples/servers/basic/basic.h"

#include <nlohmann/json.hpp>

#include "sdk/tunnel/metadata.h"

namespace brinmor::examples::servers::basic {

const platform::record::Record<Config>& Config::Fields() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(LocalListenAddress), "local-listen-address")
      .Doc("the HTTP server's own listen address; serving the tunnel opens no further listener")
      .Field(BRINMOR_FIELD(EnablePrometheusMetrics), "enable-prometheus-metrics").Doc("adds /metrics")
      .Field(BRINMOR_FIELD(Debug), "debug").Doc("adds the /debug profiling routes");
  return fields;
}

asio::awaitable<Result<nlohmann::ordered_json>> StatusOKResource::Status(brinmor::Context) {
  // A list holding one string-keyed pair becomes a JSON object, {"Status":"OK"}, not a nested
  // array.
  co_return nlohmann::ordered_json{{"Status", "OK"}};
}

std::shared_ptr<net::http::Server> NewServer(const Config& config, platform::log::Logger logger,
                                             std::shared_ptr<net::http::Resource> root) {
  net::http::Config c;
  c.ListenAddress = config.LocalListenAddress;
  c.EnablePrometheusMetrics = config.EnablePrometheusMetrics;
  c.EnableDebug = config.Debug;
  net::http::Options o;
  o.logger = std::move(logger);
  auto server = net::http::NewServer(std::move(c), std::move(o));
  server->AddResource("/", std::move(root));
  return server;
}

void AnnounceHTTPS(sdk::agent::tunnel::ReverseConfig& config, const platform::log::Logger& logger,
                   const nlohmann::ordered_json& settings) {
  // The settings go to the trace log only; the tunnel receives nothing but the traffic protocol.
  logger.Trace().Any("config", settings).Msg("tunnelServerConfig");
  sdk::tunnel::TunnelMetadata traffic;
  traffic.TrafficProtocol = "https";
  config.Update(traffic, logger);
}

}  // namespace brinmor::examples::servers::basic
