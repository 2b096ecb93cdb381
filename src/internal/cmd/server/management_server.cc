/*
 * Builds the operational HTTP server on top of the control server and adds the metadata resource
 * and, when search is enabled and a local searcher was given, the search resource. The TLS
 * configuration is awaited first, and its failure ends the call before any server is made. The
 * server is returned to the caller without being started here.
 */
#include "internal/cmd/server/management_server.h"

#include "internal/cmd/server/resource/metadata.h"
#include "internal/cmd/server/resource/search.h"
#include "net/http/operational.h"
#include "net/tls/server_config.h"

namespace brinmor::internal::cmd::server {

boost::asio::awaitable<Result<std::shared_ptr<net::http::Server>>> NewManagementServer(
    Context ctx, ManagementConfig config, std::shared_ptr<net::http::Server> control, cli::metadata::BuildInfo info,
    std::shared_ptr<service::LocalForwardTargetSearcher> local) {
  auto tls = co_await net::tls::NewServerTLSConfig(ctx, config.TLSServer);
  if (!tls) co_return Errorf("failed to create TLS config for management server: %w", tls.error());
  net::http::OperationalConfig op;
  op.ListenAddress = config.ListenAddress;
  op.EnablePrometheusMetrics = config.EnablePrometheusMetrics;
  op.EnableDebug = config.EnableDebug;
  // Status is switched on regardless of the configuration, unlike metrics and debugging.
  op.EnableStatus = true;
  op.TLSConfig = *tls;
  op.EnableProxyProtocol = config.EnableProxyProtocol;
  net::http::Options options;
  // The component field tells this listener's log lines from others written through the same
  // logger.
  options.logger = platform::log::FromContext(ctx).With().Str("component", "mgmt-server").Logger();
  auto server = net::http::NewOperationalServer(*control, op, options);
  server->AddResource("/metadata", std::make_shared<resource::MetadataResource>(std::move(info)));
  // The server's own hosts only: operators look up what this instance serves.
  if (config.EnableSearch && local)
    server->AddResource("/search", resource::NewSearchResource(local));
  co_return server;
}

}  // namespace brinmor::internal::cmd::server
