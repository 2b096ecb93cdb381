#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace brinmor::platform::tls {

enum class KeyType { kNone, kRSA, kECDSA, kEd25519, kOther };

// A private key (and its public half). Immutable once made; copies share the key.
class PrivateKey {
 public:
  PrivateKey() = default;

  // ECDSA on P-256.
  static Result<PrivateKey> GenerateECDSA();
  static Result<PrivateKey> GenerateRSA(int bits);

  // DER forms: PKCS #1 (RSA), PKCS #8 (any kind), SEC 1 (EC).
  static Result<PrivateKey> ParsePKCS1(net::Bytes der);
  static Result<PrivateKey> ParsePKCS8(net::Bytes der);
  static Result<PrivateKey> ParseSEC1(net::Bytes der);
  // The first key block of PEM text: "RSA PRIVATE KEY" (PKCS #1), "EC PRIVATE KEY" (SEC 1) or
  // "PRIVATE KEY" (PKCS #8).
  static Result<PrivateKey> ParsePEM(std::string_view pem);

  Result<std::vector<uint8_t>> MarshalPKCS8() const;
  // A "PRIVATE KEY" PEM block (PKCS #8).
  Result<std::string> PEM() const;
  // The public key as a DER SubjectPublicKeyInfo.
  Result<std::vector<uint8_t>> PublicKeyDER() const;

  bool IsValid() const { return key_ != nullptr; }
  KeyType Type() const;
  int Bits() const;

  // For the packages that talk to OpenSSL themselves (ACME, JOSE); the key stays owned here.
  evp_pkey_st* Native() const { return key_.get(); }
  // Takes one reference to key.
  static PrivateKey FromNative(evp_pkey_st* key);

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace brinmor::platform::tls
