/*
 * Assembles the management HTTP server and returns it for the caller to run. The TLS config comes
 * first, as a failure there ends the build; then the operational server is created over the
 * control server, and the extra resources are added before it is handed out.
 */
#include "server/management_server.h"

#include "common/httpserver/operational.h"
#include "common/tlsconfig/server_config.h"
#include "server/http/metadata.h"
#include "server/http/search.h"

namespace brinmor::server {

boost::asio::awaitable<Result<std::shared_ptr<common::httpserver::Server>>> NewManagementServer(
    Context ctx, ManagementConfig config, std::shared_ptr<common::httpserver::Server> control, common::cli::BuildInfo info,
    std::shared_ptr<server::tunnels::LocalForwardTargetSearcher> local) {
  auto tls = co_await common::tlsconfig::NewServerTLSConfig(ctx, config.TLSServer);
  if (!tls) co_return Errorf("failed to create TLS config for management server: %w", tls.error());
  common::httpserver::OperationalConfig op;
  op.ListenAddress = config.ListenAddress;
  op.EnablePrometheusMetrics = config.EnablePrometheusMetrics;
  op.EnableDebug = config.EnableDebug;
  op.EnableStatus = true;
  op.TLSConfig = *tls;
  op.EnableProxyProtocol = config.EnableProxyProtocol;
  common::httpserver::Options options;
  options.Logger = platform::log::FromContext(ctx).With().Str("component", "mgmt-server").Logger();
  // control is dereferenced, so it must not be null. A null local is allowed and only leaves out
  // the search route.
  auto server = common::httpserver::NewOperationalServer(*control, op, options);
  server->AddResource("/metadata", std::make_shared<server::http::MetadataResource>(std::move(info)));
  // The server's own hosts only: operators look up what this instance serves.
  if (config.EnableSearch && local)
    server->AddResource("/search", server::http::NewSearchResource(local));
  co_return server;
}

}  // namespace brinmor::server
