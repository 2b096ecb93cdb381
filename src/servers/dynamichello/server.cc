/*
 * Serves a greeting page whose message can be changed while the server runs. NewServer builds one
 * Service and gives it to two sides: Resource, which renders the message into the page at each
 * request, and ExtensionResource, whose API reads, sets, resets and renders it. A POST to /message
 * is therefore seen by the next page request without a restart. The HTML pages are embedded
 * templates, parsed together on first use, and carry a nonce that is also given to the security
 * headers.
 */
#include "servers/dynamichello/server.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/types/announced_server_type.h"
#include "agent/types/http_server.h"
#include "platform/base/check.h"
#include "platform/http/serve_mux.h"
#include "platform/record/json.h"
#include "platform/template/template.h"

namespace brinmor::servers::dynamichello {

namespace phttp = platform::http;
namespace types = agent::types;
using Json = nlohmann::ordered_json;

namespace {

struct EmbeddedFile {
  std::string_view Name;
  std::string_view Bytes;
};
#include "servers/dynamichello/assets.inc"

std::string_view Asset(std::string_view name) {
  for (const EmbeddedFile& f : kAssets)
    if (f.Name == name) return f.Bytes;
  BRINMOR_CHECK(false, "an embedded asset of dynamichello is missing");
  return {};
}

// The name must be one of the two in the list, as the result of find is used unchecked. The map is
// built once, by the thread-safe initialisation of a static, and is not freed, so the returned
// reference stays valid until the program ends.
const platform::tmpl::Template& Page(std::string_view name) {
  static const auto* pages = [] {
    auto* out = new std::map<std::string, platform::tmpl::Template, std::less<>>();
    for (const char* n : {"index.html.tmpl", "ui.html.tmpl"}) {
      out->emplace(n, servers::basic::ParseEmbeddedPage(n, Asset(n)));
    }
    return out;
  }();
  return pages->find(name)->second;
}

// JSON objects are built outside coroutines (g++ 12 miscompiles braced lists of literals there).
Json Member(const char* key, std::string value) {
  Json out = Json::object();
  out[key] = std::move(value);
  return out;
}

Json PageData(std::string message, std::string nonce) {
  Json out = Member("CustomMessage", std::move(message));
  out["Nonce"] = std::move(nonce);
  return out;
}

asio::awaitable<void> PlainAnswer(phttp::ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)co_await w.WriteString(std::move(text));
}

// Executes a page whose answer has begun; a failure can only be logged.
asio::awaitable<void> WritePage(phttp::ResponseWriter& w, const platform::log::Logger& logger, std::string_view name,
                                const Json& data) {
  auto body = Page(name).Execute(data);
  if (!body) {
    logger.Error().Err(body.error()).Any("template_data", data).Msg("failed to parse page template");
    co_return;
  }
  (void)co_await w.WriteString(std::move(*body));
}

// The service is taken by value, so the coroutine holds its own reference to it while suspended.
asio::awaitable<void> ServeIndex(std::shared_ptr<Service> service, phttp::ResponseWriter& w, phttp::Request& r) {
  platform::log::Logger logger = platform::log::FromContext(r.Context());
  // Rendered before any header is written, so that a message that does not parse or execute can
  // still be answered as a server error.
  auto message = service->RenderMessage();
  if (!message) {
    logger.Error().Err(message.error()).Msg("failed to get custom message");
    co_await servers::basic::InternalServerError(w);
    co_return;
  }
  // One value for both the headers and the page: a browser compares the nonce of a script with the
  // one in the policy.
  const std::string nonce = types::BaseManagementResource::Nonce();
  types::BaseManagementResource::SetSecurityHeaders(w, nonce);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // WritePage takes this by reference; it lives in this frame until the co_await below has
  // finished.
  const Json data = PageData(*message, nonce);
  co_await WritePage(w, logger, "index.html.tmpl", data);
}

// The API half.
asio::awaitable<void> GetMessage(std::shared_ptr<Service> service, phttp::ResponseWriter& w, phttp::Request& r) {
  // The text as it was set, template actions included; /rendered gives the executed form.
  co_await types::BaseManagementResource::RenderJSON(w, r, Member("message", service->GetCustomMessage()));
}

// The refusals return before SetCustomMessage, so a bad request leaves the message as it was.
// Template syntax is not checked here: a message of "{{.ID" is stored and answered 204, and
// rendering then fails until another message is set or the configured one is restored.
asio::awaitable<void> SetMessage(std::shared_ptr<Service> service, phttp::ResponseWriter& w, phttp::Request& r) {
  auto body = co_await r.ReadBody(1 << 20);
  if (!body) {
    co_await PlainAnswer(w, 400, body.error().Message() + "\n");
    co_return;
  }
  // With exceptions switched off, a syntax error comes back as a discarded value.
  Json parsed = Json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) {
    co_await PlainAnswer(w, 400, "invalid JSON in the request body\n");
    co_return;
  }
  if (!parsed.is_object()) {
    co_await PlainAnswer(w, 400, "the request body must be a JSON object\n");
    co_return;
  }
  std::string message;
  // A missing or null member is no error: {} sets the empty message, unlike DELETE, which brings
  // the configured one back.
  if (auto it = parsed.find("message"); it != parsed.end() && !it->is_null()) {
    if (!it->is_string()) {
      co_await PlainAnswer(w, 400, "message: must be a string\n");
      co_return;
    }
    message = it->get<std::string>();
  }
  service->SetCustomMessage(std::move(message));
  w.WriteHeader(204);
}

