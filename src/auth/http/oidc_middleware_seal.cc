/*
 * Encrypts and authenticates short strings so that they can be stored as cookie text. New fixes
 * the key once; after that Seal and Open share only that key and the byte layout of nonce,
 * ciphertext and tag, so a change to the layout in one must be mirrored in the other. The name
 * goes in as associated data: it affects the tag but is not stored in the output, so the caller of
 * Open has to supply it again.
 */
#include "auth/http/oidc_middleware_seal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/jose/base64url.h"

namespace brinmor::auth::http::oidc_middleware {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// Separates this key from any other use of the same secret.
constexpr std::string_view kLabel = "brinmor oidc cookie seal v1";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<Sealer> Sealer::New(std::string_view secret) {
  Sealer s;
  // With a random key, values can be opened only by this Sealer or a copy of it; those sealed
  // before a restart are refused afterwards.
  if (secret.empty()) {
    if (RAND_bytes(s.key_.data(), static_cast<int>(s.key_.size())) != 1) return Error("no random bytes for a cookie key");
    return s;
  }
  unsigned int n = 0;
  // The secret is the HMAC key and the label its message. SHA-256 yields 32 bytes, exactly the
  // size of key_, and the check on n keeps a partly filled key from being used.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), Bytes(kLabel), kLabel.size(), s.key_.data(),
           &n) == nullptr ||
      n != s.key_.size())
    return Error("cannot derive the cookie key");
  return s;
}

Result<std::string> Sealer::Seal(std::string_view name, std::string_view plaintext) const {
  // One buffer holds all three parts: a 4-byte plaintext takes 12 + 4 + 16 = 32 bytes, which
  // become 43 base64url characters.
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonce) != 1) return Error("no random bytes for a cookie nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The update with a null output passes the name as associated data and has to precede the
  // plaintext. The tag can be fetched only after the final call, which adds no bytes in GCM.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(name), static_cast<int>(name.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonce, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, nonce + kNonce + plaintext.size()) != 1)
    return Error("cannot seal a cookie value");
  return platform::jose::Base64URLEncode(out);
}

Result<std::string> Sealer::Open(std::string_view name, std::string_view sealed) const {
  const Error bad("cookie value is not sealed by this service");
  auto raw = platform::jose::Base64URLDecode(sealed);
  // The minimum of 28 bytes is a sealed empty value; anything shorter would make the unsigned
  // subtraction below wrap.
  if (!raw || raw->size() < kNonce + kTag) return bad;
  const auto* in = Bytes(*raw);
  const size_t n = raw->size() - kNonce - kTag;
  std::string out(n, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  std::array<unsigned char, kTag> tag;
  std::copy(in + kNonce + n, in + raw->size(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The plaintext is already in out before the final call compares the tag, so out may be returned
  // only once the whole chain has succeeded. Each failure gives the same error, whatever its
  // cause.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(name), static_cast<int>(name.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, in + kNonce, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1)
    return bad;
  return out;
}

}  // namespace brinmor::auth::http::oidc_middleware
