#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/jose/algorithm.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace brinmor::platform::jose {

enum class KeyType { kRSA, kEC, kOKP, kOct };
// "RSA", "EC", "OKP", "oct": the JWK "kty" values.
std::string_view KeyTypeName(KeyType type);

// A signing or verification key as a JWK describes it: the key material and the members that
// restrict its use (kid, use, alg, key_ops). Immutable; copies share the material.
class Key {
 public:
  Key() = default;

  bool IsValid() const { return impl_ != nullptr; }
  KeyType Type() const;
  // "kid"; may be empty.
  const std::string& ID() const;
  // "crv" of EC and OKP keys ("P-256", "secp256k1", "Ed25519"); empty otherwise.
  const std::string& Curve() const;
  // "use" and "alg" as the JWK gave them; empty when absent.
  const std::string& Use() const;
  const std::string& DeclaredAlgorithm() const;
  // RSA modulus or curve size in bits; secret length in bits for "oct".
  int Bits() const;
  bool HasPrivate() const;

  // Whether the key may check signatures of alg. Each family is bound to one key type: HS* to
  // "oct", RS* and PS* to RSA of at least 2048 bits, ES* to EC on the curve the algorithm names,
  // EdDSA to OKP. A key whose "use" is not "sig", whose "alg" names another algorithm, or whose
  // "key_ops" leave out "verify", refuses too.
  Status CheckAlgorithm(Algorithm alg) const;

  // Checks signature over data; fails unless CheckAlgorithm passes and the signature is right.
  Status Verify(Algorithm alg, std::string_view data, std::string_view signature) const;
  // The JWS signature over data (raw r||s for ES*). Needs a private key (or the secret).
  Result<std::string> Sign(Algorithm alg, std::string_view data) const;

  // The public JWK (kty, kid, use, alg and the public members); "oct" keys have no public form.
  Result<nlohmann::ordered_json> PublicJWK() const;
  // The public key as a PEM "PUBLIC KEY" block (asymmetric keys only).
  Result<std::string> PublicKeyPEM() const;

  // For callers that talk to OpenSSL themselves; null for "oct". The key stays owned here.
  evp_pkey_st* Native() const;

  struct Impl;

 private:
  explicit Key(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Key> ParseJWK(const nlohmann::ordered_json& jwk);
  friend Key NewHMACKey(std::string secret, std::string kid);
  friend Result<Key> GenerateKey(Algorithm alg, std::string kid);
  friend Result<Key> KeyFromPrivate(evp_pkey_st* pkey, Algorithm alg, std::string kid);
  std::shared_ptr<const Impl> impl_;
};

// A JWK object (RFC 7517). Only public members are read from RSA, EC and OKP keys.
Result<Key> ParseJWK(const nlohmann::ordered_json& jwk);
Result<Key> ParseJWKText(std::string_view text);

// A shared secret for HS*.
Key NewHMACKey(std::string secret, std::string kid = {});

// A fresh key pair for alg, with "use" "sig" and "alg" set: RSA 2048 for RS* and PS*, the named
// curve for ES*, Ed25519 for EdDSA, a random secret of the hash's size for HS*. Blocking work
// (RSA generation takes tens of milliseconds): keep it off event loops.
Result<Key> GenerateKey(Algorithm alg, std::string kid);

// A signing key over a private key made elsewhere (an account key read from a file), for alg,
// with "use" "sig" and "alg" set. Takes a reference to pkey; refused when its kind or curve does
// not fit alg.
Result<Key> KeyFromPrivate(evp_pkey_st* pkey, Algorithm alg, std::string kid = {});

// The keys of a JWK set.
struct KeySet {
  std::vector<Key> Keys;  // the usable keys, in the set's order
  // Keys of the set that were left out (unknown "kty", bad members), one text each.
  std::vector<std::string> Skipped;
};

// A JWK set {"keys": [...]}. Keys that cannot be used are skipped and named in Skipped, as a set
// may carry kinds this reader does not know; a document that is no set fails.
Result<KeySet> ParseJWKSet(const nlohmann::ordered_json& set);
Result<KeySet> ParseJWKSetText(std::string_view text);
// {"keys": [public JWKs]}; keys without a public form are left out.
nlohmann::ordered_json PublicJWKSet(const std::vector<Key>& keys);

}  // namespace brinmor::platform::jose
