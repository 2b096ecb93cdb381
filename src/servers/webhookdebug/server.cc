/*
 * Records webhook posts in a ring buffer and lists them on an HTML page. NewServer makes one
 * buffer and shares it between the page resource and the "/hook" resource, so what ReceiveHook
 * adds is what ServePage lists. Header values are masked and the body is decoded before a request
 * is added, while the page only reads a copy. NewServerType wraps the server as a type the agent
 * can announce.
 */
#include "servers/webhookdebug/server.h"

#include <cctype>

#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/types/announced_server_type.h"
#include "agent/types/http_server.h"
#include "platform/http/body.h"
#include "platform/http/serve_mux.h"
#include "platform/record/json.h"
#include "platform/template/template.h"

namespace brinmor::servers::webhookdebug {

namespace phttp = platform::http;
namespace types = agent::types;
using Json = nlohmann::ordered_json;

namespace {

using servers::basic::EmbeddedFile;
#include "servers/webhookdebug/templates.inc"

// Parsed on the first call and shared by later ones. Entry 0 of kTemplates is taken as the page,
// so the order of that table matters here.
const platform::tmpl::Template& IndexTemplate() {
  // Never destroyed: a request may still be served while the process exits.
  static const auto* page = new platform::tmpl::Template(servers::basic::ParseEmbeddedPage("index.html.tmpl", kTemplates[0].Bytes));
  return *page;
}

Json PageData(const std::vector<HookRequest>& hooks, const std::string& nonce) {
  Json list = Json::array();
  for (const HookRequest& h : hooks) {
    Json headers = Json::object();
    for (const auto& [name, values] : h.Headers) headers[name] = values;  // the map keeps names sorted
    // nlohmann makes an object of a list whose elements are all pairs starting with a string; one
    // element of another shape would turn it into an array.
    list.push_back({{"Time", servers::basic::FormatTime(h.Time, false)},
                    {"RemoteAddr", h.RemoteAddr},
                    {"Headers", std::move(headers)},
                    {"FormattedJSON", h.FormattedJSON}});
  }
  return {{"Hooks", std::move(list)}, {"Nonce", nonce}};
}

asio::awaitable<void> ServePage(std::shared_ptr<Cache> cache, phttp::ResponseWriter& w, phttp::Request& r) {
  platform::log::Logger logger = platform::log::FromContext(r.Context());
  // The same nonce goes into the page data and the headers; if they differed, the browser would
  // refuse the page's inline style.
  const std::string nonce = servers::basic::PageNonce(logger);
  const Json data = PageData(cache->GetAll(), nonce);  // a copy: rendered outside the buffer's lock
  servers::basic::SetPageHeaders(w, nonce);
  w.WriteHeader(200);
  auto body = IndexTemplate().Execute(data);
  if (!body) {
    logger.Error().Err(body.error()).Any("template_data", data).Msg("failed to parse page template");
    co_return;
  }
  (void)co_await w.WriteString(std::move(*body));
}

asio::awaitable<void> ReceiveHook(std::shared_ptr<Cache> cache, phttp::ResponseWriter& w, phttp::Request& r) {
  HookRequest hook;
  // Taken before the body is read, so a slow upload does not shift it.
  hook.Time = std::chrono::system_clock::now();
  hook.RemoteAddr = r.RemoteAddr;
  // A header sent twice gathers both values under one name, in order.
  for (const auto& [name, value] : r.Header) hook.Headers[name].push_back(internal::MaskHeaderValue(name, value));
  auto body = co_await r.ReadBody(kMaxHookBody);
  // Only the size error rejects the request: 1 << 20 is 1048576 bytes, and one byte more gets the
  // 413.
  if (!body && body.error().Is(phttp::ErrBodyTooLarge)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(413);
    (void)co_await w.WriteString("request body larger than 1 MiB; not recorded\n");
    co_return;
  }
  // A body that cannot be read is recorded empty.
  if (body) internal::DecodeBody(hook, std::move(*body));
  // Added once the body is in, so overlapping requests are listed in the order they finished,
  // which may differ from their Time.
  cache->Add(std::move(hook));
  w.WriteHeader(200);
}

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(History), "history").Doc("how many requests are kept; 0 or less keeps none");
  return fields;
}

