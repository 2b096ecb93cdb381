/*
 * Builds example HTTP servers that answer every path with one function, and supplies the helpers
 * their pages use. A server type made here runs its constructor once per tunnel: it takes the
 * logger from the context, announces the settings, then wraps the index function in a resource
 * mounted at "/" of a new server. The page helpers are independent of that path: a handler makes a
 * nonce, passes it to the header helper, and writes its body afterwards. Times are formatted by
 * hand so that the fraction has no trailing zeros.
 */
#include "servers/basic/basic.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "agent/types/http_server.h"
#include "agent/types/typed_server_type.h"
#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/http/serve_mux.h"
#include "platform/record/json.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::basic {

const platform::record::Record<Config>& Config::Fields() {
  // Built once, on the first call, and kept for the life of the program, so callers may hold the
  // returned reference.
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(LocalListenAddress), "local-listen-address")
      .Doc("the HTTP server's own listen address; serving the tunnel opens no further listener")
      .Field(BRINMOR_FIELD(EnablePrometheusMetrics), "enable-prometheus-metrics").Doc("adds /metrics")
      .Field(BRINMOR_FIELD(Debug), "debug").Doc("adds the /debug profiling routes");
  return fields;
}

asio::awaitable<Result<nlohmann::ordered_json>> StatusOKResource::Status(brinmor::Context) {
  co_return nlohmann::ordered_json{{"Status", "OK"}};
}

std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, platform::log::Logger logger,
                                             std::shared_ptr<common::httpserver::Resource> root) {
  common::httpserver::Config c;
  c.ListenAddress = config.LocalListenAddress;
  c.EnablePrometheusMetrics = config.EnablePrometheusMetrics;
  c.EnableDebug = config.Debug;
  common::httpserver::Options o;
  o.Logger = std::move(logger);
  auto server = common::httpserver::NewServer(std::move(c), std::move(o));
  server->AddResource("/", std::move(root));
  return server;
}

void AnnounceHTTPS(agent::types::ReverseConfig& config, const platform::log::Logger& logger,
                   const nlohmann::ordered_json& settings) {
  agent::types::AnnounceTraffic(config, logger, settings, "https");
}

platform::http::HandlerPtr EveryPath(platform::http::ServeFunc index) {
  // The pattern names no method, and its trailing wildcard takes the whole rest of the path, so
  // one registration is enough for every request.
  auto mux = std::make_shared<platform::http::ServeMux>();
  (void)mux->HandleFunc("/{path...}", std::move(index));
  return mux;
}

namespace {

// Keeps its own copy of the index function and hands a further copy to each multiplexer, so
// Handler can be called more than once.
class EveryPathResource final : public StatusOKResource {
 public:
  explicit EveryPathResource(platform::http::ServeFunc index) : index_(std::move(index)) {}
  platform::http::HandlerPtr Handler() override { return EveryPath(index_); }

 private:
  platform::http::ServeFunc index_;
};

}  // namespace

agent::types::ServerTypePtr NewEveryPathServerType(std::string name, platform::http::ServeFunc index) {
  // The outer function only stores `index` in the constructor lambda. The lambda is not mutable,
  // so it copies `index` into each resource instead of moving it, and the same server type can
  // build another tunnel later.
  return agent::types::NewServerType<Config>(
      std::move(name), [index = std::move(index)](brinmor::Context ctx, agent::types::ReverseConfig& config,
                                                  std::shared_ptr<Config> record) -> Result<agent::types::ServerPtr> {
        platform::log::Logger logger = platform::log::FromContext(ctx);
        AnnounceHTTPS(config, logger, platform::record::ToJson(*record));
        return agent::types::ServeHTTP(NewServer(*record, logger, std::make_shared<EveryPathResource>(index)));
      });
}

platform::tmpl::Template ParseEmbeddedPage(std::string_view name, std::string_view text) {
  auto parsed = platform::tmpl::Template::ParseHTML(std::string(name), text);
  // The check must come before the dereference below, since a failed Result holds no template to
  // move out.
  BRINMOR_CHECK(parsed.has_value(), "an embedded page does not parse");
  return std::move(*parsed);
}

std::string PageNonce(const platform::log::Logger& logger) {
  unsigned char bytes[6] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    logger.Error().Msg("error reading random number");
    std::fill(std::begin(bytes), std::end(bytes), 0);
  }
  // Base64 turns each 3 bytes into 4 characters, so 6 bytes give 8 with no padding.
  // EVP_EncodeBlock also writes a terminating NUL, hence 9; its return value, 8, leaves the NUL
  // out of the string. A change to the size of `bytes` must change this one too.
  unsigned char encoded[9];
  const int n = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

void SetPageHeaders(platform::http::ResponseWriter& w, const std::string& nonce) {
  platform::http::Header& h = w.Header();
  // The nonce has to be the one the page puts on its inline style elements, or browsers drop those
  // styles. It covers styles alone: scripts must come from the page's own origin as files, because
  // script-src allows no inline code.
  h.Set("Content-Type", "text/html");
  h.Set("Content-Security-Policy", "default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self' 'nonce-" +
                                       nonce + "'; object-src 'none'");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("Strict-Transport-Security", "max-age=63072000; includeSubdomains; preload");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-XSS-Protection", "1; mode=block");
}

asio::awaitable<void> InternalServerError(platform::http::ResponseWriter& w) {
  // Set replaces the HTML type a page may already have chosen. Both headers go in before
  // WriteHeader, which fixes the status and headers of the answer.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  (void)co_await w.WriteString("Internal Server Error\n");
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool utc) {
  // Floor rather than truncation keeps the remainder between 0 and 999999999 even before 1970:
  // half a second before the epoch gives second -1 and 500000000 ns, not a negative fraction.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = head;
  if (nanos != 0) {
    // The padding to nine digits keeps the place value: 5000000 ns becomes "005000000", and the
    // loop below trims it to "005", giving ".005". A nonzero value always leaves at least one
    // digit.
    std::string frac = Sprintf("%09d", static_cast<long long>(nanos));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Written out as a literal because %Z after gmtime_r may print GMT instead.
  if (utc) return out + " +0000 UTC";
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

}  // namespace brinmor::servers::basic