asio::awaitable<void> ResetMessage(std::shared_ptr<Service> service, phttp::ResponseWriter& w, phttp::Request&) {
  service->ResetCustomMessgage();
  w.WriteHeader(204);
  // Makes this function a coroutine; without a co_ keyword in its body it would be an ordinary
  // function that returns no awaitable.
  co_return;
}

asio::awaitable<void> GetRendered(std::shared_ptr<Service> service, phttp::ResponseWriter& w, phttp::Request& r) {
  auto message = service->RenderMessage();
  if (!message) {
    // The cause goes to the log; the client gets a fixed text.
    platform::log::FromContext(r.Context()).Error().Err(message.error()).Msg("failed to render message");
    w.WriteHeader(500);
    co_await types::BaseManagementResource::RenderJSON(w, r, Member("error", "failed to render message"));
    co_return;
  }
  co_await types::BaseManagementResource::RenderJSON(w, r, Member("message", *message));
}

// The UI half.
asio::awaitable<void> UIIndex(phttp::ResponseWriter& w, phttp::Request& r) {
  platform::log::Logger logger = platform::log::FromContext(r.Context());
  logger.Debug().Str("url_path", r.URL.Path).Msg("ExtensionResource.UIIndex");
  const std::string nonce = types::BaseManagementResource::Nonce();
  types::BaseManagementResource::SetSecurityHeaders(w, nonce);
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  const Json data = Member("Nonce", nonce);
  co_await WritePage(w, logger, "ui.html.tmpl", data);
}

asio::awaitable<void> UIElement(phttp::ResponseWriter& w, phttp::Request& r) {
  platform::log::FromContext(r.Context()).Debug().Str("url_path", r.URL.Path).Msg("ExtensionResource.UIElement");
  w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)co_await w.WriteString(std::string(Asset("element.js")));
}

// The owner holds this object by shared_ptr, so the way back is a plain pointer; a shared one
// would form a cycle. Handler copies the owner's Service into the routes, which then no longer
// need er_.
class APIResource final : public servers::basic::StatusOKResource {
 public:
  explicit APIResource(const ExtensionResource* er) : er_(er) {}
  phttp::HandlerPtr Handler() override {
    auto mux = std::make_shared<phttp::ServeMux>();
    (void)mux->HandleFunc("GET /message", std::bind_front(&GetMessage, er_->Service));
    (void)mux->HandleFunc("POST /message", std::bind_front(&SetMessage, er_->Service));
    (void)mux->HandleFunc("DELETE /message", std::bind_front(&ResetMessage, er_->Service));
    (void)mux->HandleFunc("GET /rendered", std::bind_front(&GetRendered, er_->Service));
    return mux;
  }

 private:
  const ExtensionResource* er_;  // the owner
};

class UIResource final : public servers::basic::StatusOKResource {
 public:
  phttp::HandlerPtr Handler() override {
    auto mux = std::make_shared<phttp::ServeMux>();
    (void)mux->HandleFunc("GET /{$}", &UIIndex);
    (void)mux->HandleFunc("GET /element.js", &UIElement);
    return mux;
  }
};

}  // namespace

// The first call of Page parses both templates, so ui.html.tmpl is ready from here on too.
Resource::Resource(std::shared_ptr<servers::dynamichello::Service> service) : Service(std::move(service)) {
  (void)Page("index.html.tmpl");  // parsed once, before the first request
}

phttp::ServeFunc Resource::Index() const { return std::bind_front(&ServeIndex, Service); }

phttp::HandlerPtr Resource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  (void)mux->HandleFunc("GET /", Index());  // GET also serves HEAD
  return mux;
}

// The base starts with null children because APIResource needs the address of its owner; the body
// sets both. The types are written with their namespace since the plain names mean the members
// here.
ExtensionResource::ExtensionResource(std::shared_ptr<servers::dynamichello::Service> service)
    : types::ExtensionResource(nullptr, nullptr), Service(std::move(service)) {
  APIResource = std::make_shared<servers::dynamichello::APIResource>(this);
  UIResource = std::make_shared<servers::dynamichello::UIResource>();
}

// The message is copied and the metadata turned into template data during this call, so neither
// reference has to outlive it.
types::ServerPtr NewServer(const Config& config, const tunnel::model::TunnelMetadata& metadata, platform::log::Logger logger) {
  auto service = std::make_shared<servers::dynamichello::Service>(config.CustomMessage, metadata);
  auto http = servers::basic::NewServer(servers::basic::Config{}, std::move(logger), std::make_shared<Resource>(service));
  return std::make_shared<types::ExtensionServer>(types::ServeHTTP(std::move(http)),
                                                   std::make_shared<ExtensionResource>(service));
}

// The extra metadata joins the tunnel's before the service is built from it.
types::ServerTypePtr NewServerType(std::string name) {
  return types::NewAnnouncedServerType<Config>(
      std::move(name), "https",
      [](types::ReverseConfig& config, std::shared_ptr<Config> record, platform::log::Logger logger) {
        // An entry team=blue added here is what {{.Extra.team}} in a message renders as.
        for (const auto& [key, value] : record->Metadata) config.AddExtraMetadata(key, value);
        return Result<types::ServerPtr>(servers::dynamichello::NewServer(*record, config.Metadata(), std::move(logger)));
      },
      {agent::types::WithDefaults<Config>(&NewConfig)});
}

}  // namespace brinmor::servers::dynamichello
