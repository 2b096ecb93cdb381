#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/tls/key.h"
#include "platform/tls/x509.h"

namespace brinmor::platform::tls {

// A certificate chain, leaf first, with the leaf's private key: what a server presents, or a
// client when asked for a certificate.
struct KeyPair {
  std::vector<Certificate> Chain;
  PrivateKey Key;

  const Certificate& Leaf() const { return Chain.front(); }

  // The certificates of cert_pem and the key of key_pem, checked to belong together.
  static Result<KeyPair> FromPEM(std::string_view cert_pem, std::string_view key_pem);
};

using KeyPairPtr = std::shared_ptr<const KeyPair>;

// Whether key is the private half of the certificate's public key.
bool KeyMatchesCertificate(const PrivateKey& key, const Certificate& cert);

// FromPEM over two files. Blocking file reads: call it off the I/O threads.
Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace brinmor::platform::tls
