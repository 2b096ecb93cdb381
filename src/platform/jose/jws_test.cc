/*
 * Exercises the base64 codecs, the compact token functions and the keys behind them. Tokens are
 * mostly made with SignCompact or SignCompactWithHeader, read with ParseCompact and checked with
 * VerifyCompact, so a refusal can be pinned to parsing or to the key. The tests share the lazily
 * generated keys of KeyFor, and where a key's declared algorithm would hide what is being tested,
 * it goes through a JWK with that member erased.
 */
#include "platform/jose/jws.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "platform/jose/base64url.h"

namespace brinmor::platform::jose {
namespace BRINMOR_UNITY_ID {

using json = nlohmann::ordered_json;

// One generated key per algorithm, shared by the tests of this file (RSA generation is slow).
const Key& KeyFor(Algorithm alg, int which = 0) {
  // References to std::map entries stay valid as more are inserted, so a test may hold one key
  // while asking for another.
  static std::map<std::pair<Algorithm, int>, Key> keys;
  auto& k = keys[{alg, which}];
  // A new entry starts as a default Key, which counts as not valid and is filled here; after a
  // failed generation it stays that way and the next call tries again.
  if (!k.IsValid()) {
    auto made = GenerateKey(alg, std::string(AlgorithmName(alg)) + "-" + std::to_string(which));
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    if (made) k = *made;
  }
  return k;
}

// Both encodings are strict: one text per byte string, nothing outside the alphabet, padding only
// where the standard form wants it.
TEST(Base64, StrictDecodingOfBothForms) {
  struct Case {
    const char* Name;
    bool URL;  // the unpadded URL-safe form, else the standard form with padding
    std::string Text;
    std::optional<std::string> Want;
  };
  // Two characters carry 12 bits for one byte, so the last 4 must be zero: Q is 010000 and "YQ"
  // gives "a", while R is 010001 and "YR" is refused. A lone fifth character, as in "YWJjZ",
  // brings 6 bits and cannot complete a byte.
  const Case cases[] = {
      {"url: empty", true, "", std::string()},
      {"url: one byte", true, "YQ", std::string("a")},
      {"url: two bytes", true, "YWI", std::string("ab")},
      {"url: three bytes", true, "YWJj", std::string("abc")},
      {"url: its alphabet", true, "-_8", std::string("\xfb\xff")},
      {"url: padding refused", true, "YQ==", std::nullopt},
      {"url: standard alphabet refused", true, "+/8", std::nullopt},
      {"url: white space refused", true, "YW Jj", std::nullopt},
      {"url: impossible length", true, "YWJjZ", std::nullopt},
      {"url: stray low bits refused", true, "YR", std::nullopt},
      {"std: empty", false, "", std::string()},
      {"std: one byte", false, "YQ==", std::string("a")},
      {"std: two bytes", false, "YWI=", std::string("ab")},
      {"std: three bytes", false, "YWJj", std::string("abc")},
      {"std: its alphabet", false, "+/8=", std::string("\xfb\xff")},
      {"std: missing padding refused", false, "YQ", std::nullopt},
      {"std: short padding refused", false, "YQ=", std::nullopt},
      {"std: three padding characters refused", false, "Y===", std::nullopt},
      {"std: padding inside refused", false, "YQ==YWJj", std::nullopt},
      {"std: url alphabet refused", false, "-_8=", std::nullopt},
      {"std: white space refused", false, "YWJj\n", std::nullopt},
      {"std: stray low bits refused", false, "YR==", std::nullopt},
      {"std: stray low bits of two bytes refused", false, "YWJ=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.URL ? Base64URLDecode(c.Text) : Base64StdDecode(c.Text), c.Want);
    // An accepted text must come back unchanged from the encoder; a refused one has no bytes to
    // encode.
    if (c.Want) {
      EXPECT_EQ(c.URL ? Base64URLEncode(*c.Want) : Base64StdEncode(*c.Want), c.Text);
    }
  }
}

// Takes every algorithm through signing, parsing and verifying, then changes one thing at a time:
// the key, the payload, and finally the private key for its public half.
TEST(JWS, EveryAlgorithmSignsAndVerifies) {
  for (Algorithm alg : kAllAlgorithms) {
    SCOPED_TRACE(std::string(AlgorithmName(alg)));
    const Key& key = KeyFor(alg);
    auto token = SignCompact(key, alg, R"({"sub":"alice"})");
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    auto jws = ParseCompact(*token);
    ASSERT_TRUE(jws.has_value()) << jws.error().Message();
    EXPECT_EQ(jws->Alg, alg);
    EXPECT_EQ(jws->KeyID, key.ID());
    EXPECT_EQ(jws->Payload, R"({"sub":"alice"})");
    EXPECT_TRUE(VerifyCompact(*jws, key).has_value());

    // Another key of the same kind does not verify it.
    EXPECT_FALSE(VerifyCompact(*jws, KeyFor(alg, 1)).has_value());

    // Nor does a changed payload under the same signature.
    std::string tampered = *token;
    size_t dot = tampered.find('.');
    // Replaces just the text between the two dots. The new part is still good base64url, so
    // parsing succeeds and the refusal has to come from the signature check.
    tampered.replace(dot + 1, tampered.find('.', dot + 1) - dot - 1, Base64URLEncode(R"({"sub":"mallory"})"));
    auto bad = ParseCompact(tampered);
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(VerifyCompact(*bad, key).has_value());

    // A public JWK read back verifies what the private key signed.
    if (key.Type() != KeyType::kOct) {
      auto jwk = key.PublicJWK();
      ASSERT_TRUE(jwk.has_value()) << jwk.error().Message();
      auto pub = ParseJWK(*jwk);
      ASSERT_TRUE(pub.has_value()) << pub.error().Message();
      EXPECT_FALSE(pub->HasPrivate());
      EXPECT_TRUE(VerifyCompact(*jws, *pub).has_value());
      // The public half verifies but has nothing to sign with.
      EXPECT_FALSE(pub->Sign(alg, "x").has_value());
    }
  }
}

// Each row signs with one algorithm and verifies with a key meant for another. Some pairs differ
// in family, others, such as ES256 with ES384 or ES256K, in the curve alone.
TEST(JWS, EachFamilyIsBoundToItsKeyType) {
  struct Case {
    Algorithm TokenAlg;
    Algorithm KeyAlg;
  };
  const Case cases[] = {
      {Algorithm::HS256, Algorithm::RS256}, {Algorithm::HS256, Algorithm::ES256},
      {Algorithm::RS256, Algorithm::HS256}, {Algorithm::PS256, Algorithm::ES256},
      {Algorithm::RS256, Algorithm::EdDSA}, {Algorithm::ES256, Algorithm::ES384},
      {Algorithm::ES256, Algorithm::ES256K}, {Algorithm::ES256K, Algorithm::ES256},
      {Algorithm::ES512, Algorithm::RS512}, {Algorithm::EdDSA, Algorithm::ES256},
      {Algorithm::EdDSA, Algorithm::HS512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(AlgorithmName(c.TokenAlg)) + " with a key for " + std::string(AlgorithmName(c.KeyAlg)));
    // Strip the key's declared alg, so that only the key type decides.
    auto jwk = KeyFor(c.KeyAlg).PublicJWK();
    Key key;
    if (jwk) {
      jwk->erase("alg");
      key = *ParseJWK(*jwk);
    } else {
      // A key that gives no public JWK is replaced by an HMAC key made from a 32-byte secret.
      key = NewHMACKey("0123456789abcdef0123456789abcdef");
    }
    EXPECT_FALSE(key.CheckAlgorithm(c.TokenAlg).has_value());
    auto token = SignCompact(KeyFor(c.TokenAlg), c.TokenAlg, "{}");
    ASSERT_TRUE(token.has_value());
    // The token is properly signed by its own key, so it parses, and only the mismatch with this
    // key can make verification fail.
    EXPECT_FALSE(VerifyCompact(*ParseCompact(*token), key).has_value());
  }
}

TEST(JWS, HMACWithThePublicKeyBytesIsRefused) {
  // The classic confusion: sign HS256 with the RSA public key as the secret, and hope the
  // verifier uses the key's bytes as an HMAC secret.
  const Key& rsa = KeyFor(Algorithm::RS256);
  auto jwk = rsa.PublicJWK();
  ASSERT_TRUE(jwk.has_value());
  // With no declared algorithm left, the refusal must rest on the key's type.
  jwk->erase("alg");
  Key pub = *ParseJWK(*jwk);
  auto pem = pub.PublicKeyPEM();
  ASSERT_TRUE(pem.has_value());
  // Three texts of the public key that could serve as a secret: the PEM, the whole JWK, and the
  // modulus as the JWK spells it.
  for (const std::string& secret : {*pem, jwk->dump(), (*jwk)["n"].get<std::string>()}) {
    auto token = SignCompactWithHeader(NewHMACKey(secret), Algorithm::HS256,
                                       json{{"alg", "HS256"}, {"kid", rsa.ID()}}, "{}");
    ASSERT_TRUE(token.has_value());
    auto jws = ParseCompact(*token);
    // The forged token is well formed and names the RSA key, so parsing accepts it and the key has
    // to refuse it.
    ASSERT_TRUE(jws.has_value());
    EXPECT_FALSE(VerifyCompact(*jws, pub).has_value());
  }
}

// Checks the exact message for each kind of bad token, so that a token refused for some other
// reason than the intended one fails the test.
TEST(JWS, MalformedTokensAreRefused) {
  const Key& key = KeyFor(Algorithm::HS256);
  // Signs whatever header it is given with a real key, so the rows made this way are wrong in
  // their header alone.
  auto sign = [&key](const json& header) { return *SignCompactWithHeader(key, Algorithm::HS256, header, "{}"); };
  std::string good = sign(json{{"alg", "HS256"}});
  // ParseCompact decodes all three parts before it reads the header, so the row with an array as
  // header needs a decodable signature to get as far as the header check.
  std::string sig = good.substr(good.rfind('.') + 1);
  struct Case {
    const char* Name;
    std::string Token;
    std::string Want;
  };
  // The "none" row ends in a dot, which makes an empty third part and not a missing one. The last
  // row is 65537 letters without a dot; its message shows that the length is checked before the
  // parts are counted.
  const Case cases[] = {
      {"none", Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode("{}") + ".", "jose: unsigned tokens are refused"},
      {"None in other case", sign(json{{"alg", "NoNe"}}), "jose: unsigned tokens are refused"},
      {"unknown algorithm", sign(json{{"alg", "HS1"}}), "jose: unsupported algorithm \"HS1\""},
      {"algorithm in lower case", sign(json{{"alg", "hs256"}}), "jose: unsupported algorithm \"hs256\""},
      {"no algorithm", sign(json{{"typ", "JWT"}}), "jose: token header has no \"alg\""},
      {"critical extension", sign(json{{"alg", "HS256"}, {"crit", {"b64"}}, {"b64", false}}),
       "jose: token header has critical extensions"},
      {"kid not a string", sign(json{{"alg", "HS256"}, {"kid", 7}}), "jose: token header \"kid\" is not a string"},
      {"header not an object", Base64URLEncode("[1]") + "." + Base64URLEncode("{}") + "." + sig,
       "jose: token header is not a JSON object"},
      {"two parts", good.substr(0, good.rfind('.')), "jose: token is not three parts"},
      {"four parts", good + ".x", "jose: token is not three parts"},
      {"padded signature", good + "=", "jose: token signature is not base64url"},
      {"too long", std::string(kMaxCompactSize + 1, 'a'), "jose: token is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto jws = ParseCompact(c.Token);
    ASSERT_FALSE(jws.has_value());
    EXPECT_EQ(jws.error().Message(), c.Want);
  }
  // The unaltered token parses, so the rows derived from it fail because of what was changed.
  EXPECT_TRUE(ParseCompact(good).has_value());
}

// An ES256 signature is two 32-byte numbers side by side, 64 bytes in all. One byte appended or
// dropped must make it invalid, even though the rest is what the key produced.
TEST(JWS, ECSignatureOfTheWrongLengthIsRefused) {
  const Key& key = KeyFor(Algorithm::ES256);
  auto sig = key.Sign(Algorithm::ES256, "data");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(key.Verify(Algorithm::ES256, "data", *sig).has_value());
  EXPECT_FALSE(key.Verify(Algorithm::ES256, "data", *sig + '\0').has_value());
  EXPECT_FALSE(key.Verify(Algorithm::ES256, "data", sig->substr(1)).has_value());
}

}  // namespace
}  // namespace brinmor::platform::jose
