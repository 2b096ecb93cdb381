#pragma once

// What the plain example server types share: their settings, a resource whose status is OK, and
// the framework's server built from both.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "common/httpserver/resource.h"
#include "common/httpserver/server.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "platform/template/template.h"

namespace brinmor::servers::basic {

namespace asio = boost::asio;

// The `config` block of a plain example tunnel.
struct Config {
  std::string LocalListenAddress = {};   // the HTTP server's own; serving the tunnel opens no other
  bool EnablePrometheusMetrics = false;  // adds /metrics
  bool Debug = false;                    // adds the /debug profiling routes

  static const platform::record::Record<Config>& Fields();
};

// A resource that answers the framework's status question with {"Status":"OK"}.
class StatusOKResource : public common::httpserver::Resource, public common::httpserver::StatusResource {
 public:
  asio::awaitable<Result<nlohmann::ordered_json>> Status(brinmor::Context ctx) override;
};

// The framework's server with the logger (and its access log), the listen address, /metrics and
// /debug as the settings say, and the resource at "/".
std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, platform::log::Logger logger,
                                             std::shared_ptr<common::httpserver::Resource> root);

// What every example constructor does first: logs the settings at trace level as
// "tunnelServerConfig" and marks the tunnel as carrying HTTPS.
void AnnounceHTTPS(agent::types::ReverseConfig& config, const platform::log::Logger& logger,
                   const nlohmann::ordered_json& settings);

// A multiplexer in which every path and method leads to `index`.
platform::http::HandlerPtr EveryPath(platform::http::ServeFunc index);

// The server type of an example that answers every path and method with `index`: the tunnel's
// constructor announces the settings as HTTPS and serves NewServer with a StatusOKResource whose
// handler is EveryPath(index).
agent::types::ServerTypePtr NewEveryPathServerType(std::string name, platform::http::ServeFunc index);

// A file the build embeds (generated tables of these are included where they are used).
struct EmbeddedFile {
  std::string_view Name;   // the name given to the build, e.g. "index.html.tmpl"
  std::string_view Bytes;  // the whole content, in the program's read-only data
};
// An embedded page parsed as HTML: it comes with the build, so a page that does not parse ends
// the program. Callers parse it once and keep it.
platform::tmpl::Template ParseEmbeddedPage(std::string_view name, std::string_view text);

// What the example pages share: a nonce of 6 random bytes in standard base64 (zero bytes, and
// "error reading random number" logged, when the random source fails), the page's security
// headers around that nonce, and the plain 500 answer.
std::string PageNonce(const platform::log::Logger& logger);
void SetPageHeaders(platform::http::ResponseWriter& w, const std::string& nonce);
asio::awaitable<void> InternalServerError(platform::http::ResponseWriter& w);

// "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction digits without trailing zeros; no point for
// a whole second), in UTC or in the local zone with its offset and abbreviation.
std::string FormatTime(std::chrono::system_clock::time_point t, bool utc);

}  // namespace brinmor::servers::basic
