/*
 * These tests check which JSON Web Keys the parser accepts and which algorithms a parsed key may
 * then be used with. Inputs start from freshly generated public keys and are altered in one
 * respect, so a refusal points at that change. Parsing and permission are separate stages: a
 * malformed key fails in ParseJWK, while a well-formed but restricted or small one parses and
 * fails in CheckAlgorithm. For sets, single bad keys are skipped and reported, but a bad container
 * fails as a whole.
 */
#include "platform/jose/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/jose/base64url.h"

namespace brinmor::platform::jose {
namespace BRINMOR_UNITY_ID {

using json = nlohmann::ordered_json;

json PublicJWKOf(Algorithm alg) {
  auto key = GenerateKey(alg, "k1");
  EXPECT_TRUE(key.has_value());
  auto jwk = key->PublicJWK();
  EXPECT_TRUE(jwk.has_value());
  return *jwk;
}

// An RSA public JWK of the given size, made with OpenSSL directly (we only generate 2048).
json RSAJWK(size_t bits) {
  // For "RSA" the variadic argument is read as a size_t, so bits must keep that type.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  // OpenSSL allocates the number because bn starts null, so it is freed here. BN_bn2bin writes
  // big-endian bytes without leading zeros, and BN_num_bytes sizes the buffer to match.
  auto get = [pkey](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return Base64URLEncode(out);
  };
  json jwk = {{"kty", "RSA"}, {"n", get(OSSL_PKEY_PARAM_RSA_N)}, {"e", get(OSSL_PKEY_PARAM_RSA_E)}};
  EVP_PKEY_free(pkey);
  return jwk;
}

TEST(JWK, BadKeysAreRefused) {
  json ec = PublicJWKOf(Algorithm::ES256);
  json off_curve = ec;
  {
    std::string y = *Base64URLDecode(off_curve["y"].get<std::string>());
    // For a given x only y and p - y lie on the curve, so changing the lowest bit leaves it while
    // the length stays right.
    y.back() ^= 1;
    off_curve["y"] = Base64URLEncode(y);
  }
  json short_x = ec;
  // Drops the first byte: 31 bytes remain where a P-256 coordinate takes 32.
  short_x["x"] = Base64URLEncode(Base64URLDecode(ec["x"].get<std::string>())->substr(1));
  json okp = PublicJWKOf(Algorithm::EdDSA);
  json x25519 = okp;
  // X25519 keys are 32 bytes long too, so only the curve name can give this one away.
  x25519["crv"] = "X25519";
  json rsa = PublicJWKOf(Algorithm::RS256);
  json no_n = rsa;
  no_n.erase("n");
  json padded_n = rsa;
  // JWK members use base64url without padding, so a single "=" must be enough to refuse the key.
  padded_n["n"] = rsa["n"].get<std::string>() + "=";
  struct Case {
    const char* Name;
    json Jwk;
  };
  const Case cases[] = {
      {"not an object", json::array()},
      {"no kty", json{{"k", "c2VjcmV0"}}},
      {"unknown kty", json{{"kty", "XYZ"}}},
      {"kty in other case", json{{"kty", "rsa"}, {"n", rsa["n"]}, {"e", rsa["e"]}}},
      {"point off the curve", off_curve},
      {"short coordinate", short_x},
      {"unknown EC curve", json{{"kty", "EC"}, {"crv", "P-192"}, {"x", ec["x"]}, {"y", ec["y"]}}},
      {"key-agreement curve", x25519},
      {"RSA without n", no_n},
      {"RSA with padded n", padded_n},
      {"oct without k", json{{"kty", "oct"}}},
      {"kid not a string", json{{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", 1}}},
      {"key_ops not a list", json{{"kty", "oct"}, {"k", "c2VjcmV0"}, {"key_ops", "verify"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(ParseJWK(c.Jwk).has_value());
  }
  // The unaltered keys parse, which ties the refusals above to the alterations.
  EXPECT_TRUE(ParseJWK(ec).has_value());
  EXPECT_TRUE(ParseJWK(okp).has_value());
}

TEST(JWK, MembersThatRestrictUse) {
  json rsa = PublicJWKOf(Algorithm::RS256);
  // Removed so that each case's Extra is the only source of an "alg" or "use" restriction.
  rsa.erase("alg");
  rsa.erase("use");
  struct Case {
    const char* Name;
    json Extra;
    Algorithm Alg;
    bool Ok;
  };
  const Case cases[] = {
      {"no restriction", json::object(), Algorithm::RS256, true},
      {"PSS with the same key", json::object(), Algorithm::PS512, true},
      {"use sig", json{{"use", "sig"}}, Algorithm::RS256, true},
      {"use enc", json{{"use", "enc"}}, Algorithm::RS256, false},
      {"alg matches", json{{"alg", "RS256"}}, Algorithm::RS256, true},
      {"alg names another", json{{"alg", "RS256"}}, Algorithm::PS256, false},
      {"key_ops with verify", json{{"key_ops", {"sign", "verify"}}}, Algorithm::RS256, true},
      {"key_ops without verify", json{{"key_ops", {"encrypt"}}}, Algorithm::RS256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    json jwk = rsa;
    jwk.update(c.Extra);
    auto key = ParseJWK(jwk);
    // Even a key meant for encryption has to parse; the restriction counts only when an algorithm
    // is checked.
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(key->CheckAlgorithm(c.Alg).has_value(), c.Ok);
  }
}

TEST(JWK, SmallRSAKeysAreRefused) {
  auto small = ParseJWK(RSAJWK(1024));
  // The size is no parse error: 1024 bits are refused only once an algorithm is asked for.
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Bits(), 1024);
  auto st = small->CheckAlgorithm(Algorithm::RS256);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "jose: an RSA key of 1024 bits is too small for RS256");
  EXPECT_TRUE(ParseJWK(RSAJWK(2048))->CheckAlgorithm(Algorithm::RS256).has_value());
}

TEST(JWKSet, UnusableKeysAreSkipped) {
  // The inner braces hold four objects rather than name and value pairs, so the JSON library
  // builds an array from them.
  json set = {{"keys",
               {PublicJWKOf(Algorithm::ES384), json{{"kty", "XYZ"}, {"kid", "future"}},
                json{{"kty", "EC"}, {"crv", "P-256"}}, PublicJWKOf(Algorithm::EdDSA)}}};
  auto parsed = ParseJWKSet(set);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->Keys.size(), 2u);
  // Usable keys keep their input order: entries 0 and 3 become Keys[0] and Keys[1].
  EXPECT_EQ(parsed->Keys[0].Curve(), "P-384");
  EXPECT_EQ(parsed->Keys[1].Type(), KeyType::kOKP);
  ASSERT_EQ(parsed->Skipped.size(), 2u);
  // The index is the key's place in the input array, here 1, not its place in Skipped.
  EXPECT_EQ(parsed->Skipped[0], "keys[1]: jose: unsupported key type \"XYZ\"");

  for (const char* bad : {"[]", "{}", R"({"keys":{}})", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseJWKSetText(bad).has_value());
  }
  // Round trip of the public form.
  auto again = ParseJWKSet(PublicJWKSet(parsed->Keys));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Keys.size(), 2u);
}

}  // namespace
}  // namespace brinmor::platform::jose
