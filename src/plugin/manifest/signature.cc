/*
 * Signs manifest bytes with Ed25519 through OpenSSL and checks such signatures against a fixed set
 * of keys. Sign wraps the raw signature in a JSON document that names the key by its identifier.
 * Verify decodes that document, finds the key under the identifier and only then does the
 * cryptographic check. Both take the manifest as plain bytes and never parse it.
 */
#include "plugin/manifest/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/base/format.h"
#include "platform/tls/openssl_internal.h"
#include "plugin/manifest/encoding.h"
#include "plugin/manifest/json_text.h"

namespace brinmor::plugin::manifest {

namespace record = platform::record;

namespace {

using SigPkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

constexpr size_t kSignatureSize = 64;

// Plain Ed25519 (no pre-hash, no context) of data under the public key.
bool Ed25519Holds(const PublicKey& key, std::string_view data, std::string_view sig) {
  ERR_clear_error();
  SigPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The chain stops at the first null or failure, so no later call sees a missing object.
  // EVP_DigestVerify can return 0 or a negative value on failure, hence the comparison with 1.
  bool ok = pkey != nullptr && ctx != nullptr &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // The error queue belongs to the thread; entries left by a failed check would show up in a
  // later, unrelated OpenSSL report.
  ERR_clear_error();
  return ok;
}

}  // namespace

// Built once, on the first call. The name "key-id" appears as "key_id" in the JSON document.
const record::Record<Signature>& Signature::Fields() {
  static const auto fields = record::Record<Signature>()
      .Field(BRINMOR_FIELD(KeyID), "key-id").Doc("identifier of the key that made the signature")
      .Field(BRINMOR_FIELD(Alg), "alg").Doc("signature algorithm, ed25519")
      .Field(BRINMOR_FIELD(Sig), "sig").Doc("the signature in standard base64");
  return fields;
}

Verification Ed25519Verifier::Verify(std::string_view manifest, std::string_view signature) const {
  Signature doc;
  if (Status s = internal::DecodeStrictJson(signature, doc); !s)
    return {"", Errorf("%w: decode signature: %w", ErrSignatureInvalid, s.error())};
  // The match is exact, so "Ed25519" is refused.
  if (doc.Alg != kAlgorithm) return {doc.KeyID, Errorf("%w: %q", ErrUnsupportedAlgorithm, doc.Alg)};
  auto key = keys_.find(doc.KeyID);
  if (key == keys_.end()) return {doc.KeyID, Errorf("%w: key id %q", ErrUntrustedKey, doc.KeyID)};
  std::optional<std::string> sig = internal::Base64Decode(doc.Sig);
  // A value of the wrong length is refused here and never reaches OpenSSL.
  if (!sig || sig->size() != kSignatureSize)
    return {doc.KeyID, Errorf("%w: malformed signature value", ErrSignatureInvalid)};
  if (!Ed25519Holds(key->second, manifest, *sig)) return {doc.KeyID, Error(ErrSignatureInvalid)};
  return {doc.KeyID, Error()};
}

Ed25519Verifier NewEd25519Verifier(const std::vector<PublicKey>& keys) {
  std::map<std::string, PublicKey> by_id;
  // emplace keeps the first entry for an identifier, so a key given twice is stored once.
  for (const PublicKey& key : keys) by_id.emplace(KeyID(key), key);
  return Ed25519Verifier(std::move(by_id));
}

Result<std::string> Sign(const PrivateKey& key, std::string_view manifest) {
  const PublicKey pub = key.Public();
  ERR_clear_error();
  // Bytes() holds the private seed in its first 32 bytes and the public half after it; only the
  // seed is loaded.
  SigPkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Bytes().data(), 32), &EVP_PKEY_free);
  if (pkey == nullptr) return Error(platform::tls::internal::OpenSSLReasons("cannot load the ed25519 key"));
  // The signature is filed under the identifier of the stored public half; a key whose halves
  // disagree would sign under one identifier with another key.
  PublicKey derived{};
  size_t derived_len = derived.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &derived_len) != 1 || derived != pub)
    return Error("private key does not match its public key");
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char raw[kSignatureSize];
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  size_t len = sizeof raw;
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), raw, &len, reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1 ||
      len != kSignatureSize)
    return Error(platform::tls::internal::OpenSSLReasons("ed25519 signing failed"));
  Signature doc{.KeyID = KeyID(pub),
                .Alg = std::string(kAlgorithm),
                .Sig = internal::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len))};
  return internal::IndentedJson(doc);
}

}  // namespace brinmor::plugin::manifest
