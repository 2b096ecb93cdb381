#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/wrapped_conn.h"
#include "platform/tls/config.h"
#include "platform/tls/x509.h"

namespace brinmor::platform::tls {

// What a handshake settled.
struct ConnectionState {
  bool HandshakeComplete = false;  // false until the handshake has succeeded; the rest is empty then
  std::string Version;       // "TLSv1.3"
  std::string CipherSuite;  // "TLS_AES_128_GCM_SHA256"
  // Server side: the name the client asked for (SNI); client side: the name verified.
  std::string ServerName;
  std::string NegotiatedProtocol;  // ALPN, empty when none
  // The peer's certificates as sent, leaf first.
  std::vector<Certificate> PeerCertificates;
  // The peer's certificate was verified against the configured roots or client CAs.
  bool Verified = false;
};

// TLS over any net::Conn; itself a net::Conn. The handshake runs in Handshake, or in the first
// Read or Write. One read and one write may be outstanding at once, on the executor of the
// connection underneath (which is this connection's executor). Deadlines are those of the
// connection underneath. CloseWrite sends close_notify and then half-closes the connection
// underneath; a peer's close_notify, or the end of the stream underneath, reads as ErrEOF.
// Close closes the connection underneath at once, without close_notify.
class Conn : public net::WrappedConn {
 public:
  static std::shared_ptr<Conn> Server(net::ConnPtr conn, std::shared_ptr<const ServerContext> config);
  // server_name overrides the configuration's, for verification and SNI.
  static std::shared_ptr<Conn> Client(net::ConnPtr conn, std::shared_ptr<const ClientContext> config,
                                      std::string server_name = "");

  // Runs the handshake once; later calls return its result. When ctx ends first, the
  // connection underneath is closed and ctx's error returned.
  virtual asio::awaitable<Status> Handshake(Context ctx) = 0;
  virtual ConnectionState State() const = 0;

 protected:
  explicit Conn(net::ConnPtr under) : WrappedConn(std::move(under)) {}
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace brinmor::platform::tls
