/*
 * Shares a folder over HTTP below a URL prefix. NewTunnelServer puts the tunnel's metadata into
 * the record, announces it and calls NewServer, which opens the folder, settles the prefix, writes
 * the public URLs back into the config and registers one handler chain at one route. A request
 * passes the optional middleware and the optional download counter, then loses its prefix and
 * reaches the file server. Server joins the HTTP server with an authentication step that Serve
 * runs at its first call.
 */
#include "servers/file/server.h"

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "agent/types/typed_server_type.h"
#include "common/httpserver/request_id.h"
#include "common/util/path.h"
#include "platform/base/format.h"
#include "platform/http/file_root.h"
#include "platform/http/file_server.h"
#include "platform/http/serve_mux.h"
#include "platform/http/url.h"
#include "platform/record/json.h"
#include "tunnel/model/retry.h"

namespace brinmor::servers::file {

namespace {

namespace phttp = platform::http;
using platform::log::Logger;

// Passes everything to the real writer and keeps the status: the one given to WriteHeader, or
// 200 once a body is written (and for an answer of nothing at all).
class StatusCapture final : public phttp::ResponseWriter {
 public:
  explicit StatusCapture(phttp::ResponseWriter& w) : w_(w) {}
  phttp::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // 0 means that no status has been given yet; the first one is kept.
    if (code_ == 0) code_ = status;
    w_.WriteHeader(status);
  }
  asio::awaitable<Status> Write(platform::net::Bytes data) override {
    if (code_ == 0) code_ = 200;
    return w_.Write(data);
  }
  asio::awaitable<Status> Flush() override { return w_.Flush(); }
  asio::awaitable<Result<platform::net::ConnPtr>> Hijack() override { return w_.Hijack(); }
  int Code() const { return code_ == 0 ? 200 : code_; }

 private:
  phttp::ResponseWriter& w_;
  int code_ = 0;
};

// One counter is shared by the requests of a handler, which can overlap, hence the atomic.
struct DownloadCounter {
  DownloadCounter(int64_t max, std::shared_ptr<Event> signal) : Remaining(max), Exhausted(std::move(signal)) {}
  std::atomic<int64_t> Remaining;
  // Setting an Event twice does nothing: the signal is given once.
  std::shared_ptr<Event> Exhausted;
};

// A GET takes a slot before it is served and gives it back when the answer is not 2xx, so a 404
// does not use up a download. Other methods, HEAD among them, pass uncounted.
asio::awaitable<void> ServeCounted(std::shared_ptr<DownloadCounter> counter, phttp::HandlerPtr next,
                                   phttp::ResponseWriter& w, phttp::Request& r) {
  if (r.Method != "GET") {
    co_await next->ServeHTTP(w, r);
    co_return;
  }
  // fetch_sub returns the value before the subtraction, and taking the slot in one atomic step
  // keeps two requests from getting the same one. With a limit of 2 the first successful GET sees
  // left = 1, the second 0, which makes it the last, and a third -1, which is answered 410.
  const int64_t left = counter->Remaining.fetch_sub(1) - 1;
  if (left < 0) {
    counter->Exhausted->Set();
    w.Header().Set("Connection", "close");
    co_await phttp::WriteError(w, "download limit reached", 410);
    co_return;
  }
  const bool last = left == 0;
  // Set before the handler runs, because a header added after the head has been written would not
  // reach the client.
  if (last) w.Header().Set("Connection", "close");
  StatusCapture capture(w);
  co_await next->ServeHTTP(capture, r);
  const int code = capture.Code();
  if (code >= 200 && code < 300) {
    if (last) counter->Exhausted->Set();
  } else {
    counter->Remaining.fetch_add(1);
  }
}

// The files' route: the prefix with each segment escaped, so that a blank, a brace or a percent
// sign of a configured prefix is matched as itself instead of read as route syntax (a blank
// would be taken for a method, braces for a wildcard); the router unescapes it again.
std::string FileRoute(std::string_view prefix) { return phttp::PatternPath(prefix) + "{path...}"; }

// Request paths are cleaned before they are routed, so no request would reach such a prefix.
Status CheckPrefixIsClean(const std::string& prefix) {
  // "/a/../b/" cleans to "/b", and "/b/" is not what was configured, so it is refused. "/" needs
  // its own test because the added slash would turn it into "//".
  if (prefix != "/" && phttp::CleanPath(prefix) + "/" != prefix)
    return Errorf("invalid prefix %q: no clean request path begins with it", prefix);
  return Ok();
}

Result<std::shared_ptr<phttp::FileRoot>> ResolveRootDirectory(const std::string& path) {
  // "." is the working folder of the process; an empty path does not go through ExpandPath.
  if (path.empty()) return phttp::FileRoot::Open(".");
  Result<std::string> expanded = common::util::ExpandPath(path);
  if (!expanded) return Errorf("failed to expand root directory path %q: %w", path, expanded.error());
  return phttp::FileRoot::Open(*expanded);
}

}  // namespace

