/*
 * Answers every path with one greeting page made from the tunnel's metadata. A Resource stores the
 * message and a snapshot of the metadata in a constant Page; each request runs the message as a
 * template over that snapshot, then places the result in the embedded page. When the server is
 * built as a tunnel type, the configured extra entries are added to the tunnel's metadata first,
 * so the message can use them.
 */
#include "servers/hello/server.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/types/announced_server_type.h"
#include "agent/types/http_server.h"
#include "platform/record/json.h"
#include "platform/record/settings.h"

namespace brinmor::servers::hello {

namespace phttp = platform::http;
namespace types = agent::types;
using Json = nlohmann::ordered_json;

namespace {

using servers::basic::EmbeddedFile;
#include "servers/hello/templates.inc"

// The static is initialised on the first call, and the language makes concurrent first calls wait
// for it. The name and the bytes are given separately, so entry 0 of kTemplates has to remain the
// index page.
const platform::tmpl::Template& IndexTemplate() {
  // Never destroyed: a request may still be served while the process exits.
  static const auto* page = new platform::tmpl::Template(servers::basic::ParseEmbeddedPage("index.html.tmpl", kTemplates[0].Bytes));
  return *page;
}

}  // namespace

// Shared as a pointer to const, so requests can read it at the same time without a lock.
struct Resource::Page {
  std::string CustomMessage;
  Json Metadata;  // the snapshot as template data
};

namespace {

// The page is taken by value: the coroutine's frame then holds its own reference, and the page
// outlives the Resource if a request is still running.
asio::awaitable<void> ServeHello(std::shared_ptr<const Resource::Page> page, phttp::ResponseWriter& w,
                                 phttp::Request& r) {
  platform::log::Logger logger = platform::log::FromContext(r.Context());
  // Parsed for every request: the message is the tunnel's own text.
  auto message = platform::tmpl::Template::ParseHTML("hello", page->CustomMessage);
  // Errors in the message, here or when it is executed, are found before any header is written, so
  // the request can still be answered with a 500.
  if (!message) {
    logger.Error().Err(message.error()).Str("template", page->CustomMessage).Msg("failed to parse message template");
    co_await servers::basic::InternalServerError(w);
    co_return;
  }
  auto rendered = message->Execute(page->Metadata);
  if (!rendered) {
    logger.Error().Err(rendered.error()).Str("template", page->CustomMessage).Any("metadata", page->Metadata)
        .Msg("failed to execute template");
    co_await servers::basic::InternalServerError(w);
    co_return;
  }
  // Drawn for each request and used twice, in the headers and in the page data; both must carry
  // the same value.
  const std::string nonce = servers::basic::PageNonce(logger);
  servers::basic::SetPageHeaders(w, nonce);
  // The page escapes the rendered message once more, so markup in the message shows as text.
  const Json data = {{"CustomMessage", *rendered}, {"Nonce", nonce}};
  auto body = IndexTemplate().Execute(data);
  w.WriteHeader(200);
  if (!body) {
    logger.Error().Err(body.error()).Any("template_data", data).Msg("failed to parse page template");
    co_return;
  }
  (void)co_await w.WriteString(std::move(*body));
}

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(CustomMessage), "custom-message")
      .Doc("the greeting: an HTML template over the tunnel's metadata, such as {{.ID}}")
      .Field(BRINMOR_FIELD(Metadata), "metadata").Doc("entries added to the tunnel's extra metadata");
  return fields;
}

std::shared_ptr<Config> NewConfig() { return std::make_shared<Config>(); }

// The metadata is turned into template data here, so later changes to the tunnel's metadata do not
// reach the page.
Resource::Resource(std::string custom_message, const tunnel::model::TunnelMetadata& metadata)
    : page_(std::make_shared<const Page>(Page{std::move(custom_message), internal::MetadataData(metadata)})) {
  (void)IndexTemplate();  // parsed once, before the first request
}

// The bound function stores its own copy of the shared pointer, so it stays usable after this
// object is gone.
phttp::ServeFunc Resource::Index() const { return std::bind_front(&ServeHello, page_); }

phttp::HandlerPtr Resource::Handler() { return servers::basic::EveryPath(Index()); }

std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, tunnel::model::TunnelMetadata metadata,
                                             platform::log::Logger logger) {
  auto root = std::make_shared<Resource>(config.CustomMessage, metadata);
  return servers::basic::NewServer(servers::basic::Config{}, std::move(logger), std::move(root));
}

namespace {

// The extra metadata joins the tunnel's before the page is built from it.
Result<types::ServerPtr> Build(types::ReverseConfig& config, std::shared_ptr<Config> record, platform::log::Logger logger) {
  // Written to the tunnel's own config, not to a copy, so the entries stay there after the build.
  for (const auto& [key, value] : record->Metadata) config.AddExtraMetadata(key, value);
  return types::ServeHTTP(NewServer(*record, config.Metadata(), std::move(logger)));
}

}  // namespace

types::ServerTypePtr NewServerType(std::string name) {
  return types::NewAnnouncedServerType<Config>(std::move(name), "https", &Build,
                                               {agent::types::WithDefaults<Config>(&NewConfig)});
}

namespace internal {

Json MetadataData(const tunnel::model::TunnelMetadata& m) { return platform::record::TemplateData(m); }

}  // namespace internal

}  // namespace brinmor::servers::hello
