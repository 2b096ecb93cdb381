#include "agent/types/extension_resource.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/check.h"
#include "platform/http/url.h"

namespace brinmor::agent::types {

namespace phttp = platform::http;

namespace {

struct Prefixed {
  std::string Prefix;
  std::string EscapedPrefix;
  phttp::HandlerPtr Handler;
};

std::string DefaultEscaping(std::string_view path) {
  phttp::URL u;
  u.Path = std::string(path);
  return u.EscapedPath();
}

// Serves the request with the prefix taken off its path. The router sends only paths below
// the prefix here; one whose raw form does not begin with it (an escaped character inside the
// prefix) is not the prefix's.
asio::awaitable<void> ServeStripped(std::shared_ptr<const Prefixed> m, phttp::ResponseWriter& w, phttp::Request& r) {
  std::string_view path = r.URL.Path;
  std::string_view raw = r.URL.RawPath;
  bool raw_ok = raw.empty() || raw.starts_with(m->EscapedPrefix);
  if (!path.starts_with(m->Prefix) || !raw_ok) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  phttp::Request inner = r;
  inner.URL.Path = std::string(path.substr(m->Prefix.size()));
  inner.URL.RawPath = raw.empty() ? std::string() : std::string(raw.substr(m->EscapedPrefix.size()));
  co_await m->Handler->ServeHTTP(w, inner);
}

nlohmann::ordered_json StatusOK() {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["Status"] = "OK";
  return status;
}

asio::awaitable<void> ServeMovedTo(std::string location, phttp::ResponseWriter& w, phttp::Request&) {
  // Set here rather than through Redirect, which would resolve the reference to an absolute path
  // and so lose the mount points above this router.
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  co_return;
}

}  // namespace

Status MountPrefixed(phttp::ServeMux& router, std::string_view prefix,
                     const std::shared_ptr<common::httpserver::Resource>& resource) {
  // A prefix may come from configuration (a route's name): refused, never taken as pattern syntax.
  bool valid = prefix.size() > 1 && prefix.front() == '/' && prefix.back() != '/' &&
               prefix.find_first_of(" \t{}") == std::string_view::npos;
  if (!valid) return Errorf("invalid mount prefix %q: it begins with a slash, does not end with one and holds no blank or brace", prefix);
  auto mounted = std::make_shared<Prefixed>();
  mounted->Prefix = std::string(prefix);
  mounted->EscapedPrefix = DefaultEscaping(prefix);
  mounted->Handler = resource->Handler();
  std::shared_ptr<const Prefixed> shared = mounted;
  BRINMOR_TRY(router.Handle(Sprintf("%s/", prefix), phttp::MakeHandler(std::bind_front(&ServeStripped, shared))));
  std::string location = Sprintf("%s/", prefix.substr(1));
  BRINMOR_TRY(router.Handle(Sprintf("GET %s", prefix), phttp::MakeHandler(std::bind_front(&ServeMovedTo, location))));
  return Ok();
}

void ExtensionResource::Use(std::vector<common::httpserver::Middleware> middlewares) {
  for (auto& m : middlewares) middlewares_.push_back(std::move(m));
}

phttp::HandlerPtr ExtensionResource::Handler() {
  auto router = std::make_shared<phttp::ServeMux>();
  // The fixed prefixes cannot clash on a fresh router.
  if (UIResource) BRINMOR_CHECK(MountPrefixed(*router, "/ui", UIResource).has_value(), "mounting /ui");
  if (APIResource) BRINMOR_CHECK(MountPrefixed(*router, "/api", APIResource).has_value(), "mounting /api");
  return common::httpserver::Chain(router, middlewares_);
}

asio::awaitable<Result<nlohmann::ordered_json>> ExtensionResource::Status(Context) {
  co_return StatusOK();
}

std::shared_ptr<ExtensionResource> NewExtensionResource(std::shared_ptr<common::httpserver::Resource> api,
                                                        std::shared_ptr<common::httpserver::Resource> ui) {
  return std::make_shared<ExtensionResource>(std::move(api), std::move(ui));
}

}  // namespace brinmor::agent::types
