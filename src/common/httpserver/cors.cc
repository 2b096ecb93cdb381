/*
 * Wraps an HTTP handler so that browsers on allowed origins may read its responses. A preflight is
 * answered here and never reaches the wrapped handler; any other request gets its CORS headers
 * first and is then passed on. Both paths run the same origin and method checks against one
 * read-only settings object, shared by all handlers that one middleware wraps. A refusal is not an
 * error status: the response merely lacks the allow headers.
 */
#include <algorithm>
#include <functional>

#include "common/httpserver/server.h"

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"

namespace brinmor::common::httpserver {

namespace phttp = platform::http;
namespace plog = platform::log;

bool CORSAllowLocalhostOrigin(std::string_view origin) {
  auto u = phttp::URL::Parse(origin);
  if (!u) return false;
  std::string_view host = u->Host;
  return host.substr(0, host.find(':')) == "localhost";
}

namespace {

struct CORSSettings {
  // Called without a null check on both paths, so it must be set before the settings are used.
  std::function<bool(std::string_view)> allow_origin;
  // Lookups change the case of the request's side only, so an entry in another case would never
  // match.
  std::vector<std::string> AllowedMethods;  // upper case
  std::vector<std::string> AllowedHeaders;  // lower case
  int MaxAge = 0;
  bool AllowCredentials = false;
  bool AllowPrivateNetwork = false;
  plog::Logger Logger;
};

struct CORS {
  std::shared_ptr<const CORSSettings> Settings;
  phttp::HandlerPtr Next;
};

bool MethodAllowed(const CORSSettings& s, std::string_view method) {
  std::string m = ToUpper(method);
  // A preflight's own method is always allowed.
  if (m == "OPTIONS") return true;
  return std::find(s.AllowedMethods.begin(), s.AllowedMethods.end(), m) != s.AllowedMethods.end();
}

// The request headers of a preflight, lower case, in the order asked.
std::vector<std::string> RequestedHeaders(const phttp::Request& r) {
  std::vector<std::string> out;
  for (const auto& line : r.Header.Values("Access-Control-Request-Headers")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view h = Trim(rest.substr(0, comma), " \t");
      // Empty elements are dropped: "A, ,b" gives "a" and "b".
      if (!h.empty()) out.push_back(ToLower(h));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// An empty list passes, so a preflight that asks for no headers is not refused here.
bool HeadersAllowed(const CORSSettings& s, const std::vector<std::string>& headers) {
  for (const auto& h : headers)
    if (std::find(s.AllowedHeaders.begin(), s.AllowedHeaders.end(), h) == s.AllowedHeaders.end()) return false;
  return true;
}

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& e : list) {
    // The separator depends on earlier text, which works because RequestedHeaders never yields an
    // empty element.
    if (!out.empty()) out += sep;
    out += e;
  }
  return out;
}

void Debug(const CORSSettings& s, std::string text) { s.Logger.Debug().Msg(text); }

void Preflight(const CORSSettings& s, phttp::ResponseWriter& w, const phttp::Request& r) {
  auto& h = w.Header();
  std::string origin = r.Header.Get("Origin");
  // Vary goes out before any check, so a cache also keeps refusals apart by origin. Add leaves
  // Vary values that are already set in place.
  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");
  if (s.AllowPrivateNetwork) h.Add("Vary", "Access-Control-Request-Private-Network");
  if (origin.empty()) {
    Debug(s, "Preflight aborted: empty origin");
    return;
  }
  if (!s.allow_origin(origin)) {
    Debug(s, Sprintf("Preflight aborted: origin '%s' not allowed", origin));
    return;
  }
  std::string method = r.Header.Get("Access-Control-Request-Method");
  if (!MethodAllowed(s, method)) {
    Debug(s, Sprintf("Preflight aborted: method '%s' not allowed", method));
    return;
  }
  auto headers = RequestedHeaders(r);
  if (!HeadersAllowed(s, headers)) {
    Debug(s, Sprintf("Preflight aborted: headers '%v' not allowed", headers));
    return;
  }
  // Echoes the origin instead of "*", which browsers do not accept on requests with credentials.
  h.Set("Access-Control-Allow-Origin", origin);
  // Names just the method that was asked for, not the whole allowed list.
  h.Set("Access-Control-Allow-Methods", ToUpper(method));
  if (!headers.empty()) h.Set("Access-Control-Allow-Headers", Join(headers, ", "));
  if (s.AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
  if (s.AllowPrivateNetwork && r.Header.Get("Access-Control-Request-Private-Network") == "true")
    h.Set("Access-Control-Allow-Private-Network", "true");
  if (s.MaxAge > 0) h.Set("Access-Control-Max-Age", std::to_string(s.MaxAge));
  Debug(s, "Preflight response headers set");
}

void Actual(const CORSSettings& s, phttp::ResponseWriter& w, const phttp::Request& r) {
  auto& h = w.Header();
  std::string origin = r.Header.Get("Origin");
  h.Add("Vary", "Origin");
  if (origin.empty()) {
    Debug(s, "Actual request no headers added: missing origin");
    return;
  }
  if (!s.allow_origin(origin)) {
    Debug(s, Sprintf("Actual request no headers added: origin '%s' not allowed", origin));
    return;
  }
  // A refused method only loses the headers; ServeCORS still passes the request on.
  if (!MethodAllowed(s, r.Method)) {
    Debug(s, Sprintf("Actual request no headers added: method '%s' not allowed", r.Method));
    return;
  }
  h.Set("Access-Control-Allow-Origin", origin);
  if (s.AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
}

// The pointer is taken by value so that the coroutine frame owns it: the settings and the next
// handler stay alive across the co_await.
asio::awaitable<void> ServeCORS(std::shared_ptr<const CORS> c, phttp::ResponseWriter& w, phttp::Request& r) {
  const CORSSettings& s = *c->Settings;
  // An OPTIONS request without Access-Control-Request-Method is not a preflight and goes on to the
  // next handler.
  if (r.Method == "OPTIONS" && !r.Header.Get("Access-Control-Request-Method").empty()) {
    Debug(s, "Handler: Preflight request");
    Preflight(s, w, r);
    // Sent for refused preflights too, and after Preflight, since headers must be in place before
    // the status is written.
    w.WriteHeader(204);
    co_return;
  }
  Debug(s, "Handler: Actual request");
  // Runs before the next handler, which may send the header block itself.
  Actual(s, w, r);
  co_await c->Next->ServeHTTP(w, r);
}

}  // namespace

Middleware CORSHandler(plog::Logger logger, bool /*debug: a logger is always given*/) {
  auto s = std::make_shared<CORSSettings>();
  s->allow_origin = &CORSAllowLocalhostOrigin;
  s->AllowedMethods = {"GET", "POST", "HEAD"};
  s->AllowedHeaders = {"content-type", "authorization", "origin"};
  // In seconds, so a browser may reuse a preflight answer for up to one day.
  s->MaxAge = 86400;
  s->AllowCredentials = true;
  s->AllowPrivateNetwork = true;
  s->Logger = logger.With().Str("component", "cors").Logger();
  std::shared_ptr<const CORSSettings> settings = std::move(s);
  return [settings](phttp::HandlerPtr next) {
    // Each wrapped handler gets its own pair, while the settings are shared and const from here
    // on.
    auto c = std::make_shared<const CORS>(CORS{settings, std::move(next)});
    return phttp::MakeHandler(std::bind_front(&ServeCORS, std::move(c)));
  };
}

}  // namespace brinmor::common::httpserver
