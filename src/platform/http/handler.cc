/*
 * Builds the stock answers that handlers share: plain-text errors, the 404 page and redirects.
 * Headers are set before WriteHeader, then a short body follows whose write result is dropped, as
 * the status has already been given.
 */
#include "platform/http/handler.h"

#include <functional>

namespace brinmor::platform::http {

// The string is held by value in the coroutine's frame, so its bytes stay valid until Write is
// done.
asio::awaitable<Status> ResponseWriter::WriteString(std::string s) {
  co_return co_await Write(net::AsBytes(s));
}

asio::awaitable<void> WriteError(ResponseWriter& w, std::string message, int code) {
  // A length set earlier for the intended body would not fit the error text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  message += '\n';
  (void)co_await w.Write(net::AsBytes(message));
}

asio::awaitable<void> NotFound(ResponseWriter& w, Request&) { co_await WriteError(w, "404 page not found", 404); }

HandlerPtr NotFoundHandler() { return MakeHandler(&NotFound); }

// Works in one pass over the input, so the ampersands it adds are not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

asio::awaitable<void> ServeRedirect(std::string url, int code, ResponseWriter& w, Request& r) {
  co_await Redirect(w, r, std::move(url), code);
}

}  // namespace

asio::awaitable<void> Redirect(ResponseWriter& w, Request& r, std::string url, int code) {
  // A relative target is taken relative to the request's path, as browsers would.
  if (auto u = URL::Parse(url); u && u->Scheme.empty() && u->Host.empty()) {
    if (url.empty() || url[0] != '/') {
      // For the path "/a/b" and the target "c/?x=1", dir is "/a/" and the result "/a/c/?x=1".
      std::string old = r.URL.Path.empty() ? "/" : r.URL.Path;
      auto slash = old.rfind('/');
      std::string dir = old.substr(0, slash + 1);
      std::string query;
      // The query is set aside so that cleaning the path cannot alter dots or slashes in it.
      if (auto q = url.find('?'); q != std::string::npos) {
        query = url.substr(q);
        url.resize(q);
      }
      bool trailing = !url.empty() && url.back() == '/';
      url = CleanPath(dir + url);
      if (trailing && !url.ends_with('/')) url += '/';
      url += query;
    }
  }
  // Read before the type is set below; a caller's own type also suppresses the HTML body.
  bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", url);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.Method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    (void)co_await w.Write(net::AsBytes(body));
  }
}

HandlerPtr RedirectHandler(std::string url, int code) {
  return MakeHandler(std::bind_front(&ServeRedirect, std::move(url), code));
}

}  // namespace brinmor::platform::http
