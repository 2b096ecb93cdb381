/*
 * Answers "/" with one line of text giving the time, the requested host and the build's platform.
 * The server type hands each tunnel's configuration to newTunnelServer, which declares the traffic
 * as https and then builds the HTTP server. That server has a Resource at its root, whose handler
 * ends in ServeIndex.
 */
#include "examples/servers/dummy/server.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"
#include "sdk/agent/tunnel/http_server.h"
#include "sdk/agent/tunnel/typed_server_type.h"

namespace brinmor::examples::servers::dummy {

namespace phttp = platform::http;
namespace tunnel = sdk::agent::tunnel;

namespace {

asio::awaitable<void> ServeIndex(phttp::ResponseWriter& w, phttp::Request& r) {
  // The page belongs to "/" alone: a request for "/x" gets the 404 text.
  if (r.URL.Path != "/") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)co_await w.WriteString("404 page not found\n");
    co_return;
  }
  std::string text = Sprintf("%s - dummy running on %s/%s-%s\n", internal::FormatUTC(std::chrono::system_clock::now()),
                             r.Host, internal::BuildOS(), internal::BuildArch());
  w.Header().Set("Content-Type", "text/plain");
  // The length has to be taken before the text is moved into WriteString below.
  w.Header().Set("Content-Length", std::to_string(text.size()));
  // The text repeats the request's host, so browsers are told to keep to text/plain and not guess
  // a type from the content.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  Status written = co_await w.WriteString(std::move(text));
  // The 200 status has already been given to the writer, so a failed write can only be logged,
  // with the request's own logger.
  if (!written.has_value()) {
    platform::log::FromContext(r.Context()).Error().Err(written.error()).Msg("failed to write response");
  }
}

}  // namespace

phttp::ServeFunc Resource::Index() const { return &ServeIndex; }

phttp::HandlerPtr Resource::Handler() { return basic::EveryPath(Index()); }

std::shared_ptr<net::http::Server> NewServer(const Config& config, platform::log::Logger logger) {
  return basic::NewServer(config, std::move(logger), std::make_shared<Resource>());
}

tunnel::ServerTypePtr NewServerType(std::string name) {
  return tunnel::NewServerType<Config>(std::move(name), internal::newTunnelServer);
}

namespace internal {

Result<tunnel::ServerPtr> newTunnelServer(brinmor::Context ctx, tunnel::ReverseConfig& config, std::shared_ptr<Config> record) {
  // The context's logger serves both the announcement and the HTTP server.
  platform::log::Logger logger = platform::log::FromContext(ctx);
  basic::AnnounceHTTPS(config, logger, platform::record::ToJson(*record));
  return tunnel::ServeHTTP(NewServer(*record, logger));
}

std::string FormatUTC(std::chrono::system_clock::time_point t) { return basic::FormatTime(t, true); }

// Settled by the compiler's target macros, so it names the platform built for: on 64-bit x86 Linux
// the page reads "linux-amd64".
std::string BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace internal

}  // namespace brinmor::examples::servers::dummy
