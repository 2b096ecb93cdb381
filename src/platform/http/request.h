#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/body.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace brinmor::platform::http {

// What a TLS connection negotiated, as plain data.
struct TLSState {
  std::string Version;             // "TLSv1.3"
  std::string ServerName;          // the name the client asked for (SNI)
  std::string NegotiatedProtocol;  // the ALPN protocol, or empty
  bool HandshakeComplete = false;  // false while the handshake is still under way
  bool PeerCertificates = false;  // the peer presented a certificate
};

// An HTTP request: received by a server, or to be sent by a client. Copies share the body.
class Request {
 public:
  Request() = default;
  explicit Request(brinmor::Context ctx) : ctx_(std::move(ctx)) {}

  std::string Method = "GET";  // as on the request line ("GET", "CONNECT")
  http::URL URL;  // server side: the request target parsed, host only in absolute form
  std::string Proto = "HTTP/1.1";  // "HTTP/1.0" or "HTTP/1.1"
  int ProtoMajor = 1;  // always 1: only HTTP/1.x is spoken
  int ProtoMinor = 1;  // 0 or 1, as Proto
  http::Header Header;  // server side: without "Host", which is in Host
  // The declared body length; -1 when unknown (chunked).
  int64_t ContentLength = 0;
  // The host the request is for: the Host header, or the host of an absolute target.
  std::string Host;
  // Server side: the client asked to close the connection after the answer. Client side: close
  // the connection after this request.
  bool Close = false;
  // Server side: the request target as received, the peer's and our own address.
  std::string RequestURI;
  std::string RemoteAddr;
  std::string LocalAddr;
  std::optional<TLSState> TLS;
  // The body; never null on a server. A client sends a null body as none.
  BodyPtr Body;
  // The route pattern that matched, set by the multiplexer.
  std::string Pattern;

  // A request for a client. The method defaults to GET; a body given here is sent with its length.
  static Result<Request> New(brinmor::Context ctx, std::string method, std::string_view url,
                             std::optional<std::string> body = std::nullopt);

  // Ends when the client goes away, the server stops, or (client side) the caller gives up.
  const brinmor::Context& Context() const { return ctx_; }
  // A shallow copy bound to another context.
  Request WithContext(brinmor::Context ctx) const;

  // The value of a wildcard of the matched pattern ("{id}"), or empty.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of a query parameter, or empty.
  std::string QueryValue(std::string_view name) const;

  // Reads the body to its end; ErrBodyTooLarge past limit bytes.
  asio::awaitable<Result<std::string>> ReadBody(size_t limit) const;

  // Sets a body held in memory and its length.
  void SetBody(std::string body);

 private:
  brinmor::Context ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

}  // namespace brinmor::platform::http
