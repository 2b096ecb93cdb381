#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"

namespace brinmor::platform::http {

// What Serve returns once Shutdown or Close has been called.
inline constexpr Sentinel ErrServerClosed{"http: Server closed"};

// The life of a served connection, reported to ServerConfig::OnConnState.
enum class ConnState {
  kNew,       // accepted, no request yet
  kActive,    // a request is being read or served
  kIdle,      // between requests of a keep-alive connection
  kHijacked,  // taken over by a handler; no longer the server's
  kClosed,    // closed by the server (a hijacked connection never gets here)
};
std::string_view ConnStateName(ConnState s);  // "new", "active", "idle", "hijacked", "closed"

struct ServerConfig {
  HandlerPtr Handler;  // answers every request; never null (the constructor checks)
  // The whole request, header and body; zero: no limit.
  Duration ReadTimeout;
  // The request header; zero: ReadTimeout applies; negative: no limit of its own.
  Duration ReadHeaderTimeout;
  // The response, from the end of the request header; zero: no limit.
  Duration WriteTimeout;
  // Waiting for the next request on a keep-alive connection; zero: ReadTimeout; negative: none.
  Duration IdleTimeout;
  // The largest request header accepted; larger ones are answered 431.
  size_t MaxHeaderBytes = 1 << 20;
  // Called on the connection's executor at every change of state; connections call it
  // concurrently.
  std::function<void(const net::Conn&, ConnState)> OnConnState;
  // One line per failure the server cannot answer (a handler that threw, an accept error);
  // standard error when empty.
  std::function<void(std::string_view)> ErrorLog;
};

// An HTTP/1.1 server. Each accepted connection is served on a task of its own, on the
// connection's strand; requests on one connection are served one after another. A listener of
// TLS connections (tls::NewListener) gives TLS: the handshake runs on the connection's task
// within the header limit, and a failed one is logged as "http: TLS handshake error from
// <address>: <reason>". Only HTTP/1.1 is spoken: the TLS configuration must not offer h2.
// Marks the answer to r as a stream (a long download, a proxied body, an event stream, a
// WebSocket before its takeover), which the exchange's whole limits would cut: from the call on,
// the whole-request read limit (ServerConfig::ReadTimeout) and the whole-answer write limit
// (WriteTimeout) no longer apply. Instead each read of the request body and each write of the
// answer has the idle limit of its own, so a client that stops sending or reading is still let
// go; between them (the handler waiting for what it streams) nothing is bounded. A zero idle
// limit: none at all. Called by the handler on the connection's loop; does nothing for a request
// that no Server of this package received.
void StreamResponse(const Request& r, Duration idle);
// The same with the server's own limits as the idle limits: ReadTimeout for each read of the
// body, WriteTimeout for each write.
void StreamResponse(const Request& r);

class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until the listener fails, Shutdown or Close is called (then
  // ErrServerClosed), or ctx ends (which closes the server). Request contexts derive from ctx.
  // The listener is closed when Serve returns.
  asio::awaitable<Status> Serve(Context ctx, net::ListenerPtr listener);

  // Stops accepting, starts the shutdown functions, closes idle connections and waits for active
  // requests to finish. When ctx ends first, closes every connection (their requests' contexts
  // end) and returns ctx's error.
  asio::awaitable<Status> Shutdown(Context ctx);

  // Closes the listeners and every connection at once.
  void Close();

  // A function started, on a task of its own, when Shutdown begins (to end long-lived streams).
  void RegisterOnShutdown(std::function<void()> fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brinmor::platform::http
