#pragma once

// The OpenSSL side of the contexts; included by this package's .cc files only.

#include <string>
#include <vector>

#include "platform/tls/config.h"
#include "platform/tls/openssl_internal.h"

namespace brinmor::platform::tls {

struct ServerContext::Impl {
  ServerConfig Config;  // the settings as given; Config() hands them out
  internal::SslCtxPtr Ctx;  // built once from Config; shared by every connection
  std::string Alpn;  // next_protos in wire form
  // The DNS names of each configured certificate, for choosing one by SNI.
  std::vector<std::vector<std::string>> Names;

  // The configured certificate for a server name: exact names first, then "*." wildcards,
  // then the first certificate.
  KeyPairPtr Pick(const std::string& server_name) const;
};

struct ClientContext::Impl {
  ClientConfig Config;  // the settings as given; Config() hands them out
  internal::SslCtxPtr Ctx;  // built once from Config; shared by every connection
};

namespace internal {

// The index of the connection object in an SSL's extra data.
int ConnIndex();

// Protocols in ALPN wire form: each one byte of length and its bytes.
Result<std::string> AlpnWire(const std::vector<std::string>& protos);

// Installs a certificate chain and key on one connection.
Status UseKeyPair(SSL* ssl, const KeyPair& pair);

}  // namespace internal
}  // namespace brinmor::platform::tls
