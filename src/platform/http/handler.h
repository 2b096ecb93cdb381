#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"

namespace brinmor::platform::http {

namespace asio = boost::asio;

// A write after the connection was hijacked, or a second hijack.
inline constexpr Sentinel ErrHijacked{"http: connection has been hijacked"};
// A body written for a HEAD request or a status that has none (1xx, 204, 304).
inline constexpr Sentinel ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
// More body written than the declared Content-Length.
inline constexpr Sentinel ErrContentLength{"http: wrote more than the declared Content-Length"};
// A writer that cannot hand over its connection.
inline constexpr Sentinel ErrNotSupported{"feature not supported"};

// How a handler answers. The header is sent with the first Write or Flush, or when the handler
// returns; until then Header() may be changed. A response of unknown length whose body outgrows a
// small buffer, or that is flushed, is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual http::Header& Header() = 0;
  // Sets the status; later calls are ignored. Writing without a status sends 200.
  virtual void WriteHeader(int status) = 0;
  virtual asio::awaitable<Status> Write(net::Bytes data) = 0;
  // Sends the header and everything written so far (server-sent events flush every event).
  virtual asio::awaitable<Status> Flush() = 0;
  // Takes the connection over, typically after WriteHeader(101): the status set so far is sent
  // first, then the raw connection is handed over, with the bytes the server had read beyond the
  // request. The server neither reads, writes nor closes it afterwards.
  virtual asio::awaitable<Result<net::ConnPtr>> Hijack() = 0;

  asio::awaitable<Status> WriteString(std::string s);
};

// Serves requests. ServeHTTP is awaited with the writer and the request alive until it returns.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// A handler made from a function. With g++ 12 the function is a named coroutine, with any state
// bound by value (std::bind_front(&Serve, state)); a capturing lambda must not be the coroutine.
using ServeFunc = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(ServeFunc fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  ServeFunc fn_;
};

inline HandlerPtr MakeHandler(ServeFunc fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

// Answers with a plain-text error: the message and a newline, "text/plain; charset=utf-8".
asio::awaitable<void> WriteError(ResponseWriter& w, std::string message, int code);
// Answers 404 with "404 page not found".
asio::awaitable<void> NotFound(ResponseWriter& w, Request& r);
HandlerPtr NotFoundHandler();
// Answers with a redirect to url (a path relative to the request is resolved against it).
asio::awaitable<void> Redirect(ResponseWriter& w, Request& r, std::string url, int code);
HandlerPtr RedirectHandler(std::string url, int code);

// Text made safe inside HTML elements and quoted attributes: & < > " and ' become entities.
std::string HTMLEscape(std::string_view s);

}  // namespace brinmor::platform::http
