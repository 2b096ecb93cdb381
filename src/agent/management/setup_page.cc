/*
 * Serves the form that creates the first local account and guards its submissions with one-shot
 * tokens. GET goes straight to Render, which draws a nonce, issues an id and token pair, writes
 * the token into the HTML and sends the id as a cookie. POST brings both halves back, and
 * CSRFStore::Verify spends them before any field is checked; the account is then written on the
 * blocking pool and the browser redirected. Refusals after the existing-account check pass through
 * Render again, so a retry has a new pair. Handler() needs the resource to be owned by a
 * shared_ptr already.
 */
#include "agent/management/setup_page.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "agent/management/random_id.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/check.h"
#include "platform/http/cookie.h"
#include "platform/http/serve_mux.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"

namespace brinmor::agent::management {

namespace {

namespace phttp = platform::http;
namespace log = platform::log;

// Its own namespace: other files of this library embed files of their own.
namespace setup_files {
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Data;
};
#include "agent/management/setuptemplates.inc"
}  // namespace setup_files

// 20 bytes are 160 bits, which base32 writes as 32 characters at five bits each, with no padding.
constexpr size_t kSetupRandomBytes = 20;
// Must equal the embedded file's name exactly: NewSetupResource picks the page by this string and
// checks that it found one.
constexpr std::string_view kSetupPageTemplate = "setup.html.tmpl";

// The pointer is taken by value so that the coroutine frame owns a reference and the resource
// outlives each suspension; a member coroutine alone would hold just a raw this.
asio::awaitable<void> ServeGetSetup(std::shared_ptr<SetupResource> resource, phttp::ResponseWriter& w,
                                    phttp::Request& r) {
  co_await resource->GetSetup(w, r);
}

asio::awaitable<void> ServePostSetup(std::shared_ptr<SetupResource> resource, phttp::ResponseWriter& w,
                                     phttp::Request& r) {
  co_await resource->PostSetup(w, r);
}

// The submitted form: an URL-encoded body, then the query. Nothing is read past the limit.
asio::awaitable<Result<phttp::Values>> ReadSetupForm(phttp::Request& r) {
  // The body is read before its type is looked at. A body of another type is dropped, which leaves
  // only the query's fields.
  Result<std::string> body = co_await r.ReadBody(kSetupBodyLimit);
  if (!body) co_return body.error();
  phttp::Values form;
  const std::string content_type = r.Header.Get("Content-Type");
  if (content_type.starts_with("application/x-www-form-urlencoded")) {
    phttp::ParsedQuery parsed = phttp::ParseQuery(*body);
    if (parsed.Err) co_return parsed.Err;
    form = std::move(parsed.Values);
  }
  phttp::ParsedQuery query = phttp::ParseQuery(r.URL.RawQuery);
  if (query.Err) co_return query.Err;
  // Add appends, so a key sent both ways keeps the body's values first: username=a in the body and
  // username=b in the query give a, then b.
  for (const auto& [key, values] : query.Values.Map()) {
    for (const std::string& value : values) form.Add(key, value);
  }
  co_return form;
}

SetupResource::Page SetupFormPage(std::string username, std::string error) {
  SetupResource::Page page;
  page.Username = std::move(username);
  page.Error = std::move(error);
  return page;
}

}  // namespace

Result<std::pair<std::string, std::string>> CSRFStore::Issue() {
  // Both values are drawn before the lock, so a failing source returns with the map untouched and
  // a slow one holds nobody up.
  BRINMOR_TRY_ASSIGN(std::string id, RandomBase32(kSetupRandomBytes, random_));
  BRINMOR_TRY_ASSIGN(std::string token, RandomBase32(kSetupRandomBytes, random_));
  std::lock_guard lock(mu_);
  // Unused pairs leave the map only here, so each new render also clears those that were
  // abandoned.
  EvictExpiredLocked();
  entries_[id] = Entry{token, now_() + kSetupTokenLifetime};
  return std::pair{std::move(id), std::move(token)};
}

