/*
 * Sends visitors from the bare root to the first-run setup or to the console, and serves the
 * console's files behind an optional gate. Index leaves its choice to each request, while Handler
 * fixes the gate at the moment it is called. The built-in files are one shared set.
 */
#include "agent/management/root.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/check.h"
#include "platform/http/request.h"
#include "platform/http/serve_mux.h"

namespace brinmor::agent::management {

namespace {

namespace phttp = platform::http;

using EmbeddedFile = phttp::EmbeddedAsset;
#include "agent/management/console.inc"

// Reads the resource's fields per request: the assembly completes them after the server has
// taken the resource.
asio::awaitable<void> ServeIndex(const Resource* root, phttp::ResponseWriter& w, phttp::Request& r) {
  // An empty predicate means setup counts as done; calling an empty std::function would throw.
  if (root->SetupIncomplete && root->SetupIncomplete()) {
    co_await phttp::Redirect(w, r, "/setup", 302);
    co_return;
  }
  std::string prefix = root->PathPrefix.empty() ? std::string("/ui") : root->PathPrefix;
  if (!prefix.ends_with('/')) prefix += '/';
  co_await phttp::Redirect(w, r, prefix, 308);
}

}  // namespace

Resource::Resource(std::string path_prefix) : Resource(std::move(path_prefix), ConsoleFiles()) {}

Resource::Resource(std::string path_prefix, std::shared_ptr<const phttp::EmbeddedFileSet> files)
    : PathPrefix(std::move(path_prefix)), files_(std::move(files)) {}

// Binds the bare pointer, so the resource has to outlive the handler; a copy of the fields would
// miss later changes.
phttp::ServeFunc Resource::Index() { return std::bind_front(&ServeIndex, this); }

phttp::HandlerPtr Resource::ReactUI() { return phttp::EmbeddedFileServer(files_); }

phttp::HandlerPtr Resource::Handler() {
  phttp::HandlerPtr ui = ReactUI();
  if (AuthHandler) ui = AuthHandler(std::move(ui));
  auto router = std::make_shared<phttp::ServeMux>();
  // With these two methods alone registered, the mux answers others with 405.
  BRINMOR_CHECK(router->Handle("GET /{path...}", ui).has_value());
  BRINMOR_CHECK(router->Handle("HEAD /{path...}", ui).has_value());
  return router;
}

asio::awaitable<Result<nlohmann::ordered_json>> Resource::Status(Context) {
  co_return nlohmann::ordered_json{{"Status", "OK"}};
}

std::shared_ptr<Resource> NewRootResource(std::string path_prefix) {
  return std::make_shared<Resource>(std::move(path_prefix));
}

std::shared_ptr<const phttp::EmbeddedFileSet> ConsoleFiles() {
  // Built at the first call and shared from then on; concurrent first calls wait for the one
  // initialisation.
  static const auto files = std::make_shared<const phttp::EmbeddedFileSet>(
      kConsole, std::chrono::system_clock::time_point(std::chrono::seconds(kConsoleBuildTime)));
  return files;
}

}  // namespace brinmor::agent::management
