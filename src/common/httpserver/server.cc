/*
 * Runs an HTTP/1.1 server around one ServeMux. Resources, root resource, plain handlers and
 * middlewares are collected first; Initialise then adds the default routes once and fixes the
 * handler chain and timeouts in server_. ListenAndServe opens the listener and hands it to Serve,
 * which wraps it for the PROXY protocol and TLS as configured and runs until the server stops.
 * Handlers and middlewares have to be in place before the first call that initialises, while the
 * root resource is looked up on each request. mu_ guards the resource map, the root resource and
 * the listen address.
 */
#include "common/httpserver/server.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "common/httpserver/access_log.h"
#include "common/httpserver/request_id.h"
#include "common/httpserver/tls_filter.h"
#include "common/util/filter.h"
#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/http/url.h"
#include "platform/net/listen.h"
#include "platform/prometheus/text.h"
#include "platform/proxyproto/listener.h"
#include "platform/tls/listener.h"

namespace brinmor::common::httpserver {

namespace phttp = platform::http;
namespace plog = platform::log;
namespace pnet = platform::net;
namespace prom = platform::prometheus;

namespace {

constexpr Duration kReadTimeout = 60 * Second;
constexpr Duration kWriteTimeout = 60 * Second;
// Used when the configuration leaves ReadHeaderTimeout at zero; the read and write limits above
// are not configurable.
constexpr Duration kDefaultReadHeaderTimeout = 10 * Second;
constexpr Duration kProxyHeaderTimeout = 10 * Second;

// The default routes' patterns ("/debug" is a mounted resource: it takes "/debug/" and "/debug").
constexpr std::string_view kMetricsPattern = "/metrics";
constexpr std::string_view kDebugPath = "/debug";
constexpr std::string_view kStatusPattern = "GET /status";
constexpr std::string_view kLivenessPattern = "GET /health/live";
constexpr std::string_view kReadinessPattern = "GET /health/ready";

// What ServeMounted needs for one resource, shared unchanged by all its requests. Prefix has no
// trailing slash and is empty for a resource mounted at "/".
struct Mounted {
  std::string Prefix;
  std::string EscapedPrefix;
  phttp::HandlerPtr Handler;
};

std::string DefaultEscaping(const std::string& path) {
  phttp::URL u;
  // RawPath stays empty, so the result is the standard escaping of path and not some form a client
  // chose.
  u.Path = path;
  return u.EscapedPath();
}

// The result always starts with "/": with the prefix "/debug", "/debug/x" gives "/x" and "/debug"
// gives "/". A path without the prefix keeps its text.
std::string StripPrefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.empty() || path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

asio::awaitable<void> ServeMounted(std::shared_ptr<const Mounted> m, phttp::ResponseWriter& w, phttp::Request& r) {
  // The handler gets a changed copy; r keeps its full path for the code outside the mount.
  phttp::Request req = r;
  req.URL.Path = StripPrefix(r.URL.Path, m->Prefix);
  req.URL.RawPath.clear();
  if (!r.URL.RawPath.empty()) {
    std::string raw = StripPrefix(r.URL.RawPath, m->EscapedPrefix);
    auto decoded = phttp::PathUnescape(raw);
    // RawPath is kept only if it decodes to the new Path and says more than the default escaping.
    // Under "/files", the raw path "/files/a%2Fb" becomes "/a%2Fb"; it decodes to "/a/b", whose
    // default escaping is "/a/b", so the raw form is kept and the escaped slash is not lost.
    if (decoded && *decoded == req.URL.Path && raw != DefaultEscaping(req.URL.Path)) req.URL.RawPath = raw;
  }
  const phttp::Request& orig = r;
  // The fields come from r and not from req, so the log shows the URL with its prefix.
  UpdateRequestLogger(r.Context(), [&orig](const plog::Logger& l) {
    return l.With()
        .Str("method", orig.Method)
        .Str("url", RedactedURL(orig.URL))
        .Str("host", orig.Host)
        .Str("remote_addr", orig.RemoteAddr)
        .Str("user_agent", orig.Header.Get("User-Agent"))
        .Logger();
  });
  // Set after the logger has its fields, to tell the marker's holder that they are there. Both the
  // entry and the pointer in it may be null.
  if (const auto* marker = r.Context().Value(kRequestFieldsInjectedKey); marker && *marker)
    (*marker)->FieldsInjected.store(true);
  co_await m->Handler->ServeHTTP(w, req);
}

asio::awaitable<void> ServeMetrics(std::shared_ptr<const prom::Gatherer> gatherer, phttp::ResponseWriter& w,
                                   phttp::Request&) {
  prom::Gathered g = gatherer->Gather();
  // Gathering and rendering finish before anything is written, so a failure can still be answered
  // with 500.
  if (g.Error) {
    co_await phttp::WriteError(w, "An error has occurred while serving metrics:\n\n" + g.Error.Message(), 500);
    co_return;
  }
  std::string text;
  prom::WriteText(text, g.Families);
  w.Header().Set("Content-Type", std::string(prom::kTextContentType));
  w.WriteHeader(200);
  (void)co_await w.Write(pnet::AsBytes(text));
}

asio::awaitable<void> ServeRoot(std::function<std::shared_ptr<RootResource>()> current, phttp::ResponseWriter& w,
                                phttp::Request& r) {
  // Asked on each request, so a root resource set later takes effect without a new route. The
  // local pointer keeps the resource alive across the co_await even if it is replaced meanwhile.
  std::shared_ptr<RootResource> root = current();
  if (!root) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  phttp::ServeFunc index = root->Index();
  co_await index(w, r);
}

// The instrument comes first so that std::bind_front can fix it and leave a function of the
// Middleware shape.
phttp::HandlerPtr Instrumented(std::shared_ptr<Instrument> instrument, phttp::HandlerPtr next) {
  return instrument->Wrap(std::move(next));
}

// The settings for HTTP/1.1 only: "h2" is never offered, "http/1.1" always is.
Result<std::shared_ptr<const platform::tls::ServerContext>> HTTP1Only(
    std::shared_ptr<const platform::tls::ServerContext> config) {
  // {"h2","http/1.1"} becomes {"http/1.1"}, and so does an empty list. A list that is already
  // right returns the same context; otherwise a copy of the settings is changed and the caller's
  // context stays as it was. config must not be null.
  const auto& protos = config->Config().NextProtos;
  bool has_h2 = std::find(protos.begin(), protos.end(), "h2") != protos.end();
  bool has_h1 = std::find(protos.begin(), protos.end(), "http/1.1") != protos.end();
  if (!has_h2 && has_h1) return config;
  platform::tls::ServerConfig c = config->Config();
  std::erase(c.NextProtos, std::string("h2"));
  if (!has_h1) c.NextProtos.push_back("http/1.1");
  return platform::tls::ServerContext::New(std::move(c));
}

// Decides only which log line Serve writes at the end; the error is returned to the caller either
// way.
bool StoppedCleanly(const Error& err) {
  return err.Is(phttp::ErrServerClosed) || err.Is(pnet::ErrClosed) || err.Is(ErrCanceled);
}

}  // namespace

phttp::HandlerPtr Chain(phttp::HandlerPtr handler, const std::vector<Middleware>& middlewares) {
  // Wrapping goes from the last to the first: {A, B} gives A(B(handler)), so A sees the request
  // first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it)
    if (*it) handler = (*it)(std::move(handler));
  return handler;
}

// The list of middlewares starts with RequestIDMiddleware, so the request ID is set before any
// middleware from the options or from Use runs.
Server::Server(::brinmor::common::httpserver::Config config, Options options)
    : config_(std::move(config)),
      mux_(std::make_shared<phttp::ServeMux>()),
      health_registry_(options.HealthRegistry ? std::move(options.HealthRegistry)
                                               : NewHealthRegistry(plog::Default())),
      registry_(std::make_shared<prom::Registry>()),
      metric_set_(NewMetricSet(registry_)),
      metrics_gatherers_(std::move(options.MetricsGatherers)),
      middlewares_{&RequestIDMiddleware} {
  // A list given in the options replaces both defaults and is not added to them.
  if (metrics_gatherers_.empty()) metrics_gatherers_ = {registry_, prom::DefaultRegistry()};
  log_handler_ = std::move(options.LogHandler);
  if (options.Logger) {
    logger_ = *options.Logger;
    // An explicit LogHandler wins. With neither a logger nor a handler in the options,
    // log_handler_ stays empty and WrappedHandler leaves that layer out.
    if (!log_handler_) log_handler_ = StructuredLogHandler(logger_);
    health_registry_->SetLogger(logger_);
  }
  Use(std::move(options.Middlewares));
}

Server::~Server() = default;

std::shared_ptr<Server> NewServer(::brinmor::common::httpserver::Config config, Options options) {
  return std::make_shared<Server>(std::move(config), std::move(options));
}

std::map<std::string, std::shared_ptr<Resource>> Server::Resource_map() const {
  // The copy is made under the lock, so the caller can walk it while resources are added.
  std::lock_guard lock(mu_);
  return resource_map_;
}

pnet::Addr Server::Listen_addr() const {
  std::lock_guard lock(mu_);
  return listen_addr_;
}

// The served chain is built once, in Initialise; a middleware added after that does not reach it.
// Empty entries are dropped here, so middlewares_ holds only callable ones.
void Server::Use(std::vector<Middleware> middlewares) {
  for (auto& m : common::util::FilterSlice(middlewares, [](const Middleware& m) { return static_cast<bool>(m); }))
    middlewares_.push_back(std::move(m));
}

void Server::ConfigureTelemetryInstrument(std::shared_ptr<Instrument> instrument) {
  instrument_ = instrument;
  // The instrument takes its place in the list like any middleware: inside those added before it,
  // outside those added later.
  Use({std::bind_front(&Instrumented, std::move(instrument))});
}

void Server::AddResource(std::string path, std::shared_ptr<Resource> resource, std::vector<Middleware> middlewares) {
  {
    // The lock covers the map alone and is released before the resource's own code is called.
    std::lock_guard lock(mu_);
    resource_map_[path] = resource;
  }
  health_registry_->Register(path, resource);
  auto kept = common::util::FilterSlice(middlewares, [](const Middleware& m) { return static_cast<bool>(m); });
  auto mounted = std::make_shared<Mounted>();
  // These middlewares run outside ServeMounted's handler but inside the mount, so they see paths
  // without the prefix.
  mounted->Handler = Chain(resource->Handler(), kept);
  mounted->Prefix = path;
  if (mounted->Prefix.ends_with('/')) mounted->Prefix.pop_back();
  mounted->EscapedPrefix = DefaultEscaping(mounted->Prefix);
  std::string prefix = mounted->Prefix;
  auto handler = phttp::MakeHandler(std::bind_front(&ServeMounted, std::shared_ptr<const Mounted>(mounted)));
  AddHandler(prefix + "/", handler);
  // "/debug" is registered as "/debug/" for everything below it and as "/debug" for the path
  // itself. For "/" the prefix is empty and the single pattern "/" is enough.
  if (!prefix.empty()) AddHandler(prefix, handler);
}

void Server::AddRootResource(std::shared_ptr<RootResource> root) {
  {
    std::lock_guard lock(mu_);
    root_resource_ = std::move(root);
  }
  AddRootRoute();
}

void Server::AddRootRoute() {
  // Both AddRootResource and Initialise come here, and a second registration of "/" would fail the
  // check in AddHandler. Later root resources only replace the pointer.
  std::call_once(root_route_once_, [this] {
    // Captures this, so the server must outlive the requests that its mux serves.
    auto current = [this] {
      std::lock_guard lock(mu_);
      return root_resource_;
    };
    AddHandler("/", phttp::MakeHandler(std::bind_front(&ServeRoot, std::function<std::shared_ptr<RootResource>()>(current))));
  });
}

void Server::AddHandler(std::string_view pattern, phttp::HandlerPtr handler) {
  brinmor::Status st = mux_->Handle(pattern, std::move(handler));
  // A pattern the mux refuses ends the process; TryAddHandler is the way for patterns that may
  // fail.
  BRINMOR_CHECK(st.has_value(), st.Err().Message().c_str());
}

void Server::AddHandlerFunc(std::string_view pattern, phttp::ServeFunc handler) {
  AddHandler(pattern, phttp::MakeHandler(std::move(handler)));
}

// Must name the same patterns under the same switches as Initialise. A default route missing here
// would let TryAddHandler accept a colliding pattern, and Initialise would then abort.
std::vector<std::string> Server::DefaultPatterns() const {
  std::vector<std::string> out;
  if (config_.EnablePrometheusMetrics) out.emplace_back(kMetricsPattern);
  if (config_.EnableDebug) {
    out.push_back(std::string(kDebugPath) + "/");
    out.emplace_back(kDebugPath);
  }
  if (config_.EnableStatus) out.emplace_back(kStatusPattern);
  if (config_.EnableHealth) {
    out.emplace_back(kLivenessPattern);
    out.emplace_back(kReadinessPattern);
  }
  return out;
}

brinmor::Status Server::TryAddHandler(std::string_view pattern, phttp::HandlerPtr handler) {
  // The default routes are added only when the server is initialised, where a collision would
  // abort; so the pattern is tried beside them first.
  phttp::ServeMux beside;
  phttp::HandlerPtr none = phttp::NotFoundHandler();
  for (const std::string& p : DefaultPatterns()) BRINMOR_CHECK(beside.Handle(p, none).has_value(), p.c_str());
  // Returns before mux_ is touched if the pattern is malformed or collides with a default route.
  // The call below can still fail on a route that was added earlier.
  BRINMOR_TRY(beside.Handle(pattern, none));
  return mux_->Handle(pattern, std::move(handler));
}

brinmor::Status Server::AddPathHandler(std::string_view path, phttp::HandlerPtr handler) {
  if (!path.starts_with('/')) return Errorf("invalid path %q: it does not begin with \"/\"", path);
  // Requests are routed by their clean path (others are redirected to it), so no request would
  // reach a path in another form.
  std::string clean = phttp::CleanPath(path);
  // The trailing slash is put back before the comparison, so "/a/" is accepted while "/a//b" is
  // refused. The size test keeps "/" from becoming "//".
  if (path.size() > 1 && path.ends_with('/')) clean += '/';
  if (clean != path) return Errorf("invalid path %q: it is not in clean form, so no request reaches it", path);
  std::string pattern = phttp::PatternPath(path);
  // A pattern ending in "/" would take every path below it; "/a/{$}" matches "/a/" alone.
  if (pattern.ends_with('/')) pattern += "{$}";
  brinmor::Status added = TryAddHandler(pattern, std::move(handler));
  if (!added) return Errorf("invalid path %q: %w", path, added.error());
  return Ok();
}

brinmor::Status Server::AddHealthSource(std::string name, std::shared_ptr<HealthSource> source) {
  return health_registry_->RegisterHealthSource(std::move(name), std::move(source));
}

// From the outside in, a request passes the log handler if there is one, the metrics, the
// middlewares in list order and then the mux.
phttp::HandlerPtr Server::WrappedHandler() {
  phttp::HandlerPtr h = Chain(mux_, middlewares_);
  h = metric_set_->Middleware(mux_, std::move(h));
  if (log_handler_) h = log_handler_(std::move(h));
  return h;
}

void Server::Initialise() {
  // Serve, Shutdown and RegisterOnShutdown all call this, and the first of them builds server_.
  // The switches in config_ are read at that moment, so later changes to them have no effect.
  std::call_once(server_init_once_, [this] {
    if (config_.EnablePrometheusMetrics) {
      auto gatherer = std::make_shared<const prom::MultiGatherer>(metrics_gatherers_);
      AddHandler(kMetricsPattern,
                 phttp::MakeHandler(std::bind_front(&ServeMetrics, std::shared_ptr<const prom::Gatherer>(gatherer))));
    }
    if (config_.EnableDebug) AddResource(std::string(kDebugPath), NewProfilingResource(plog::Default()));
    if (config_.EnableStatus) AddHandler(kStatusPattern, health_registry_->AggregateStatusHandler());
    if (config_.EnableHealth) {
      AddHandler(kLivenessPattern, health_registry_->AggregateLivenessHandler());
      AddHandler(kReadinessPattern, health_registry_->AggregateReadinessHandler());
    }
    bool has_root;
    {
      std::lock_guard lock(mu_);
      has_root = root_resource_ != nullptr;
    }
    if (has_root) AddRootRoute();

    phttp::ServerConfig sc;
    sc.Handler = WrappedHandler();
    sc.ReadTimeout = kReadTimeout;
    sc.ReadHeaderTimeout =
        config_.ReadHeaderTimeout.IsZero() ? kDefaultReadHeaderTimeout : config_.ReadHeaderTimeout;
    sc.WriteTimeout = kWriteTimeout;
    sc.IdleTimeout = config_.IdleTimeout;
    // The callback holds its own copy of the logger and does not need this.
    plog::Logger logger = logger_;
    sc.ErrorLog = [logger](std::string_view line) { TlsHandshakeErrorFilter(logger, NormalizeTLSHandshakeLine(line)); };
    server_ = std::make_unique<phttp::Server>(std::move(sc));
  });
}

asio::awaitable<brinmor::Status> Server::Serve(Context ctx, pnet::ListenerPtr listener) {
  // Read before the listener is moved into its wrappers.
  const pnet::Addr addr = listener->Address();
  {
    std::lock_guard lock(mu_);
    listen_addr_ = addr;
  }
  Initialise();
  std::shared_ptr<const platform::tls::ServerContext> tls = config_.TLSConfig;
  const std::string& address = addr.Address;
  logger_.Info()
      .Str("address", address.empty() ? std::string("missing") : address)
      .Bool("tls_enabled", tls != nullptr)
      .Bool("proxy_protocol_enabled", config_.EnableProxyProtocol)
      .Msg("starting server");

  if (config_.EnableProxyProtocol) {
    platform::proxyproto::Options opts;
    const std::string& policy = config_.ProxyProtocolPolicy;
    // An empty policy means "require", so a connection without the header is accepted only when
    // "optional" is asked for.
    if (policy.empty() || policy == kProxyProtocolPolicyRequire) {
      opts.Policy = platform::proxyproto::Policy::kRequire;
    } else if (policy == kProxyProtocolPolicyOptional) {
      opts.Policy = platform::proxyproto::Policy::kOptional;
    } else {
      co_return Errorf("unknown proxy protocol policy %q: want %q or %q", policy, kProxyProtocolPolicyRequire,
                       kProxyProtocolPolicyOptional);
    }
    opts.HeaderTimeout = kProxyHeaderTimeout;
    // Wrapped before TLS because the PROXY header comes in plain bytes ahead of the handshake; the
    // other order would feed it to the TLS layer.
    listener = platform::proxyproto::NewListener(std::move(listener), opts);
    logger_.Debug()
        .Str("proxy_protocol_policy", policy.empty() ? kProxyProtocolPolicyRequire : std::string_view(policy))
        .Msg("proxy protocol enabled");
  }

  if (tls) {
    auto http1 = HTTP1Only(tls);
    if (!http1) {
      logger_.Error().Err(http1.error()).Msg("server error");
      co_return http1.error();
    }
    // The platform server runs each handshake on the connection's own task, within the header
    // limit, and reports failures to the error log.
    listener = platform::tls::NewListener(std::move(listener), std::move(*http1));
  }

  brinmor::Status st = co_await server_->Serve(ctx, std::move(listener));
  // A normal stop also ends with an error value, such as ErrServerClosed; it is logged as a stop
  // and still returned.
  if (!st && !StoppedCleanly(st.error())) {
    logger_.Error().Err(st.error()).Msg("server error");
  } else {
    logger_.Info().Msg("server stopped");
  }
  co_return st;
}

asio::awaitable<brinmor::Status> Server::ServeTLS(Context ctx, pnet::ListenerPtr listener) {
  // Whether TLS is used depends on config_.TLSConfig alone, as in Serve.
  co_return co_await Serve(std::move(ctx), std::move(listener));
}

asio::awaitable<brinmor::Status> Server::ListenAndServe(Context ctx) {
  co_return co_await ListenAndServeTLS(std::move(ctx), config_.TLSConfig);
}

asio::awaitable<brinmor::Status> Server::ListenAndServeTLS(Context ctx,
                                                           std::shared_ptr<const platform::tls::ServerContext> tls) {
  // Serve takes the TLS settings from config_, so they are stored before it runs. A null tls means
  // plain HTTP.
  config_.TLSConfig = std::move(tls);
  auto ex = co_await asio::this_coro::executor;
  auto listener = pnet::Listen(ex, "tcp", config_.ListenAddress);
  if (!listener) {
    logger_.Error().Err(listener.error()).Str("address", config_.ListenAddress).Msg("failed to listen on address");
    co_return listener.error();
  }
  co_return co_await Serve(std::move(ctx), std::move(*listener));
}

asio::awaitable<brinmor::Status> Server::Shutdown(Context ctx) {
  // Makes sure server_ exists, so a shutdown before the first Serve has an object to act on.
  Initialise();
  co_return co_await server_->Shutdown(std::move(ctx));
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  Initialise();
  server_->RegisterOnShutdown(std::move(fn));
}

}  // namespace brinmor::common::httpserver
