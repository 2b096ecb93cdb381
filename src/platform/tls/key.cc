/*
 * Makes, parses and serializes private keys through OpenSSL. Generated and parsed keys both end up
 * in a PrivateKey that shares one reference-counted native key. PEM input is sent by block label
 * to the matching DER parser, and PEM output is built from the PKCS #8 form. Parse failures drop
 * OpenSSL's queued errors and return a fixed message, while failures to generate or marshal go
 * through the OpenSSL error helper.
 */
#include "platform/tls/key.h"

#include <openssl/decoder.h>
#include <openssl/pem.h>

#include "platform/base/format.h"
#include "platform/tls/openssl_internal.h"
#include "platform/tls/pem.h"

namespace brinmor::platform::tls {

namespace {

// Consumes the caller's reference: for a new key the count goes from 1 to 2 in FromNative and back
// to 1 here, so the caller must not free the key again.
PrivateKey Own(EVP_PKEY* key) {
  PrivateKey out = PrivateKey::FromNative(key);
  EVP_PKEY_free(key);  // FromNative took its own reference
  return out;
}

// A DER key in one exact structure of one key kind, through OpenSSL's decoders.
Result<PrivateKey> Decode(net::Bytes der, const char* structure, const char* type, std::string_view what) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return internal::OpenSSLError(Sprintf("failed to parse %s private key", what));
  const unsigned char* p = der.data();
  size_t len = der.size();
  ERR_clear_error();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  // The decoder lowers len to the number of bytes it did not use, so input with trailing data is
  // refused: a 118-byte key in a 120-byte buffer leaves 2. Freeing a null key does nothing.
  if (ok != 1 || key == nullptr || len != 0) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Errorf("failed to parse %s private key", what);
  }
  return Own(key);
}

}  // namespace

PrivateKey PrivateKey::FromNative(evp_pkey_st* key) {
  PrivateKey out;
  out.key_ = internal::ShareReference<EVP_PKEY_up_ref, EVP_PKEY_free>(key);
  return out;
}

Result<PrivateKey> PrivateKey::GenerateECDSA() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return internal::OpenSSLError("failed to generate ECDSA key");
  return Own(key);
}

Result<PrivateKey> PrivateKey::GenerateRSA(int bits) {
  // Checked while bits is still signed; a negative count would turn into a huge size_t in the cast
  // below.
  if (bits < 1024) return Errorf("failed to generate RSA key: %d bits is too small (at least 1024)", bits);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (key == nullptr) return internal::OpenSSLError("failed to generate RSA key");
  return Own(key);
}

Result<PrivateKey> PrivateKey::ParsePKCS1(net::Bytes der) { return Decode(der, "type-specific", "RSA", "PKCS #1"); }

Result<PrivateKey> PrivateKey::ParseSEC1(net::Bytes der) { return Decode(der, "type-specific", "EC", "SEC 1"); }

Result<PrivateKey> PrivateKey::ParsePKCS8(net::Bytes der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // d2i moves p past the structure it read, so p must land exactly on the end of the input;
  // anything after the key makes the parse fail.
  if (info == nullptr || p != der.data() + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    return Errorf("failed to parse PKCS #8 private key");
  }
  // The resulting key does not depend on info, which can therefore be freed before the result is
  // checked.
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) {
    ERR_clear_error();
    return Errorf("failed to parse PKCS #8 private key");
  }
  return Own(key);
}

Result<PrivateKey> PrivateKey::ParsePEM(std::string_view pem) {
  BRINMOR_TRY_ASSIGN(auto blocks, DecodePEM(pem));
  // Blocks with other labels, such as "EC PARAMETERS" ahead of an EC key, are skipped. The first
  // key block decides the result, even if parsing it fails and another key follows.
  for (const auto& b : blocks) {
    if (b.Type == "PRIVATE KEY") return ParsePKCS8(b.Bytes);
    if (b.Type == "RSA PRIVATE KEY") return ParsePKCS1(b.Bytes);
    if (b.Type == "EC PRIVATE KEY") return ParseSEC1(b.Bytes);
  }
  return Errorf("no private key found in PEM data");
}

Result<std::vector<uint8_t>> PrivateKey::MarshalPKCS8() const {
  if (!key_) return Errorf("no private key");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (info == nullptr) return internal::OpenSSLError("failed to marshal PKCS #8 private key");
  // A null pointer asks i2d to allocate the buffer, which then has to be freed here.
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return internal::OpenSSLError("failed to marshal PKCS #8 private key");
  std::vector<uint8_t> out(der, der + n);
  // The buffer holds the private key in the clear, so it is wiped as it is freed; PublicKeyDER has
  // only public bytes and uses a plain free.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

Result<std::string> PrivateKey::PEM() const {
  BRINMOR_TRY_ASSIGN(auto der, MarshalPKCS8());
  std::string pem = EncodePEM("PRIVATE KEY", der);
  // Wipes the intermediate DER copy; the returned text still contains the key, and its handling is
  // up to the caller.
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

Result<std::vector<uint8_t>> PrivateKey::PublicKeyDER() const {
  if (!key_) return Errorf("no private key");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) return internal::OpenSSLError("failed to marshal public key");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

KeyType PrivateKey::Type() const {
  // A default-constructed key has no native key to ask, so it reports kNone here and 0 from Bits.
  if (!key_) return KeyType::kNone;
  switch (EVP_PKEY_get_base_id(key_.get())) {
    case EVP_PKEY_RSA:
      return KeyType::kRSA;
    case EVP_PKEY_EC:
      return KeyType::kECDSA;
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
    default:
      return KeyType::kOther;
  }
}

int PrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

}  // namespace brinmor::platform::tls
