#pragma once

// The web surface a server type may give each tunnel it serves: an API and a user interface
// that the management console mounts for the tunnel (below "/extensions/<tunnel id>/").

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "agent/types/management_resource.h"
#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/http/serve_mux.h"

namespace brinmor::agent::types {

// Mounts the resource's handler for every method below prefix + "/", with the prefix taken off
// the request path (decoded and raw), so that it sees "/" and "/rest"; queries are kept. A GET
// or HEAD of the bare prefix is answered 301 with the relative Location "<prefix without its
// slash>/", which also lands right when the router itself is mounted below a further prefix.
// The prefix begins with "/" and has no trailing slash, blank or brace; another is refused, as is
// one already mounted on the router.
Status MountPrefixed(platform::http::ServeMux& router, std::string_view prefix,
                     const std::shared_ptr<common::httpserver::Resource>& resource);

// An API resource at "/api" and a UI resource at "/ui", either of which may be absent; every
// other path answers 404.
class ExtensionResource : public BaseManagementResource,
                          public common::httpserver::Resource,
                          public common::httpserver::StatusResource {
 public:
  ExtensionResource(std::shared_ptr<common::httpserver::Resource> api, std::shared_ptr<common::httpserver::Resource> ui)
      : APIResource(std::move(api)), UIResource(std::move(ui)) {}

  // Appends middlewares; the first ever added is the outermost.
  void Use(std::vector<common::httpserver::Middleware> middlewares);

  // A new router with the UI and the API mounted, wrapped in the middlewares.
  platform::http::HandlerPtr Handler() override;

  // {"Status":"OK"}.
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;

  std::shared_ptr<common::httpserver::Resource> APIResource;  // mounted at "/api"; null: none
  std::shared_ptr<common::httpserver::Resource> UIResource;   // mounted at "/ui"; null: none

 private:
  std::vector<common::httpserver::Middleware> middlewares_;
};

std::shared_ptr<ExtensionResource> NewExtensionResource(std::shared_ptr<common::httpserver::Resource> api,
                                                        std::shared_ptr<common::httpserver::Resource> ui);

}  // namespace brinmor::agent::types
