#pragma once

// manifest.json.sig: an Ed25519 signature over the exact bytes of manifest.json, with the
// identifier of the key that made it. Signatures are made and checked over the bytes as they lie
// in the file, never over a re-encoded manifest: a reader verifies first and then parses the
// same bytes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "plugin/manifest/keys.h"

namespace brinmor::plugin::manifest {

inline constexpr Sentinel ErrSignatureInvalid{"manifest signature is invalid"};
inline constexpr Sentinel ErrUntrustedKey{"manifest signed by an untrusted key"};
inline constexpr Sentinel ErrUnsupportedAlgorithm{"unsupported manifest signature algorithm"};

inline constexpr std::string_view kAlgorithm = "ed25519";

// The content of manifest.json.sig.
struct Signature {
  std::string KeyID = {};  // KeyID of the public key that verifies it
  std::string Alg = {};    // "ed25519", the only algorithm
  std::string Sig = {};    // the 64-byte signature in padded standard base64

  static const platform::record::Record<Signature>& Fields();
};

// What Verify found: the key identifier the signature names (empty when the signature document
// cannot be read), and the failure, empty when the signature holds.
struct Verification {
  std::string KeyID;
  Error Err;
};

// Checks manifest signatures. Safe for concurrent use.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Verification Verify(std::string_view manifest, std::string_view signature) const = 0;
};

// A Verifier over a fixed set of trusted keys, indexed by key identifier; not changed after it
// is made.
class Ed25519Verifier final : public Verifier {
 public:
  explicit Ed25519Verifier(std::map<std::string, PublicKey> keys) : keys_(std::move(keys)) {}

  // Fails, with the key identifier once the document is read: a signature document that does
  // not decode or has a member no field takes ("%w: decode signature: %w", ErrSignatureInvalid);
  // an algorithm other than "ed25519" ("%w: %q", ErrUnsupportedAlgorithm); a key identifier not
  // among the keys ("%w: key id %q", ErrUntrustedKey); a value that is no base64 of 64 bytes
  // ("%w: malformed signature value", ErrSignatureInvalid); a signature that does not hold over
  // the exact manifest bytes (ErrSignatureInvalid itself).
  Verification Verify(std::string_view manifest, std::string_view signature) const override;

  // How many distinct keys it trusts.
  size_t Size() const { return keys_.size(); }

 private:
  std::map<std::string, PublicKey> keys_;
};

// A verifier trusting the keys; equal keys count once.
Ed25519Verifier NewEd25519Verifier(const std::vector<PublicKey>& keys);

// The bytes of manifest.json.sig for the exact manifest bytes: the key's identifier, "ed25519"
// and the signature, as indented JSON with a final newline.
Result<std::string> Sign(const PrivateKey& key, std::string_view manifest);

}  // namespace brinmor::plugin::manifest
