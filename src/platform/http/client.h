#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/body.h"
#include "platform/http/header.h"
#include "platform/http/proxy.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"
#include "platform/tls/config.h"

namespace brinmor::platform::http {

// An answer to a client's request. Read the body to its end (or drop the response) so the
// connection can serve another request.
struct Response {
  int StatusCode = 0;  // the status line's code (200)
  std::string Status;  // "200 OK"
  std::string Proto = "HTTP/1.1";  // "HTTP/1.0" or "HTTP/1.1", as the server answered
  http::Header Header;  // the answer's header fields, names canonical
  // The declared body length; -1 when unknown.
  int64_t ContentLength = -1;
  // Never null; empty when the answer has no body.
  BodyPtr Body;
  std::optional<TLSState> TLS;
  // After 101 Switching Protocols: the connection, with whatever the server sent after its
  // answer. It is the caller's to use and close.
  net::ConnPtr Upgraded;

  asio::awaitable<Result<std::string>> ReadBody(size_t limit) const { return ReadAll(Body, limit); }
};

// How the client dials: network ("tcp") and address (host:port).
using ClientDialFunc = DialFunc;
// The proxy for a request; none for a direct connection.
using ProxyFunc = std::function<Result<std::optional<URL>>(const Request&)>;

struct ClientConfig {
  // The whole exchange, reading the body included; zero: only the context bounds it.
  Duration Timeout;
  // Sent as User-Agent when the request sets none.
  std::string UserAgent;
  // The proxy of each request; null: always direct.
  ProxyFunc Proxy = ProxyFromEnvironment;
  // null: net::Dial.
  ClientDialFunc Dial;
  // Redirects followed before the answer is returned; zero returns redirects as they are.
  int MaxRedirects = 0;
  // Idle connections kept per host and how long they stay usable.
  int MaxIdleConnsPerHost = 2;
  Duration IdleConnTimeout = 90 * Second;
  bool DisableKeepAlives = false;
  // The largest response header accepted.
  uint32_t MaxResponseHeaderBytes = 1 << 20;
  // How https servers are verified; null: the system's roots, the URL's host as the name.
  std::shared_ptr<const tls::ClientContext> TLS;
  // Edits each request once before it is sent (adds credentials, say), within Timeout; a redirect
  // to another host drops the Authorization it set. Its error ends the call. null: none.
  std::function<asio::awaitable<Status>(Context ctx, Request* request)> EditRequest;
};

// An HTTP/1.1 client with a pool of keep-alive connections. Safe to share between tasks; each
// call works on its own request. Copies share the pool.
class Client {
 public:
  explicit Client(ClientConfig config = {});

  // Sends the request and reads the answer's header; a status of any value is no error. ctx (and
  // Timeout) bound the exchange including the body; the request's own context is not consulted.
  asio::awaitable<Result<Response>> Do(Context ctx, Request request);
  asio::awaitable<Result<Response>> Get(Context ctx, std::string url);

  void CloseIdleConnections();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brinmor::platform::http