// Built at the first call and shared afterwards. MaxDownloads, Exhausted and Middleware, which
// NewServer reads as well, have no field here.
const platform::record::Record<Config>& Config::Fields() {
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(LocalListenAddress), "local-listen-address").Json("local_listen_addr")
          .Doc("the listen address of the HTTP server; serving a tunnel's listener opens no other")
          .Field(BRINMOR_FIELD(EnablePrometheusMetrics), "enable-prometheus-metrics").Doc("adds the /metrics route")
          .Field(BRINMOR_FIELD(Debug), "debug").Doc("adds the /debug profiling routes")
          .Field(BRINMOR_FIELD(RootDirectory), "root-directory")
          .Doc("the folder to share; empty: the agent's working folder")
          .Field(BRINMOR_FIELD(Prefix), "prefix").Doc("the fixed URL path prefix, used with disable-dynamic-prefix")
          .Field(BRINMOR_FIELD(DisableDynamicPrefix), "disable-dynamic-prefix")
          .Doc("false: a random prefix for every server built; true: prefix is used")
          .Field(BRINMOR_FIELD(Metadata), "metadata").Doc("replaced by the tunnel's own metadata")
          .Field(BRINMOR_FIELD(AuthConfig), "authentication").Doc("how requests are authenticated; empty: none");
  return fields;
}

Config NewConfig() { return Config{}; }

Server::Server(std::shared_ptr<common::httpserver::Server> http, auth::http::ServerOption auth, std::string prefix)
    : http_(std::move(http)), auth_(std::move(auth)), prefix_(std::move(prefix)) {}

asio::awaitable<Status> Server::Serve(Context ctx, platform::net::ListenerPtr listener) {
  if (!auth_applied_) {
    auth_applied_ = true;
    Status applied = co_await auth_(ctx, http_);
    if (!applied) {
      // On this path http_ is not given the listener, so it has to be closed here.
      listener->Close();
      co_return tunnel::model::NewPermanentError(Errorf("failed to create tunnel server: %w", applied.error()));
    }
  }
  Status served = co_await http_->Serve(ctx, listener);
  co_return served;
}

