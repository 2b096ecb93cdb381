#pragma once

// "/extensions/<tunnel id>/...": a tunnel's server-type extension (its own pages and API) reached
// through the console. The server mounts this resource with "/extensions" taken off; it finds the
// tunnel's extension at each request and hands it the request with the leading "/<tunnel id>"
// taken off, so the extension sees "/" and "/ui/element.js".

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "agent/tunnels/search.h"
#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

class ExtensionResource final : public common::httpserver::Resource, public common::httpserver::StatusResource {
 public:
  // BRINMOR_CHECKs the search service.
  explicit ExtensionResource(std::shared_ptr<const tunnels::SearchService> search);

  // A router with "/{tunnelID}" and "/{tunnelID}/" and below, every method, both to
  // TunnelExtension().
  platform::http::HandlerPtr Handler() override;
  // {"Status":"OK"}.
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;

  // The tunnel named by the path's first segment: 404 (plain text) without such a tunnel or
  // without an extension; 301 to "<id>/" for the bare id; else the extension's own answer.
  platform::http::HandlerPtr TunnelExtension() const;

 private:
  std::shared_ptr<const tunnels::SearchService> search_;
};

std::shared_ptr<ExtensionResource> NewExtensionResource(std::shared_ptr<const tunnels::SearchService> search);

}  // namespace brinmor::agent::management
