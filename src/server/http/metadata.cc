/*
 * Serves the build information as a JSON document that is built once, when the handler is made,
 * and then shared unchanged by all requests.
 */
#include "server/http/metadata.h"

#include <nlohmann/json.hpp>

#include <functional>

#include "common/httpserver/response.h"
#include "platform/base/check.h"
#include "platform/http/serve_mux.h"

namespace brinmor::server::http {

namespace asio = boost::asio;
namespace json = common::httpserver;
namespace phttp = platform::http;

namespace {

asio::awaitable<void> ServeMetadata(std::shared_ptr<const nlohmann::ordered_json> body, phttp::ResponseWriter& w,
                                    phttp::Request& r) {
  json::Response resp = json::NewResponseFromRequest(w, r);
  co_await resp.Data(200, *body);
}

}  // namespace

phttp::ServeFunc MetadataResource::Get() const {
  auto body = std::make_shared<const nlohmann::ordered_json>(
      nlohmann::ordered_json{{"version", info_.Version}, {"commit", info_.Commit}, {"date", info_.Date}});
  // The bound function owns a share of the document, so it stays usable after the resource is
  // gone.
  return std::bind_front(&ServeMetadata, std::move(body));
}

phttp::HandlerPtr MetadataResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  phttp::HandlerPtr get = phttp::MakeHandler(Get());
  // The plain slash also takes the paths below it, while {$} stands for the root alone; both lead
  // to the same handler.
  Status root = mux->Handle("GET /", get);
  Status exact = mux->Handle("GET /{$}", get);
  BRINMOR_CHECK(root.has_value() && exact.has_value(), "metadata routes");
  return mux;
}

}  // namespace brinmor::server::http
