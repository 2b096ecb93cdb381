#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpserver/health.h"
#include "common/httpserver/metrics.h"
#include "common/httpserver/resource.h"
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

namespace brinmor::common::httpserver {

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

// What the code that builds a server may add to its defaults.
struct Options {
  // The server's own log; it also becomes the access log (unless log_handler is given) and the
  // log of the health registry. None: the server's log stays disabled, and there is no access log.
  std::optional<platform::log::Logger> Logger = {};
  // The access-log handler, wrapped outermost; takes precedence over the one logger would give.
  HandlerWrapper LogHandler = {};
  // Server-wide middlewares after the request-ID middleware, as Use appends them.
  std::vector<Middleware> Middlewares = {};
  // A health registry shared with another server; none: a registry of the server's own.
  std::shared_ptr<httpserver::HealthRegistry> HealthRegistry = {};
  // What "/metrics" exports; empty: the server's own registry, then the process-wide one.
  std::vector<platform::prometheus::GathererPtr> MetricsGatherers = {};
};

// An HTTP server: routes, server-wide middlewares, request metrics, an access log, a health
// registry and the default routes, served on listeners with an optional PROXY-protocol front
// and TLS. Its first Serve, Shutdown or RegisterOnShutdown fixes the default routes, the
// middleware chain, the timeouts and the error log (routes may still be added).
class Server {
 public:
  explicit Server(Config config, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // As given (ListenAndServeTLS replaces TLSConfig).
  const httpserver::Config& Settings() const { return config_; }
  // The server's own log; disabled unless Options::logger is given.
  const platform::log::Logger& Logger() const { return logger_; }
  // Every resource mounted with AddResource, under the path as given.
  std::map<std::string, std::shared_ptr<Resource>> Resource_map() const;
  // The address of the listener, recorded by Serve.
  platform::net::Addr Listen_addr() const;
  // The access-log handler, wrapped outermost; may be empty.
  const HandlerWrapper& Log_handler() const { return log_handler_; }
  // Owned, or shared with the main server by an operational server.
  const std::shared_ptr<::brinmor::common::httpserver::HealthRegistry>& Health_registry() const { return health_registry_; }
  const std::shared_ptr<::brinmor::common::httpserver::MetricSet>& Metric_set() const { return metric_set_; }
  const std::shared_ptr<platform::http::ServeMux>& Mux() const { return mux_; }

  // Appends server-wide middlewares (empty ones skipped), after the request-ID middleware and
  // those added before. Only before the server is initialised.
  void Use(std::vector<Middleware> middlewares);
  // Stores the instrument and Use()s a middleware that passes handlers through its Wrap.
  void ConfigureTelemetryInstrument(std::shared_ptr<Instrument> instrument);

  // Mounts a resource under path ("/api" and "/api/" both serve /api and everything below it,
  // with the prefix removed from the path the resource sees); the first middleware is the
  // outermost around it. The resource joins the health registry under the path as given.
  void AddResource(std::string path, std::shared_ptr<Resource> resource, std::vector<Middleware> middlewares = {});
  // Serves "/" with the root resource's Index.
  void AddRootResource(std::shared_ptr<RootResource> root);
  // Registers on the multiplexer as they are: no prefix stripping, no health registration. A
  // pattern the router refuses is a programming error and aborts: these are the code's own.
  void AddHandler(std::string_view pattern, platform::http::HandlerPtr handler);
  void AddHandlerFunc(std::string_view pattern, platform::http::ServeFunc handler);
  // AddHandler for a pattern built from configuration or outside input: a pattern the router
  // refuses, or one that collides with a default route the configuration switches on, is
  // returned as the router's error and nothing is registered.
  brinmor::Status TryAddHandler(std::string_view pattern, platform::http::HandlerPtr handler);
  // Registers the handler for exactly this path as written (no method, no wildcards; a blank, a
  // brace or a percent sign is matched as itself, and a final slash matches only itself). A path
  // that cannot be routed fails with "invalid path %q: ..." and registers nothing.
  brinmor::Status AddPathHandler(std::string_view path, platform::http::HandlerPtr handler);
  brinmor::Status AddHealthSource(std::string name, std::shared_ptr<HealthSource> source);
  void AddStatusStaticMetadataItem(std::string key, nlohmann::ordered_json value);

  // Serves the listener until the server is shut down or the listener fails. Request contexts
  // derive from ctx; ending ctx closes the server.
  asio::awaitable<brinmor::Status> Serve(Context ctx, platform::net::ListenerPtr listener);
  // The same as Serve: TLS is chosen by the configuration.
  asio::awaitable<brinmor::Status> ServeTLS(Context ctx, platform::net::ListenerPtr listener);
  // ListenAndServeTLS with the configured TLSConfig.
  asio::awaitable<brinmor::Status> ListenAndServe(Context ctx);
  // Replaces the configured TLSConfig, listens on TCP at ListenAddress and serves.
  asio::awaitable<brinmor::Status> ListenAndServeTLS(Context ctx,
                                                     std::shared_ptr<const platform::tls::ServerContext> tls);
  // Stops accepting and waits for active requests until ctx ends.
  asio::awaitable<brinmor::Status> Shutdown(Context ctx);
  // A function started on a task of its own when Shutdown begins.
  void RegisterOnShutdown(std::function<void()> fn);

 private:
  void Initialise();
  // The patterns of the default routes that Initialise adds for this configuration.
  std::vector<std::string> DefaultPatterns() const;
  void AddRootRoute();
  platform::http::HandlerPtr WrappedHandler();

  Config config_;
  platform::log::Logger logger_;
  HandlerWrapper log_handler_;
  std::shared_ptr<platform::http::ServeMux> mux_;
  std::shared_ptr<::brinmor::common::httpserver::HealthRegistry> health_registry_;
  std::shared_ptr<platform::prometheus::Registry> registry_;
  std::shared_ptr<::brinmor::common::httpserver::MetricSet> metric_set_;
  std::vector<platform::prometheus::GathererPtr> metrics_gatherers_;
  std::vector<Middleware> middlewares_;
  std::shared_ptr<Instrument> instrument_;
  std::unique_ptr<platform::http::Server> server_;
  std::once_flag server_init_once_;
  std::once_flag root_route_once_;
  // Guards the root resource, the resource map and the listen address, which change while
  // requests are served.
  mutable std::mutex mu_;
  std::shared_ptr<RootResource> root_resource_;
  std::map<std::string, std::shared_ptr<Resource>> resource_map_;
  platform::net::Addr listen_addr_;
};

// A server with the defaults and the options; shared, as the task that serves it and the code
// that shuts it down both hold it.
std::shared_ptr<Server> NewServer(Config config, Options options = {});

// The profiling resource (net/http/pprof) as a mounted resource whose status is {"Status":"OK"};
// what EnableDebug mounts at "/debug".
std::shared_ptr<Resource> NewProfilingResource(platform::log::Logger logger);

// Whether the origin URL's host, cut at its first ":", is exactly "localhost".
bool CORSAllowLocalhostOrigin(std::string_view origin);
// Cross-origin handling for localhost origins: request headers Content-Type and Authorization,
// methods GET, POST and HEAD, preflight results cached for a day, credentials and private-
// network access allowed. Diagnostics go to logger at debug level with component "cors".
Middleware CORSHandler(platform::log::Logger logger, bool debug);

}  // namespace brinmor::common::httpserver