std::shared_ptr<Config> NewConfig() { return std::make_shared<Config>(); }

phttp::ServeFunc Resource::Index() const {
  (void)IndexTemplate();  // parsed once, when the handler is made
  // The bound copy of the pointer keeps the buffer alive even if the handler outlives this
  // resource.
  return std::bind_front(&ServePage, Cache);
}

phttp::HandlerPtr Resource::Handler() { return servers::basic::EveryPath(Index()); }

phttp::ServeFunc HookResource::Post() const { return std::bind_front(&ReceiveHook, Cache); }

// Only POST is routed, so a GET of "/hook" is answered 405 and does not fall back to the page.
phttp::HandlerPtr HookResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  (void)mux->HandleFunc("POST /", Post());
  (void)mux->HandleFunc("POST /{$}", Post());
  return mux;
}

std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, platform::log::Logger logger) {
  auto cache = std::make_shared<Cache>(config.History);
  auto server = servers::basic::NewServer(servers::basic::Config{}, std::move(logger), std::make_shared<Resource>(cache));
  server->AddResource("/hook", std::make_shared<HookResource>(cache));
  return server;
}

types::ServerTypePtr NewServerType(std::string name) {
  return types::NewAnnouncedServerType<Config>(
      std::move(name), "https",
      [](types::ReverseConfig&, std::shared_ptr<Config> record, platform::log::Logger logger) {
        // Each call builds a server with a buffer of its own, so two tunnels of this type share no
        // history.
        return types::ServeHTTP(NewServer(*record, std::move(logger)));
      },
      {agent::types::WithDefaults<Config>(&NewConfig)});
}

namespace internal {

namespace {

// Whether a header's name says it carries a credential: senders name their own (X-Gitlab-Token,
// X-Api-Key, X-Hub-Signature-256), so the page goes by the words, in any letter case.
bool SaysSecret(std::string_view name) {
  std::string lower(name);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A match anywhere in the name counts, so "X-Author" is masked too, for its "auth".
  for (std::string_view word : {"token", "key", "secret", "signature", "auth", "cookie"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The exact names come first because SaysSecret matches them as well and would drop the scheme
// word and the cookie names. Another spelling, such as "cookie", misses these branches and is
// masked whole.
std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (name == "Authorization" || name == "Proxy-Authorization") {
    const size_t space = value.find(' ');
    // Without a space the whole value may be the credential, so nothing of it is shown.
    if (space == std::string_view::npos) return "***";
    return std::string(value.substr(0, space)) + " ***";
  }
  if (name == "Cookie") {
    // Each "name=value" keeps its name.
    std::string out;
    size_t start = 0;
    // The last round sets start to size + 1, which ends the loop. For "session=abc; theme=dark;x"
    // (25 characters) start goes 0, 12, 24, 26.
    while (start <= value.size()) {
      size_t end = value.find(';', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view pair = value.substr(start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (!pair.empty()) {
        if (!out.empty()) out += "; ";
        // A piece without "=" counts as a name: "x" becomes "x=***".
        const size_t eq = pair.find('=');
        out += std::string(pair.substr(0, eq == std::string_view::npos ? pair.size() : eq)) + "=***";
      }
      start = end + 1;
    }
    return out;
  }
  if (SaysSecret(name)) return "***";
  return std::string(value);
}

void DecodeBody(HookRequest& hook, std::string raw) {
  hook.RawBody = std::move(raw);
  // Members sorted, as the page shows them.
  nlohmann::json parsed = nlohmann::json::parse(hook.RawBody, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse gives a discarded value, which is no object. Broken JSON,
  // an empty body and arrays such as "[1,2]" thus all keep their raw text and a null Body.
  if (parsed.is_object()) {
    hook.FormattedJSON = parsed.dump(2);
    // Parsed a second time because ordered_json keeps the members as sent: for {"b":1,"a":2} Body
    // starts with "b", FormattedJSON with "a".
    hook.Body = std::make_shared<const Json>(Json::parse(hook.RawBody, nullptr, false));
  } else {
    hook.FormattedJSON = hook.RawBody;
  }
}

}  // namespace internal

}  // namespace brinmor::servers::webhookdebug
