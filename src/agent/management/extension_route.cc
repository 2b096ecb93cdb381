#include "agent/management/extension_route.h"

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/management/api.h"
#include "platform/base/check.h"
#include "platform/http/serve_mux.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::agent::management {

namespace phttp = platform::http;
namespace log = platform::log;

namespace {

// The length of the start of raw (an escaped path) that decodes to the first decoded_size bytes
// of its decoded form: each "%XX" stands for one byte. None when raw is shorter.
std::optional<size_t> EscapedPrefixLength(std::string_view raw, size_t decoded_size) {
  size_t at = 0;
  for (size_t decoded = 0; decoded < decoded_size; ++decoded) {
    if (at >= raw.size()) return std::nullopt;
    bool escape = raw[at] == '%' && at + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[at + 1])) &&
                  std::isxdigit(static_cast<unsigned char>(raw[at + 2]));
    at += escape ? 3 : 1;
  }
  return at;
}

asio::awaitable<void> ServeExtensionRequest(std::shared_ptr<const tunnels::SearchService> search,
                                            phttp::ResponseWriter& w, phttp::Request& r) {
  const std::string id = r.PathValue("tunnelID");
  AddLogField(r, "tunnel_id", id);
  log::Logger logger = log::FromContext(r.Context());
  logger.Debug().Str("url", r.URL.String()).Msg("extension resource called");

  tunnels::ExtensionPtr extension = search->TunnelExtension(id);
  if (!extension) {
    co_await phttp::NotFound(w, r);
    co_return;
  }

  const std::string& path = r.URL.Path;
  const std::string marker = "/" + id;
  // The last occurrence: the console may itself sit below a path that repeats the identifier.
  size_t at = path.rfind(marker);
  if (at == std::string::npos) {
    logger.Debug()
        .Str("url_path", path)
        .Str("path_marker", marker)
        .Msg("Extension request path does not match expected format. returning 404");
    co_await phttp::NotFound(w, r);
    co_return;
  }
  const std::string prefix = path.substr(0, at + marker.size());
  logger.Debug().Str("url_path", path).Str("prefix", prefix).Msg("Handling extension request");

  if (!path.ends_with('/') && path == prefix) {
    // Relative, so that the client keeps whatever mount points lie above this router.
    w.Header().Set("Location", id + "/");
    w.WriteHeader(301);
    co_return;
  }

  phttp::Request inner = r;
  inner.URL.Path = path.substr(prefix.size());
  if (!r.URL.RawPath.empty()) {
    std::optional<size_t> escaped = EscapedPrefixLength(r.URL.RawPath, prefix.size());
    // A raw form that does not cover the prefix is no encoding of the path: the stripped path's
    // own escaping stands for it.
    inner.URL.RawPath = escaped ? r.URL.RawPath.substr(*escaped) : std::string();
  }
  phttp::HandlerPtr handler = extension->Handler();
  co_await handler->ServeHTTP(w, inner);
}

nlohmann::ordered_json ExtensionRouteStatus() {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["Status"] = "OK";
  return status;
}

}  // namespace

ExtensionResource::ExtensionResource(std::shared_ptr<const tunnels::SearchService> search) : search_(std::move(search)) {
  BRINMOR_CHECK(search_ != nullptr, "the extension resource needs the tunnel search service");
}

phttp::HandlerPtr ExtensionResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  phttp::HandlerPtr extension = TunnelExtension();
  for (const char* pattern : {"/{tunnelID}/", "/{tunnelID}"}) {
    brinmor::Status added = mux->Handle(pattern, extension);
    BRINMOR_CHECK(added.has_value(), "the extension resource's own routes");
  }
  return mux;
}

asio::awaitable<Result<nlohmann::ordered_json>> ExtensionResource::Status(Context) {
  co_return ExtensionRouteStatus();
}

phttp::HandlerPtr ExtensionResource::TunnelExtension() const {
  return phttp::MakeHandler(std::bind_front(&ServeExtensionRequest, search_));
}

std::shared_ptr<ExtensionResource> NewExtensionResource(std::shared_ptr<const tunnels::SearchService> search) {
  return std::make_shared<ExtensionResource>(std::move(search));
}

}  // namespace brinmor::agent::management
