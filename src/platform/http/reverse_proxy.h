#pragma once

// A reverse proxy: a handler that sends each request on to a target and streams the answer
// back. Hop-by-hop fields go in neither direction, bodies are streamed both ways (never held
// whole), connections to a target are kept alive between requests, and an `Upgrade` (a
// WebSocket) is passed through: after the target's 101 the two connections are copied both
// ways, each direction half-closed on its own. A target that cannot be reached is answered 502.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace brinmor::platform::http {

struct ReverseProxyOptions {
  // Aims the outbound request at the target (its URL and Host) and adds what the target should
  // be told. It runs on a copy of the inbound request, from which the hop-by-hop fields and the
  // inbound Forwarded, X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto have already been
  // removed; `in` is the request as received. Required.
  std::function<void(Request& out, const Request& in)> Rewrite;
  // The settings of the connections to targets. Each event loop gets a client of its own made
  // from them, with its own pool of idle connections per target, so that a connection is only
  // used on the loop that dialled it. Proxy and redirects are ignored: requests go straight to
  // the address that Dial is given, and a redirect is the client's to follow; the pool's size is
  // MaxIdleConnsPerTarget below, not the client's MaxIdleConnsPerHost.
  ClientConfig Transport;
  // Idle connections kept per target on each loop. A proxy has as many exchanges with a target
  // at once as it has busy clients, so a pool smaller than that closes connections after their
  // answers and dials new ones for the next requests (a client's default of 2 did so for
  // nearly every request under load).
  int MaxIdleConnsPerTarget = 256;
  // One line per failure, starting with the file and line that report it
  // ("reverse_proxy.cc:120: http: proxy error: ..."); standard error when empty.
  std::function<void(std::string_view)> ErrorLog;
  // A proxied exchange whose connections move no byte for this long is ended; so is an
  // upgraded connection. The server's limits on the whole request and answer do not apply to a
  // proxied exchange: a long download or a WebSocket runs as long as it is not idle. Zero: no
  // limit at all.
  Duration IdleTimeout;
};

// The proxy as a handler.
class ReverseProxyHandler : public Handler {
 public:
  // Closes the idle connections to targets of every loop's pool; connections in use finish their
  // exchanges, and later requests dial anew.
  virtual void CloseIdleConnections() = 0;
};

// The proxy; Rewrite must be set.
std::shared_ptr<ReverseProxyHandler> NewReverseProxy(ReverseProxyOptions options);

// Removes the fields that concern only one connection: those named by Connection, and
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te,
// Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(Header& h);

// The protocol a request asks to switch to (its Upgrade field when Connection lists "upgrade"),
// or empty.
std::string UpgradeType(const Header& h);

}  // namespace brinmor::platform::http