bool CSRFStore::Verify(const std::string& id, const std::string& token) {
  // An empty half returns before the lookup, so such a request doesn't spend the id.
  if (id.empty() || token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // Spent whatever the outcome: one attempt per id.
  Entry entry = std::move(it->second);
  entries_.erase(it);
  // The limit itself still counts: a pair issued at 12:00:00 passes at 12:10:00 and fails at any
  // later instant. EvictExpiredLocked compares the same way.
  if (now_() > entry.Expires) return false;
  return entry.Token == token;
}

// The caller must hold mu_, which isn't recursive. The clock is read once, so all entries are
// judged at the same instant.
void CSRFStore::EvictExpiredLocked() {
  const auto now = now_();
  std::erase_if(entries_, [&](const auto& e) { return now > e.second.Expires; });
}

SetupResource::SetupResource(std::shared_ptr<LiveStore> store, platform::tmpl::Template page, SetupOptions options)
    : store_(std::move(store)),
      page_(std::move(page)),
      random_(options.Random),
      csrf_(options.Random, options.Now ? options.Now : SetupClock([] { return std::chrono::system_clock::now(); })) {
  // Tests the member, because the parameter has been moved from by now.
  BRINMOR_CHECK(store_ != nullptr, "the setup page's credential store");
}

// Each route binds its own shared_ptr to this resource, so the returned mux keeps it alive. The
// {$} ends the pattern at "/", so "/other" matches neither route.
phttp::HandlerPtr SetupResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  brinmor::Status get = mux->Handle("GET /{$}", phttp::MakeHandler(std::bind_front(&ServeGetSetup, shared_from_this())));
  BRINMOR_CHECK(get.has_value(), "the setup page's form route");
  brinmor::Status post =
      mux->Handle("POST /{$}", phttp::MakeHandler(std::bind_front(&ServePostSetup, shared_from_this())));
  BRINMOR_CHECK(post.has_value(), "the setup page's submit route");
  return mux;
}

asio::awaitable<void> SetupResource::GetSetup(phttp::ResponseWriter& w, phttp::Request& r) {
  co_await Render(w, r, 200, SetupFormPage("admin", ""));
}

asio::awaitable<void> SetupResource::PostSetup(phttp::ResponseWriter& w, phttp::Request& r) {
  // Comes before the body is read and before Verify, so a late submission gets a plain 409 and its
  // token isn't spent.
  if (store_->HasUsers()) {
    co_await phttp::WriteError(w, "setup has already been completed", 409);
    co_return;
  }
  Result<phttp::Values> form = co_await ReadSetupForm(r);
  if (!form) {
    co_await Render(w, r, 400, SetupFormPage("", "Invalid form submission."));
    co_return;
  }
  const std::string username = form->Get("username");
  const std::string password = form->Get("password");
  const std::string confirm = form->Get("confirm");
  std::string session;
  if (Result<std::string> cookie = phttp::CookieValue(r.Header, kSetupSessionCookie)) session = *cookie;
  const log::Logger logger = log::FromContext(r.Context());
  // Runs ahead of the field checks, so a form refused for a short password has used up its token
  // too. Without a cookie, session stays empty and Verify refuses.
  if (!csrf_.Verify(session, form->Get("csrf_token"))) {
    logger.Warn().Msg("setup form submitted with missing or invalid CSRF token");
    co_await Render(w, r, 403,
                    SetupFormPage(username, "Your session has expired. Please reload the page and try again."));
    co_return;
  }
  if (username.empty()) {
    co_await Render(w, r, 400, SetupFormPage(username, "Username is required."));
    co_return;
  }
  // The users file's own rule, so the name reads back as itself.
  if (brinmor::Status valid = CheckUserName(username); !valid) {
    co_await Render(w, r, 400, SetupFormPage(username, "Invalid username: " + valid.error().Message() + "."));
    co_return;
  }
  // size() counts bytes, not characters: four two-byte letters make 8 and pass.
  if (password.size() < kSetupMinPasswordLength) {
    co_await Render(w, r, 400,
                    SetupFormPage(username, Sprintf("Password must be at least %d characters.", kSetupMinPasswordLength)));
    co_return;
  }
  if (password != confirm) {
    co_await Render(w, r, 400, SetupFormPage(username, "Passwords do not match."));
    co_return;
  }
  // The job captures copies, not this, so on the pool's thread it depends on neither the resource
  // nor this coroutine's frame.
  std::shared_ptr<LiveStore> store = store_;
  std::function<brinmor::Status()> write = [store, username, password]() { return store->SetPassword(username, password); };
  brinmor::Status created = co_await BlockingPool::Default().Run(r.Context(), std::move(write));
  if (!created) {
    // The cause goes to the log alone; the browser gets a general message.
    logger.Error().Err(created.error()).Msg("failed to create local admin account");
    co_await Render(w, r, 500,
                    SetupFormPage(username, "Failed to create the admin account. Please try again."));
    co_return;
  }
  logger.Info().Str("username", username).Msg("local admin account created via setup wizard");
  // 303 makes the browser follow with a GET, so reloading the console doesn't post the form again.
  co_await phttp::Redirect(w, r, "/ui/", 303);
}

