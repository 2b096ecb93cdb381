/*
 * Builds a certificate chain and private key from PEM text or from two files, and refuses a pair
 * that does not belong together. LoadKeyPair reads both files and hands the text to FromPEM, which
 * parses the chain, then the key, and ends with KeyMatchesCertificate. The first step to fail
 * decides the error.
 */
#include "platform/tls/key_pair.h"

#include "platform/base/format.h"
#include "platform/tls/files.h"
#include "platform/tls/openssl_internal.h"

namespace brinmor::platform::tls {

bool KeyMatchesCertificate(const PrivateKey& key, const Certificate& cert) {
  if (!key.IsValid() || !cert.IsValid()) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert.Native());
  // EVP_PKEY_eq gives 0 for different keys and negative values for different or unsupported key
  // types, so anything but 1 is a mismatch. pub is borrowed from the certificate and must not be
  // freed.
  bool match = pub != nullptr && EVP_PKEY_eq(pub, key.Native()) == 1;
  // A failed comparison can leave entries on the thread's error queue, which would turn up in the
  // text of a later, unrelated OpenSSLError.
  ERR_clear_error();
  return match;
}

Result<KeyPair> KeyPair::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = Certificate::ParsePEM(cert_pem);
  if (!chain) return Errorf("failed to read certificate: %w", chain.error());
  auto key = PrivateKey::ParsePEM(key_pem);
  if (!key) return Errorf("failed to read private key: %w", key.error());
  // ParsePEM returns an error rather than an empty chain, so front() exists. The rest of the chain
  // is not compared with anything here.
  if (!KeyMatchesCertificate(*key, chain->front())) return Errorf("private key does not match public key");
  return KeyPair{std::move(*chain), std::move(*key)};
}

Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  BRINMOR_TRY_ASSIGN(std::string cert_pem, ReadFile(cert_path));
  BRINMOR_TRY_ASSIGN(std::string key_pem, ReadFile(key_path));
  return KeyPair::FromPEM(cert_pem, key_pem);
}

}  // namespace brinmor::platform::tls
