#pragma once

// Helpers for the tests of this package.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <utility>

#include "platform/net/conn.h"
#include "platform/net/wrapped_conn.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::tls::testing {

// Passes everything to the connection underneath; a test overrides what it watches or changes.
class Forwarding : public net::WrappedConn {
 public:
  explicit Forwarding(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
};

// A server and a client configuration for "localhost", the client trusting the server's
// self-signed certificate.
struct Contexts {
  std::shared_ptr<const ServerContext> Server;
  std::shared_ptr<const ClientContext> Client;
};

// A self-signed certificate for "localhost", valid for an hour.
inline Result<KeyPair> LocalhostPair() {
  SelfSignedOptions o;
  o.Subject.CommonName = "localhost";
  o.DnsNames = {"localhost"};
  o.Validity = Hour;
  return CreateSelfSigned(o);
}

inline Contexts MakeContexts(Version version) {
  auto pair = LocalhostPair();
  EXPECT_TRUE(pair.has_value());
  auto cert = std::make_shared<const KeyPair>(std::move(*pair));
  ServerConfig sc;
  sc.Certificates = {cert};
  sc.MaxVersion = version;
  ClientConfig cc;
  CertPool pool;
  pool.Add(cert->Leaf());
  cc.RootCas = pool;
  cc.ServerName = "localhost";
  return {*ServerContext::New(sc), *ClientContext::New(cc)};
}

// Both handshakes at once; each must succeed.
inline asio::awaitable<void> HandshakeBoth(ConnPtr client, ConnPtr server) {
  using namespace asio::experimental::awaitable_operators;
  auto [a, b] = co_await (client->Handshake(Background()) && server->Handshake(Background()));
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_TRUE(b.has_value()) << b.error().Message();
}

}  // namespace brinmor::platform::tls::testing
