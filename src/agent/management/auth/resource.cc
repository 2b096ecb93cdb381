/*
 * Serves the console's login page and puts the sign-in handler's start and callback routes on the
 * same mux. NewResource parses the embedded templates once and gives the login page's template to
 * a Resource held by a shared_ptr. Handler then builds the routes, and the page route shares
 * ownership of that Resource. A GET of the page draws a fresh nonce, renders the template with it
 * and repeats it in the Content-Security-Policy header.
 */
#include "agent/management/auth/resource.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"

namespace brinmor::agent::management::auth {

namespace {

namespace phttp = platform::http;
namespace plog = platform::log;

// Its own namespace: the management library embeds files of its own.
namespace login_files {
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Data;
};
#include "agent/management/auth/logintemplates.inc"
}  // namespace login_files

constexpr std::string_view kLoginPageFile = "login.html.tmpl";
// A multiple of three, so the base64 text ends without "=" padding.
constexpr size_t kNonceBytes = 6;

asio::awaitable<void> ServeLoginPage(std::shared_ptr<Resource> resource, phttp::ResponseWriter& w, phttp::Request& r) {
  co_await resource->ServeLogin(w, r);
}

}  // namespace

Resource::Resource(std::shared_ptr<auth::Handler> handler, platform::tmpl::Template login)
    : auth_handler_(std::move(handler)), login_(std::move(login)) {
  BRINMOR_CHECK(auth_handler_ != nullptr, "the console login's handler");
}

phttp::HandlerPtr Resource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  BRINMOR_CHECK(mux->Handle("GET /provider/{provider}/callback", auth_handler_->Callback()).has_value(),
                "the login callback route");
  BRINMOR_CHECK(mux->Handle("GET /provider/{provider}", auth_handler_->AuthStart()).has_value(),
                "the login start route");
  // The bound shared_ptr keeps this Resource alive as long as the route exists. shared_from_this
  // throws std::bad_weak_ptr unless a shared_ptr already owns the object, so Handler must not be
  // called on a Resource made on the stack.
  BRINMOR_CHECK(mux->Handle("GET /login", phttp::MakeHandler(std::bind_front(&ServeLoginPage, shared_from_this())))
                    .has_value(),
                "the login page route");
  return mux;
}

asio::awaitable<Result<nlohmann::ordered_json>> Resource::Status(Context) {
  co_return nlohmann::ordered_json{{"Status", "OK"}};
}

asio::awaitable<void> Resource::ServeLogin(phttp::ResponseWriter& w, phttp::Request& r) {
  const plog::Logger logger = plog::FromContext(r.Context());
  Result<std::string> nonce = Nonce();
  if (!nonce) {
    logger.Error().Err(nonce.error()).Msg("error reading random number");
    co_return co_await phttp::WriteError(w, "Internal Server Error", 500);
  }
  const Page page{*nonce};
  const nlohmann::ordered_json data = {{"Nonce", page.Nonce}};
  // Rendered into a string before any header or status is set, so a template failure can still be
  // answered with a clean 500.
  Result<std::string> html = login_.Execute(data, {.MissingKeyError = true});
  if (!html) {
    logger.Error().Err(html.error()).Str("template_data", data.dump()).Msg("failed to execute page template");
    co_return co_await phttp::WriteError(w, "Internal Server Error", 500);
  }
  w.Header().Set("Content-Type", "text/html");
  // The nonce must be the one given to the template: an inline style whose nonce differs from the
  // header's is not applied by the browser.
  w.Header().Set("Content-Security-Policy",
                 Sprintf("default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self' 'nonce-%v'; "
                         "object-src 'none'",
                         page.Nonce));
  w.Header().Set("Referrer-Policy", "same-origin");
  // 63072000 seconds are 730 days of 86400 seconds.
  w.Header().Set("Strict-Transport-Security", "max-age=63072000; includeSubdomains; preload");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("X-XSS-Protection", "1; mode=block");
  w.WriteHeader(200);
  // The caller went away: nothing is left to tell.
  (void)co_await w.Write(platform::net::AsBytes(*html));
}

Result<std::shared_ptr<Resource>> NewResource(std::shared_ptr<auth::Handler> handler) {
  std::optional<platform::tmpl::Template> login;
  for (const login_files::EmbeddedFile& f : login_files::kLoginTemplates) {
    // Each embedded template is parsed, though only the login page is kept, so a malformed one of
    // another name still fails the construction.
    Result<platform::tmpl::Template> parsed = platform::tmpl::Template::ParseHTML("login", f.Data);
    if (!parsed) return Errorf("failed to parse auth templates: %w", parsed.error());
    if (f.Name == kLoginPageFile) login = std::move(*parsed);
  }
  BRINMOR_CHECK(login.has_value(), "the embedded login page");
  return std::make_shared<Resource>(std::move(handler), std::move(*login));
}

Result<std::string> Nonce() {
  unsigned char bytes[kNonceBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("the random source failed");
  // For 6 bytes this is 4 * ((6 + 2) / 3) + 1 = 9: 8 characters and the NUL that EVP_EncodeBlock
  // appends. The returned n is 8, so the NUL stays out of the string.
  unsigned char encoded[4 * ((kNonceBytes + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, bytes, static_cast<int>(kNonceBytes));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

}  // namespace brinmor::agent::management::auth