// config is changed as well as read: its ExternalURLs are replaced, with an empty list when there
// are no endpoint domains, and stay replaced if a later step fails.
Result<std::shared_ptr<Server>> NewServer(Config& config, Logger logger) {
  common::httpserver::Config http_config;
  http_config.ListenAddress = config.LocalListenAddress;
  http_config.EnablePrometheusMetrics = config.EnablePrometheusMetrics;
  http_config.EnableDebug = config.Debug;
  common::httpserver::Options options;
  options.Logger = logger;
  BRINMOR_TRY_ASSIGN(std::shared_ptr<phttp::FileRoot> root, ResolveRootDirectory(config.RootDirectory));

  // Resolved once and used for the route, the URLs and the strip below. With a dynamic prefix a
  // second call would give another UUID, and the three would no longer agree.
  const std::string prefix = internal::ResolvePathPrefix(config);
  const std::string route = FileRoute(prefix);
  BRINMOR_TRY(CheckPrefixIsClean(prefix));
  logger.Info().Str("prefix", prefix).Msg("pathPrefix");
  std::vector<std::string> urls;
  for (const std::string& domain : config.Metadata.EndpointDomains) {
    phttp::URL url;
    url.Scheme = "https";
    url.Host = domain;
    url.Path = prefix;
    std::string redacted = url.Redacted();
    logger.Info().Str("url", url.String()).Str("redacted", redacted).Msg("externalURL");
    urls.push_back(std::move(redacted));
  }
  config.Metadata.ExternalURLs = std::move(urls);

  // The handler sees the path below the prefix, as "/" and what follows.
  std::string strip = prefix;
  // With "/docs/" the strip is "/docs", so /docs/a.txt reaches the file server as /a.txt; with the
  // slash left on, the path would lose its leading one. For "/" the strip is empty.
  if (strip.ends_with('/')) strip.pop_back();
  phttp::HandlerPtr handler = phttp::StripPrefix(strip, phttp::FileServer(root));
  // The counter lies inside the middleware, so a request that the middleware answers by itself
  // takes no slot.
  handler = NewCountingHandler(std::move(handler), config.MaxDownloads, config.Exhausted);
  if (config.Middleware) handler = config.Middleware(std::move(handler));

  auto http = common::httpserver::NewServer(std::move(http_config), std::move(options));
  Status added = http->TryAddHandler(route, std::move(handler));
  if (!added) return Errorf("invalid prefix %q: %w", prefix, added.error());
  auto auth = auth::http::WithServerAuth(config.AuthConfig);
  return std::make_shared<Server>(std::move(http), std::move(auth), prefix);
}

// The handler comes back unwrapped when the limit is zero or negative or when there is no event to
// signal. The count belongs to the handler returned, so each server built starts with the full
// limit.
platform::http::HandlerPtr NewCountingHandler(platform::http::HandlerPtr handler, int64_t max_downloads,
                                              std::shared_ptr<Event> exhausted) {
  if (max_downloads <= 0 || !exhausted) return handler;
  auto counter = std::make_shared<DownloadCounter>(max_downloads, std::move(exhausted));
  return phttp::MakeHandler(std::bind_front(&ServeCounted, std::move(counter), std::move(handler)));
}

agent::types::ServerTypePtr NewServerType(std::string name) {
  return agent::types::NewServerType<Config>(std::move(name), internal::NewTunnelServer);
}

namespace internal {

Result<agent::types::ServerPtr> NewTunnelServer(Context ctx, agent::types::ReverseConfig& config, std::shared_ptr<Config> record) {
  Logger logger = platform::log::FromContext(ctx);
  // Has to come before the two calls below: the announcement prints this metadata, and NewServer
  // reads the endpoint domains from it.
  record->Metadata = config.Metadata();
  agent::types::AnnounceTraffic(config, logger, platform::record::ToJson(*record), "https");
  BRINMOR_TRY_ASSIGN(std::shared_ptr<Server> server, NewServer(*record, logger));
  return agent::types::ServerPtr(std::move(server));
}

std::string ResolveStaticPathPrefix(std::string_view prefix) {
  if (prefix.empty()) return "/";
  // Without this return "/" would be trimmed to nothing and come out as "//".
  if (prefix.find_first_not_of('/') == std::string_view::npos) return std::string(prefix);
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  // "docs", "/docs" and "//docs//" all become "/docs/"; slashes inside stay, so "a/b" gives
  // "/a/b/".
  return Sprintf("/%s/", std::string(prefix));
}

// Unless the dynamic prefix is disabled, config.Prefix is ignored and each call yields a new UUID.
std::string ResolvePathPrefix(const Config& config) {
  if (config.DisableDynamicPrefix) return ResolveStaticPathPrefix(config.Prefix);
  return ResolveStaticPathPrefix(Sprintf("/%s/", common::httpserver::NewUUID()));
}

}  // namespace internal

}  // namespace brinmor::servers::file