// Everything that can fail comes before the first header is set, so a failure answers a bare 500
// without a cookie or half a page.
asio::awaitable<void> SetupResource::Render(phttp::ResponseWriter& w, phttp::Request& r, int status, Page page) {
  const log::Logger logger = log::FromContext(r.Context());
  Result<std::string> nonce = RandomBase32(kSetupRandomBytes, random_);
  if (!nonce) {
    logger.Error().Err(nonce.error()).Msg("failed to generate CSP nonce");
    co_await phttp::WriteError(w, "Internal Server Error", 500);
    co_return;
  }
  page.Nonce = *nonce;
  page.MinPasswordLength = kSetupMinPasswordLength;
  Result<std::pair<std::string, std::string>> pair = csrf_.Issue();
  if (!pair) {
    logger.Error().Err(pair.error()).Msg("failed to issue CSRF token");
    co_await phttp::WriteError(w, "Internal Server Error", 500);
    co_return;
  }
  page.CSRFToken = pair->second;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["Nonce"] = page.Nonce;
  data["CSRFToken"] = page.CSRFToken;
  data["Username"] = page.Username;
  data["MinPasswordLength"] = page.MinPasswordLength;
  data["Error"] = page.Error;
  Result<std::string> html = page_.Execute(data, {.MissingKeyError = true});
  if (!html) {
    logger.Error().Err(html.error()).Msg("failed to execute setup page template");
    co_await phttp::WriteError(w, "Internal Server Error", 500);
    co_return;
  }
  phttp::Cookie cookie;
  cookie.Name = std::string(kSetupSessionCookie);
  // The cookie holds the id and the form holds the token; Verify needs both.
  cookie.Value = pair->first;
  cookie.Path = "/setup";
  cookie.HttpOnly = true;
  // Tied to the connection because browsers generally refuse Secure cookies over plain HTTP, and
  // every submission would then fail as expired.
  cookie.Secure = r.TLS.has_value();
  cookie.SameSite = phttp::SameSite::kStrict;
  cookie.MaxAge = std::chrono::duration_cast<std::chrono::seconds>(kSetupTokenLifetime).count();
  (void)phttp::SetCookie(w.Header(), cookie);
  w.Header().Set("Content-Type", "text/html");
  // This nonce must be the one given to the template, or the browser ignores the style block.
  w.Header().Set("Content-Security-Policy",
                 Sprintf("default-src 'none'; style-src 'self' 'nonce-%v'; form-action 'self'; object-src 'none'",
                         page.Nonce));
  w.Header().Set("Referrer-Policy", "same-origin");
  w.Header().Set("Strict-Transport-Security", "max-age=63072000; includeSubdomains; preload");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("X-Frame-Options", "DENY");
  w.WriteHeader(status);
  // The caller went away: nothing is left to tell.
  (void)co_await w.Write(platform::net::AsBytes(*html));
}

// Parses every embedded file, so one that doesn't parse fails construction even if it isn't the
// page itself.
Result<std::shared_ptr<SetupResource>> NewSetupResource(std::shared_ptr<LiveStore> store, SetupOptions options) {
  std::optional<platform::tmpl::Template> page;
  for (const setup_files::EmbeddedFile& f : setup_files::kSetupTemplates) {
    Result<platform::tmpl::Template> parsed = platform::tmpl::Template::ParseHTML(std::string(f.Name), f.Data);
    if (!parsed) return Errorf("failed to parse setup templates: %w", parsed.error());
    if (f.Name == kSetupPageTemplate) page = std::move(*parsed);
  }
  BRINMOR_CHECK(page.has_value(), "the embedded setup page");
  return std::make_shared<SetupResource>(std::move(store), std::move(*page), std::move(options));
}

}  // namespace brinmor::agent::management
