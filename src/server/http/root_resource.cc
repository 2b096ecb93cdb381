/*
 * Serves the landing page, a not-found page and the embedded fonts. NewResource parses the
 * templates once into a Pages object, which the page handlers then share as constant data. For a
 * page, ServeIndex draws a new nonce, gathers the data as JSON and hands both to WritePage, which
 * puts the nonce in the policy header while the template gets it through the data. Templates call
 * back into IndexPage through the functions from PageFuncs, which rebuild the page from that JSON.
 * Fonts need neither templates nor nonce and can be served on their own.
 */
#include "server/http/root_resource.h"

#include <map>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/base/format.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"
#include "server/http/root_platform.h"

namespace brinmor::server::http::root {

namespace {

struct EmbeddedFile {
  std::string_view Name;
  std::string_view Data;
};

#include "server/http/fonts.inc"
#include "server/http/templates.inc"

}  // namespace

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace tmpl = platform::tmpl;
using Json = nlohmann::ordered_json;

// Filled in by NewResource and read through pointers to const afterwards. Handlers hold a shared
// pointer to it, so it stays alive even if the Resource that handed them out is gone.
struct Resource::Pages {
  std::map<std::string, tmpl::Template, std::less<>> Templates;
  RandomFunc Random;
  std::function<std::chrono::system_clock::time_point()> now;
  std::string Version;
  std::string RegistrationUrl;
};

namespace {

constexpr std::string_view kFontsPrefix = "/assets/fonts/";
// 16 bytes, more than the least that a policy nonce should carry (128 bits).
constexpr size_t kNonceBytes = 16;

::brinmor::Status SystemRandom(std::span<uint8_t> out) {
  // RAND_bytes reports success with 1 only; its failures may be 0 or negative, so a test for zero
  // would miss some.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error("random source failed");
  return Ok();
}

Result<std::string> NewNonce(const RandomFunc& random) {
  uint8_t bytes[kNonceBytes];
  BRINMOR_TRY(random(bytes));
  // Base64 turns every 3 bytes, or a started group of 3, into 4 characters. For 16 bytes that is 4
  // * 6 = 24, plus one for the NUL that EVP_EncodeBlock appends. The returned length of 24 leaves
  // the NUL out of the string.
  unsigned char encoded[4 * ((kNonceBytes + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, bytes, static_cast<int>(kNonceBytes));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

// The page's data as the template sees it.
Json PageJSON(const IndexPage& page) {
  // PageFromJSON reads these keys back by name, so a renamed key has to change in both places.
  // There a missing one would silently become an empty string.
  Json platform = {{"OS", page.VisitorPlatform.OS},
                   {"Arch", page.VisitorPlatform.Arch},
                   {"LinuxPackage", page.VisitorPlatform.LinuxPackage}};
  return Json{{"Nonce", page.Nonce},
              {"BrinmorVersion", page.BrinmorVersion},
              {"RegistrationURL", page.RegistrationURL},
              {"Platform", std::move(platform)}};
}

// The page back from its data, for the template's methods (called as functions: {{Tab $ "macos"}}).
Result<IndexPage> PageFromJSON(const Json& j) {
  if (!j.is_object() || !j.contains("Platform") || !j.at("Platform").is_object())
    return Error("the first argument is not the landing page's data");
  // Only the platform is restored, because the four methods called on the result read nothing
  // else. A method that used the nonce or the version would see empty fields here.
  IndexPage page;
  const Json& p = j.at("Platform");
  page.VisitorPlatform.OS = p.value("OS", "");
  page.VisitorPlatform.Arch = p.value("Arch", "");
  page.VisitorPlatform.LinuxPackage = p.value("LinuxPackage", "");
  return page;
}

// The returned view points into the argument's own string, so it is valid only while args is. The
// size check also vouches for args[0], which the callers read next.
Result<std::string_view> NameArgument(std::span<const Json> args) {
  if (args.size() != 2 || !args[1].is_string()) return Error("wants the page and a name");
  return std::string_view(args[1].get_ref<const std::string&>());
}

// The page's methods, and dict, which makes the argument of a called template from key and
// value pairs.
tmpl::FuncMap PageFuncs() {
  tmpl::FuncMap funcs;
  funcs["dict"] = [](std::span<const Json> args) -> Result<Json> {
    // An odd count would make the loop read one past the last argument.
    if (args.size() % 2 != 0) return Error("wants pairs of keys and values");
    Json out = Json::object();
    for (size_t i = 0; i < args.size(); i += 2) {
      if (!args[i].is_string()) return Error("keys are strings");
      // A repeated key overwrites the earlier value.
      out[args[i].get<std::string>()] = args[i + 1];
    }
    return out;
  };
  funcs["Tab"] = [](std::span<const Json> args) -> Result<Json> {
    // This has to come before args[0] is used, since it is what rejects an empty argument list.
    BRINMOR_TRY_ASSIGN(std::string_view name, NameArgument(args));
    BRINMOR_TRY_ASSIGN(IndexPage page, PageFromJSON(args[0]));
    return Json(page.Tab(name));
  };
  funcs["LinuxTab"] = [](std::span<const Json> args) -> Result<Json> {
    BRINMOR_TRY_ASSIGN(std::string_view name, NameArgument(args));
    BRINMOR_TRY_ASSIGN(IndexPage page, PageFromJSON(args[0]));
    return Json(page.LinuxTab(name));
  };
  funcs["Arch"] = [](std::span<const Json> args) -> Result<Json> {
    if (args.size() != 1) return Error("wants the page");
    BRINMOR_TRY_ASSIGN(IndexPage page, PageFromJSON(args[0]));
    return Json(page.Arch());
  };
  funcs["OtherArch"] = [](std::span<const Json> args) -> Result<Json> {
    if (args.size() != 1) return Error("wants the page");
    BRINMOR_TRY_ASSIGN(IndexPage page, PageFromJSON(args[0]));
    return Json(page.OtherArch());
  };
  return funcs;
}

// The nonce must be the one the page was rendered with, or the browser will refuse the page's
// scripts. Styles may also come from the same origin, but scripts run only with the nonce. The
// max-age is in seconds: 730 days of 86400.
void SetPageHeaders(phttp::Header& h, const std::string& nonce) {
  h.Set("Content-Type", "text/html");
  h.Set("Content-Security-Policy",
        Sprintf("default-src 'none'; img-src 'self'; script-src 'nonce-%v'; style-src 'self' 'nonce-%v'; "
                "font-src 'self'; object-src 'none'",
                nonce, nonce));
  h.Set("Referrer-Policy", "same-origin");
  h.Set("Strict-Transport-Security", "max-age=63072000; includeSubdomains; preload");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-XSS-Protection", "1; mode=block");
}

asio::awaitable<void> InternalError(phttp::ResponseWriter& w) {
  co_await phttp::WriteError(w, std::string(phttp::StatusText(500)), 500);
}

// Renders the whole page before anything is sent, so that a failure sends none of it.
asio::awaitable<void> WritePage(std::shared_ptr<const Resource::Pages> pages, phttp::ResponseWriter& w,
                                phttp::Request& r, int status, std::string name, std::string nonce, Json data) {
  // Starting out as an error sends an unknown template name down the same path as a failed
  // rendering.
  Result<std::string> page = Error("no such template");
  auto it = pages->Templates.find(name);
  if (it != pages->Templates.end()) page = it->second.Execute(data, {.MissingKeyError = true});
  if (!page) {
    platform::log::FromContext(r.Context())
        .Error()
        .Str("template", name)
        .Str("template_data", data.dump())
        .Err(page.error())
        .Msg("failed to execute page template");
    co_await InternalError(w);
    co_return;
  }
  // Set only once the page exists, so that the error answer above does not go out with the page's
  // headers.
  SetPageHeaders(w.Header(), nonce);
  // The length is read before the body is moved away below. HEAD gets it too, as the size GET
  // would send.
  w.Header().Set("Content-Length", std::to_string(page->size()));
  w.WriteHeader(status);
  if (r.Method == "HEAD") co_return;
  ::brinmor::Status written = co_await w.WriteString(std::move(*page));
  (void)written;  // the client went away
}

std::string_view FontContentType(std::string_view name) {
  if (name.ends_with(".woff2")) return "font/woff2";
  return "text/plain; charset=utf-8";
}

asio::awaitable<void> ServeFont(phttp::ResponseWriter& w, phttp::Request& r) {
  std::string_view path = r.URL.Path;
  const EmbeddedFile* file = nullptr;
  // Checked here as well as in ServeIndex, because Fonts hands out this function directly. The
  // rest of the path must equal an embedded name exactly, so the bare prefix or a longer path ends
  // in NotFound.
  if (path.starts_with(kFontsPrefix)) {
    std::string_view name = path.substr(kFontsPrefix.size());
    for (const EmbeddedFile& f : kFonts)
      if (f.Name == name) file = &f;
  }
  if (file == nullptr) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  w.Header().Set("Content-Type", std::string(FontContentType(file->Name)));
  w.Header().Set("Content-Length", std::to_string(file->Data.size()));
  w.WriteHeader(200);
  if (r.Method == "HEAD") co_return;
  ::brinmor::Status written = co_await w.WriteString(std::string(file->Data));
  (void)written;
}

asio::awaitable<void> ServeIndex(std::shared_ptr<const Resource::Pages> pages, phttp::ResponseWriter& w,
                                 phttp::Request& r) {
  // Fonts branch off before the nonce is drawn, so a failing random source does not affect them.
  if (r.URL.Path.starts_with(kFontsPrefix)) {
    co_await ServeFont(w, r);
    co_return;
  }
  Result<std::string> nonce = NewNonce(pages->Random);
  if (!nonce) {
    platform::log::FromContext(r.Context()).Error().Err(nonce.error()).Msg("error reading random number");
    co_await InternalError(w);
    co_return;
  }
  if (r.URL.Path == "/") {
    static constexpr std::string_view kHints = "Sec-CH-UA-Platform, Sec-CH-UA-Arch, Sec-CH-UA-Bitness";
    // Asks the browser to send the hints that DetectPlatform reads. Critical-Ch lists those worth
    // repeating the request for when they were absent. Vary names each header the page depends on,
    // so that a cache does not give one visitor's choices to another.
    w.Header().Set("Accept-CH", std::string(kHints));
    w.Header().Set("Critical-Ch", "Sec-CH-UA-Arch, Sec-CH-UA-Bitness");
    w.Header().Set("Vary", "User-Agent, " + std::string(kHints));
    IndexPage page;
    page.Nonce = *nonce;
    page.BrinmorVersion = pages->Version;
    page.RegistrationURL = pages->RegistrationUrl;
    page.VisitorPlatform = DetectPlatform(r.Header);
    Json data = PageJSON(page);
    co_await WritePage(pages, w, r, 200, "index.html.tmpl", *nonce, std::move(data));
    co_return;
  }
  // A calendar date can only be made from whole days, hence the rounding down. The year is
  // therefore that of UTC, whatever the server's time zone.
  auto now = std::chrono::floor<std::chrono::days>(pages->now());
  int year = static_cast<int>(std::chrono::year_month_day(now).year());
  Json data = {{"Nonce", *nonce}, {"Year", year}};
  // Any path other than "/" and the fonts ends here, as the handler is registered for the whole
  // tree.
  co_await WritePage(pages, w, r, 404, "notfound.html.tmpl", *nonce, std::move(data));
}

}  // namespace

Resource::Resource(std::string registration_url, std::shared_ptr<const Pages> pages)
    : RegistrationURL(std::move(registration_url)), pages_(std::move(pages)) {}

// The binding keeps its own copy of the shared pointer, so the function may outlive this object.
phttp::ServeFunc Resource::Index() { return std::bind_front(&ServeIndex, pages_); }

phttp::HandlerPtr Resource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  // "GET /" serves HEAD too.
  ::brinmor::Status added = mux->HandleFunc("GET /", Index());
  // The pattern is fixed and the mux is new, so a failure here would be a programming mistake and
  // not something a caller could handle.
  BRINMOR_CHECK(added.has_value());
  return mux;
}

phttp::HandlerPtr Resource::Fonts() { return phttp::MakeHandler(&ServeFont); }

Result<std::string> Resource::Nonce() const { return NewNonce(pages_->Random); }

Result<std::shared_ptr<Resource>> NewResource(std::string registration_url) {
  return NewResource(std::move(registration_url), Options{});
}

Result<std::shared_ptr<Resource>> NewResource(std::string registration_url, Options options) {
  auto pages = std::make_shared<Resource::Pages>();
  tmpl::FuncMap funcs = PageFuncs();
  for (const EmbeddedFile& f : kTemplates) {
    // The functions are given at parse time, and one broken template makes NewResource fail, so
    // the error shows at startup and not on a visitor's request.
    auto t = tmpl::Template::ParseHTML(std::string(f.Name), f.Data, funcs);
    if (!t) return Errorf("failed to parse root templates: %w", t.error());
    pages->Templates.emplace(std::string(f.Name), std::move(*t));
  }
  // Random, clock and version each have a default that applies when the option is left empty, so a
  // test can replace just one of them.
  pages->Random = options.Random ? std::move(options.Random) : RandomFunc(&SystemRandom);
  pages->now = options.Now ? std::move(options.Now) : [] { return std::chrono::system_clock::now(); };
  pages->Version = options.Version.empty() ? std::string(BRINMOR_BUILD_VERSION) : std::move(options.Version);
  // Copied, not moved, because the next line still needs the string for the Resource's own field.
  pages->RegistrationUrl = registration_url;
  return std::make_shared<Resource>(std::move(registration_url), std::move(pages));
}

}  // namespace brinmor::server::http::root
