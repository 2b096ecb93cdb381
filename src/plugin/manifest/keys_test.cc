#include "plugin/manifest/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "plugin/manifest/encoding.h"
#include "plugin/manifest/testing/release.h"

namespace brinmor::plugin::manifest {
namespace BRINMOR_UNITY_ID {

// RFC 8032, section 7.1, test 1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

PrivateKey Rfc8032Key() {
  std::string bytes = *internal::HexDecode(std::string(kSeedHex) + kPublicHex);
  std::array<uint8_t, PrivateKey::kSize> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return PrivateKey(raw);
}

// A key of another kind made by OpenSSL: its PKIX and PKCS #8 DER encodings.
struct ForeignKey {
  std::string Public;
  std::string Private;
};
ForeignKey MakeForeignKey(const char* kind) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      std::string_view(kind) == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ForeignKey out;
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pkey.get(), &der);
  out.Public.assign(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey.get());
  der = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  out.Private.assign(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

TEST(PublicKeyText, HasTheFixedFormAndIdentifier) {
  const PublicKey pub = Rfc8032Key().Public();
  // The SubjectPublicKeyInfo of RFC 8410: a fixed 12-byte head, then the key.
  EXPECT_EQ(FormatPublicKey(pub), "ed25519:MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(KeyID(pub), "BuP9j9opu2CrWVV9");
  for (int i = 0; i < 3; ++i) {
    Result<PrivateKey> fresh = GenerateKey();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    EXPECT_EQ(FormatPublicKey(fresh->Public()).size(), 68u);
    EXPECT_EQ(KeyID(fresh->Public()).size(), 16u);
    EXPECT_NE(fresh->Public(), pub);
  }
}

TEST(PublicKeyText, RoundTripsWithBlanksAround) {
  Result<PrivateKey> key = GenerateKey();
  ASSERT_TRUE(key.has_value());
  const std::string text = FormatPublicKey(key->Public());
  for (const std::string& given : {text, text + "\n", "  " + text + " \t\r\n"}) {
    SCOPED_TRACE(given);
    Result<PublicKey> parsed = ParsePublicKey(given);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(*parsed, key->Public());
  }
}

TEST(PublicKeyText, RefusesWhatIsNoEd25519KeyText) {
  const std::string good = FormatPublicKey(Rfc8032Key().Public());
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;  // the whole message, or its beginning when it ends with "..."
  };
  const Case cases[] = {
      {"prefix in capitals", "ED25519:" + good.substr(8), "public key must start with \"ed25519:\""},
      {"no prefix", good.substr(8), "public key must start with \"ed25519:\""},
      {"empty", "", "public key must start with \"ed25519:\""},
      {"not base64", "ed25519:not*base64", "decode public key: ..."},
      {"unpadded base64", good.substr(0, good.size() - 1), "decode public key: ..."},
      {"base64 of no DER", "ed25519:" + internal::Base64Encode("hello, world"), "parse public key: ..."},
      {"DER with bytes after it", "ed25519:" + internal::Base64Encode(*internal::Base64Decode(good.substr(8)) + "x"),
       "parse public key: ..."},
      {"an RSA key", "ed25519:" + internal::Base64Encode(MakeForeignKey("RSA").Public), "public key is not ed25519"},
      {"an ECDSA key", "ed25519:" + internal::Base64Encode(MakeForeignKey("EC").Public), "public key is not ed25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<PublicKey> parsed = ParsePublicKey(c.Text);
    ASSERT_FALSE(parsed.has_value());
    const std::string& got = parsed.error().Message();
    EXPECT_TRUE(testing::MessageMatches(got, c.Want)) << got;
  }
}

TEST(PrivateKeyFile, IsOnePkcs8PemBlockThatRoundTrips) {
  Result<std::string> pem = MarshalPrivateKey(Rfc8032Key());
  ASSERT_TRUE(pem.has_value()) << pem.error().Message();
  // Version 0, the Ed25519 algorithm and the seed: the encoding of RFC 8410.
  EXPECT_EQ(*pem,
            "-----BEGIN PRIVATE KEY-----\n"
            "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
            "-----END PRIVATE KEY-----\n");
  Result<PrivateKey> back = ParsePrivateKey(*pem);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Bytes(), Rfc8032Key().Bytes());

  Result<PrivateKey> fresh = GenerateKey();
  ASSERT_TRUE(fresh.has_value());
  Result<std::string> fresh_pem = MarshalPrivateKey(*fresh);
  ASSERT_TRUE(fresh_pem.has_value());
  Result<PrivateKey> fresh_back = ParsePrivateKey(*fresh_pem);
  ASSERT_TRUE(fresh_back.has_value());
  EXPECT_EQ(fresh_back->Bytes(), fresh->Bytes());
}

TEST(PrivateKeyFile, ReadsWhatOpenSslWritesWithTextAroundIt) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Rfc8032Key().Bytes().data(), 32), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, n);
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {pem, "a comment first\n" + pem + "trailing words\n", crlf}) {
    Result<PrivateKey> key = ParsePrivateKey(text);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(key->Bytes(), Rfc8032Key().Bytes());
  }
}

TEST(PrivateKeyFile, RefusesOtherBlocksAndKeys) {
  const std::string good = *MarshalPrivateKey(Rfc8032Key());
  const std::string public_block =
      internal::PemEncode("PUBLIC KEY", *internal::Base64Decode(FormatPublicKey(Rfc8032Key().Public()).substr(8)));
  struct Case {
    const char* Name;
    std::string Data;
    std::string Want;
  };
  const Case cases[] = {
      {"no PEM at all", "just text", "no PKCS #8 PRIVATE KEY PEM block found"},
      {"another type first, even with a private key after it", public_block + good,
       "no PKCS #8 PRIVATE KEY PEM block found"},
      {"an EC PRIVATE KEY block", internal::PemEncode("EC PRIVATE KEY", "abc"), "no PKCS #8 PRIVATE KEY PEM block found"},
      {"END of another type", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "no PKCS #8 PRIVATE KEY PEM block found"},
      {"a body that is no PKCS #8", internal::PemEncode("PRIVATE KEY", "not DER"), "parse private key: ..."},
      {"an RSA key", internal::PemEncode("PRIVATE KEY", MakeForeignKey("RSA").Private), "private key is not ed25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<PrivateKey> key = ParsePrivateKey(c.Data);
    ASSERT_FALSE(key.has_value());
    const std::string& got = key.error().Message();
    EXPECT_TRUE(testing::MessageMatches(got, c.Want)) << got;
  }
}

TEST(Base64, DecodesOnlyPaddedStandardText) {
  struct Case {
    std::string Text;
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
      {"Zg", std::nullopt},         // padding is required
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zm9v", std::nullopt},  // padding only at the end
      {"Zm9v-_==", std::nullopt},  // the URL alphabet is another
      {"Zm 9v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(internal::Base64Decode(c.Text), c.Want);
    if (c.Want && c.Text.find('\r') == std::string::npos) {
      EXPECT_EQ(internal::Base64Encode(*c.Want), c.Text);
    }
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::manifest
