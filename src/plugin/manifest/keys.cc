#include "plugin/manifest/keys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/jose/base64url.h"
#include "platform/tls/openssl_internal.h"
#include "plugin/manifest/encoding.h"

namespace brinmor::plugin::manifest {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;

constexpr std::string_view kPrivateKeyPemType = "PRIVATE KEY";
constexpr size_t kKeyIDBytes = 12;

// The 32-byte seed and public key of an Ed25519 key held by OpenSSL.
Result<PrivateKey> PrivateKeyOf(EVP_PKEY* pkey) {
  std::array<uint8_t, PrivateKey::kSize> bytes{};
  size_t seed_len = 32, pub_len = 32;
  bool ok = EVP_PKEY_get_raw_private_key(pkey, bytes.data(), &seed_len) == 1 && seed_len == 32 &&
            EVP_PKEY_get_raw_public_key(pkey, bytes.data() + 32, &pub_len) == 1 && pub_len == 32;
  PrivateKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) return Error(platform::tls::internal::OpenSSLReasons("cannot read the ed25519 key"));
  return key;
}

}  // namespace

PrivateKey::~PrivateKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

PublicKey PrivateKey::Public() const {
  PublicKey pub{};
  std::copy(bytes_.begin() + 32, bytes_.end(), pub.begin());
  return pub;
}

Result<PrivateKey> GenerateKey() {
  ERR_clear_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return Error(platform::tls::internal::OpenSSLReasons("key generation failed"));
  PkeyPtr pkey(raw, &EVP_PKEY_free);
  return PrivateKeyOf(pkey.get());
}

std::string KeyID(const PublicKey& key) {
  const std::string der = internal::PublicKeyDER(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return platform::jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), kKeyIDBytes));
}

std::string FormatPublicKey(const PublicKey& key) {
  return std::string(kPublicKeyPrefix) + internal::Base64Encode(internal::PublicKeyDER(key));
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  text = TrimSpace(text);
  if (!text.starts_with(kPublicKeyPrefix)) return Errorf("public key must start with %q", kPublicKeyPrefix);
  std::optional<std::string> der = internal::Base64Decode(text.substr(kPublicKeyPrefix.size()));
  if (!der) return Errorf("decode public key: %w", Error("illegal base64 data"));
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), &EVP_PKEY_free);
  if (pkey == nullptr)
    return Errorf("parse public key: %w", Error(platform::tls::internal::OpenSSLReasons("malformed PKIX public key")));
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
    return Errorf("parse public key: %w", Error("trailing data after the PKIX public key"));
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return Error("public key is not ed25519");
  PublicKey key{};
  size_t len = key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &len) != 1 || len != key.size())
    return Errorf("parse public key: %w", Error(platform::tls::internal::OpenSSLReasons("cannot read the ed25519 key")));
  return key;
}

Result<std::string> MarshalPrivateKey(const PrivateKey& key) {
  ERR_clear_error();
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Bytes().data(), 32), &EVP_PKEY_free);
  if (pkey == nullptr) return Error(platform::tls::internal::OpenSSLReasons("cannot load the ed25519 key"));
  Pkcs8Ptr info(EVP_PKEY2PKCS8(pkey.get()), &PKCS8_PRIV_KEY_INFO_free);
  if (info == nullptr) return Error(platform::tls::internal::OpenSSLReasons("cannot encode the key as PKCS #8"));
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return Error(platform::tls::internal::OpenSSLReasons("cannot encode the key as PKCS #8"));
  std::string pem = internal::PemEncode(kPrivateKeyPemType, std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return pem;
}

Result<PrivateKey> ParsePrivateKey(std::string_view data) {
  std::optional<internal::PemBlock> block = internal::PemDecodeFirst(data);
  if (!block || block->Type != kPrivateKeyPemType) return Error("no PKCS #8 PRIVATE KEY PEM block found");
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->Bytes.size())),
                &PKCS8_PRIV_KEY_INFO_free);
  const bool whole = p == reinterpret_cast<const unsigned char*>(block->Bytes.data()) + block->Bytes.size();
  OPENSSL_cleanse(block->Bytes.data(), block->Bytes.size());
  if (info == nullptr)
    return Errorf("parse private key: %w", Error(platform::tls::internal::OpenSSLReasons("malformed PKCS #8 key")));
  if (!whole) return Errorf("parse private key: %w", Error("trailing data after the PKCS #8 key"));
  PkeyPtr pkey(EVP_PKCS82PKEY(info.get()), &EVP_PKEY_free);
  if (pkey == nullptr)
    return Errorf("parse private key: %w", Error(platform::tls::internal::OpenSSLReasons("unsupported PKCS #8 key")));
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return Error("private key is not ed25519");
  return PrivateKeyOf(pkey.get());
}

namespace internal {

std::string PublicKeyDER(const PublicKey& key) {
  ERR_clear_error();
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  unsigned char* der = nullptr;
  int len = pkey ? i2d_PUBKEY(pkey.get(), &der) : -1;
  BRINMOR_CHECK(len > 0, Sprintf("marshal ed25519 public key: %v", platform::tls::internal::OpenSSLReasons("unknown error")));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace internal

}  // namespace brinmor::plugin::manifest
