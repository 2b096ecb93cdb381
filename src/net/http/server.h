#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/health.h"
#include "net/http/metrics.h"
#include "net/http/resource.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/prometheus/registry.h"
#include "platform/tls/config.h"

namespace brinmor::net::http {

// "require" (also when empty) or "optional".
using ProxyProtocolPolicy = std::string;
inline constexpr std::string_view kProxyProtocolPolicyRequire = "require";
inline constexpr std::string_view kProxyProtocolPolicyOptional = "optional";

// A server's settings, filled in code by each caller.
struct Config {
  // The TLS server settings; null serves plain HTTP. Only HTTP/1.1 is offered by ALPN.
  std::shared_ptr<const platform::tls::ServerContext> TLSConfig = {};
  // Host and port for ListenAndServe.
  std::string ListenAddress = {};
  // Zero: 10 s; negative: no separate header limit (the 60 s read limit applies).
  Duration ReadHeaderTimeout = {};
  // Zero: the read limit (60 s); negative: no limit.
  Duration IdleTimeout = {};
  bool EnablePrometheusMetrics = false;  // "/metrics"
  bool EnableDebug = false;              // the profiling resource at "/debug"
  bool EnableStatus = false;             // "GET /status"
  bool EnableProxyProtocol = false;      // PROXY headers (v1 and v2) on accepted connections
  std::string ProxyProtocolPolicy = {};  // "require" (or empty) or "optional"
  bool EnableHealth = false;             // "GET /health/live" and "GET /health/ready"
};

class Server;
using ServerOption = std::function<void(Server&)>;

// Sets the server's logger, the access log (when none is set yet) and the logger of its health
// registry.
ServerOption WithLogger(platform::log::Logger logger);

// An HTTP server: routes, server-wide middlewares, request metrics, an access log, a health
// registry and the default routes, served on listeners with an optional PROXY-protocol front
// and TLS. Configure it before the first Serve, Shutdown or RegisterOnShutdown; then the default
// routes, the middleware chain, the timeouts and the error log are fixed (routes may still be
// added).
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ::brinmor::net::http::Config Config;
  // The server's own log; disabled until WithLogger.
  platform::log::Logger Logger;
  // Every resource mounted with AddResource, under the path as given.
  std::map<std::string, std::shared_ptr<Resource>> ResourceMap;
  // The address of the listener, recorded by Serve.
  platform::net::Addr ListenAddr;
  // The access-log handler, wrapped outermost; may be empty.
  HandlerWrapper LogHandler;
  std::shared_ptr<::brinmor::net::http::HealthRegistry> HealthRegistry;

  // Appends server-wide middlewares (empty ones skipped), after the request-ID middleware and
  // those added before. Only before the server is initialised.
  void Use(std::vector<Middleware> middlewares);
  // Stores the instrument and Use()s a middleware that passes handlers through its Wrap.
  void ConfigureTelemetryInstrument(std::shared_ptr<Instrument> instrument);
  std::shared_ptr<::brinmor::net::http::MetricSet> MetricSet() const { return metricSet_; }

  // Mounts a resource under path ("/api" and "/api/" both serve /api and everything below it,
  // with the prefix removed from the path the resource sees); the first middleware is the
  // outermost around it. The resource joins the health registry under the path as given.
  void AddResource(std::string path, std::shared_ptr<Resource> resource, std::vector<Middleware> middlewares = {});
  // Serves "/" with the root resource's Index.
  void AddRootResource(std::shared_ptr<RootResource> root);
  // Registers on the multiplexer as they are: no prefix stripping, no health registration.
  void AddHandler(std::string_view pattern, platform::http::HandlerPtr handler);
  void AddHandlerFunc(std::string_view pattern, platform::http::ServeFunc handler);
  brinmor::Status AddHealthSource(std::string name, std::shared_ptr<HealthSource> source);
  void AddStatusStaticMetadataItem(std::string key, nlohmann::ordered_json value);

  // Serves the listener until the server is shut down or the listener fails. Request contexts
  // derive from ctx; ending ctx closes the server.
  asio::awaitable<brinmor::Status> Serve(Context ctx, platform::net::ListenerPtr listener);
  // The same as Serve: TLS is chosen by Config.
  asio::awaitable<brinmor::Status> ServeTLS(Context ctx, platform::net::ListenerPtr listener);
  // ListenAndServeTLS with Config.TLSConfig.
  asio::awaitable<brinmor::Status> ListenAndServe(Context ctx);
  // Replaces Config.TLSConfig, listens on TCP at Config.ListenAddress and serves.
  asio::awaitable<brinmor::Status> ListenAndServeTLS(Context ctx,
                                                     std::shared_ptr<const platform::tls::ServerContext> tls);
  // Stops accepting and waits for active requests until ctx ends.
  asio::awaitable<brinmor::Status> Shutdown(Context ctx);
  // A function started on a task of its own when Shutdown begins.
  void RegisterOnShutdown(std::function<void()> fn);

  const std::shared_ptr<platform::http::ServeMux>& mux() const { return mux_; }

 private:
  friend std::shared_ptr<Server> NewServer(::brinmor::net::http::Config config, std::vector<ServerOption> options);
  friend struct ServerAccess;
  Server();

  void initServer();
  void addRootRoute();
  platform::http::HandlerPtr wrappedHandler();

  std::shared_ptr<platform::http::ServeMux> mux_;
  std::unique_ptr<platform::http::Server> server_;
  std::once_flag serverInitOnce_;
  std::once_flag rootRouteOnce_;
  std::shared_ptr<platform::prometheus::Registry> registry_;
  std::shared_ptr<::brinmor::net::http::MetricSet> metricSet_;
  std::vector<platform::prometheus::GathererPtr> metricsGatherers_;
  std::shared_ptr<Instrument> instrument_;
  std::shared_ptr<RootResource> rootResource_;
  mutable std::mutex rootMu_;
  std::vector<Middleware> middlewares_;
  bool initialised_ = false;
};

std::shared_ptr<Server> NewServer(Config config, std::vector<ServerOption> options = {});

// The profiling resource (net/http/pprof) as a mounted resource whose status is {"Status":"OK"};
// what EnableDebug mounts at "/debug".
std::shared_ptr<Resource> NewProfilingResource(platform::log::Logger logger);

// Whether the origin URL's host, cut at its first ":", is exactly "localhost".
bool CORSAllowLocalhostOrigin(std::string_view origin);
// Cross-origin handling for localhost origins: request headers Content-Type and Authorization,
// methods GET, POST and HEAD, preflight results cached for a day, credentials and private-
// network access allowed. Diagnostics go to logger at debug level with component "cors".
Middleware CORSHandler(platform::log::Logger logger, bool debug);

}  // namespace brinmor::net::http
