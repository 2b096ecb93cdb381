#pragma once

// Ed25519 keys of release signing and their texts: the public key text operators put into
// plugins.trusted-keys ("ed25519:" and the standard base64 of the PKIX DER encoding), the
// 16-character key identifier, and the private key file (one PEM "PRIVATE KEY" block of PKCS #8).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::plugin::manifest {

inline constexpr std::string_view kPublicKeyPrefix = "ed25519:";

// An Ed25519 public key.
using PublicKey = std::array<uint8_t, 32>;

// An Ed25519 private key: the 32-byte seed followed by the 32-byte public key. Its bytes are
// wiped when it goes; it has no text form but MarshalPrivateKey's.
class PrivateKey {
 public:
  static constexpr size_t kSize = 64;

  explicit PrivateKey(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const std::array<uint8_t, kSize>& Bytes() const { return bytes_; }
  // The last 32 bytes.
  PublicKey Public() const;

 private:
  std::array<uint8_t, kSize> bytes_;
};

// A fresh key pair from the system's cryptographically secure random source.
Result<PrivateKey> GenerateKey();

// The first 12 bytes of the SHA-256 of the key's PKIX DER encoding, in unpadded base64url.
std::string KeyID(const PublicKey& key);
// "ed25519:" and the padded standard base64 of the key's PKIX DER encoding: 68 characters.
std::string FormatPublicKey(const PublicKey& key);
// The key of a public key text; white space around it is ignored.
Result<PublicKey> ParsePublicKey(std::string_view text);

// One PEM "PRIVATE KEY" block, without headers, of the key's PKCS #8 DER encoding.
Result<std::string> MarshalPrivateKey(const PrivateKey& key);
// The key of the first PEM block of data, which must be a PKCS #8 "PRIVATE KEY" of Ed25519.
Result<PrivateKey> ParsePrivateKey(std::string_view data);

namespace internal {
// The PKIX SubjectPublicKeyInfo DER encoding of the key (44 bytes).
std::string PublicKeyDER(const PublicKey& key);
}  // namespace internal

}  // namespace brinmor::plugin::manifest
