/*
 * Tests the signer and the verifier against each other and against a published test vector. Sign
 * is checked for its exact output and for refusing a key with mismatched halves. The Verify tests
 * take documents made by Sign, alter either the manifest bytes or the document, and check the
 * error's identity, its text and the reported key identifier.
 */
#include "plugin/manifest/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/manifest/encoding.h"
#include "plugin/manifest/testing/release.h"

namespace brinmor::plugin::manifest {
namespace BRINMOR_UNITY_ID {

// Each call makes a new pair, which the tests rely on when they need a second key that differs
// from the signer's.
PrivateKey FreshKey() {
  Result<PrivateKey> key = GenerateKey();
  EXPECT_TRUE(key.has_value());
  return *key;
}

// A signature document with the given members, as a signer would write it.
std::string SignatureDoc(const std::string& key_id, const std::string& alg, const std::string& sig) {
  // The layout has to equal Sign's output byte for byte. Values are inserted without escaping, so
  // they must hold no quotes or backslashes.
  return "{\n  \"key_id\": \"" + key_id + "\",\n  \"alg\": \"" + alg + "\",\n  \"sig\": \"" + sig + "\"\n}\n";
}

// Not a complete manifest, which does not matter because signing and verifying treat it as bytes.
constexpr std::string_view kManifestBytes = "{\n  \"schema\": 1,\n  \"name\": \"echo\"\n}\n";

TEST(Sign, IsPlainEd25519OverTheExactBytes) {
  // RFC 8032, section 7.1, test 1: the empty message.
  std::string bytes = *internal::HexDecode(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::array<uint8_t, PrivateKey::kSize> raw{};
  // std::copy does not check the room in raw, so the decoded key must not be longer than kSize.
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  Result<std::string> doc = Sign(PrivateKey(raw), "");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // Ed25519 signatures are deterministic, so the whole document can be compared with fixed text.
  EXPECT_EQ(*doc, SignatureDoc("BuP9j9opu2CrWVV9", "ed25519",
                               "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw=="));
}

TEST(Sign, RefusesAKeyWhosePublicHalfIsAnotherKeys) {
  PrivateKey a = FreshKey(), b = FreshKey();
  std::array<uint8_t, PrivateKey::kSize> mixed = a.Bytes();
  // Bytes 32 to 63 are the public half. The result joins a's seed to b's public key, two halves
  // that are each valid alone.
  std::copy(b.Bytes().begin() + 32, b.Bytes().end(), mixed.begin() + 32);
  Result<std::string> doc = Sign(PrivateKey(mixed), kManifestBytes);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), "private key does not match its public key");
}

TEST(Verify, ASignatureByATrustedKeyHoldsAndNamesItsKey) {
  PrivateKey signer = FreshKey(), other = FreshKey();
  Result<std::string> doc = Sign(signer, kManifestBytes);
  ASSERT_TRUE(doc.has_value());
  // The signer among several trusted keys, given twice.
  Ed25519Verifier verifier = NewEd25519Verifier({other.Public(), signer.Public(), signer.Public()});
  // Three keys go in, but the signer's two copies share one identifier.
  EXPECT_EQ(verifier.Size(), 2u);
  Verification v = verifier.Verify(kManifestBytes, *doc);
  EXPECT_FALSE(v.Err) << v.Err.Message();
  EXPECT_EQ(v.KeyID, KeyID(signer.Public()));
}

TEST(Verify, AnyChangedByteOfTheManifestBreaksTheSignature) {
  PrivateKey signer = FreshKey();
  const std::string doc = *Sign(signer, kManifestBytes);
  Ed25519Verifier verifier = NewEd25519Verifier({signer.Public()});
  const std::string original(kManifestBytes);
  std::vector<std::string> changed;
  for (size_t i = 0; i < original.size(); ++i) {
    std::string flipped = original;
    // Flips the lowest bit, so '1' (0x31) becomes '0' (0x30) and the length stays the same.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    changed.push_back(flipped);
  }
  // These two variants parse to the same JSON as the original, so a check over a re-encoded
  // manifest would miss them.
  changed.push_back(original + " ");                         // white space after the object
  changed.push_back(original.substr(0, original.size() - 1));  // the final newline dropped
  for (const std::string& bytes : changed) {
    SCOPED_TRACE(bytes);
    Verification v = verifier.Verify(bytes, doc);
    ASSERT_TRUE(v.Err);
    EXPECT_EQ(v.Err.Message(), "manifest signature is invalid");
    EXPECT_TRUE(v.Err.Is(ErrSignatureInvalid));
    // The identifier comes from the signature document, so it is reported even when the signature
    // fails.
    EXPECT_EQ(v.KeyID, KeyID(signer.Public()));
  }
}

// Each row alters one part of a good document, or replaces the document, while the manifest stays
// the same. The identifier is expected back whenever the document decodes, and is empty otherwise.
TEST(Verify, TellsBrokenUntrustedAndForeignSignaturesApart) {
  PrivateKey signer = FreshKey();
  const std::string id = KeyID(signer.Public());
  const std::string good = *Sign(signer, kManifestBytes);
  // The searched text is 8 characters long, so the value starts right after it. 64 bytes make 22
  // groups of three, the last one padded, and 22 times 4 is 88 characters.
  const std::string value = good.substr(good.find("\"sig\": \"") + 8, 88);
  // Still well-formed base64, so only the length check can refuse it.
  const std::string short_value = internal::Base64Encode(internal::Base64Decode(value)->substr(0, 63));
  const std::string unknown = KeyID(FreshKey().Public());
  struct Case {
    const char* Name;
    std::string Doc;
    std::string WantKeyID;
    const Sentinel* WantIs;
    std::string Want;  // the whole message, or its beginning when it ends with "..."
  };
  // The row with the extra member must stay seventh, because the check after the loop reads it as
  // cases[6].
  const Case cases[] = {
      {"the algorithm in capitals", SignatureDoc(id, "Ed25519", value), id, &ErrUnsupportedAlgorithm,
       "unsupported manifest signature algorithm: \"Ed25519\""},
      {"another algorithm", SignatureDoc(id, "rsa", value), id, &ErrUnsupportedAlgorithm,
       "unsupported manifest signature algorithm: \"rsa\""},
      {"a key nobody trusts", SignatureDoc(unknown, "ed25519", value), unknown, &ErrUntrustedKey,
       "manifest signed by an untrusted key: key id \"" + unknown + "\""},
      {"no key id", SignatureDoc("", "ed25519", value), "", &ErrUntrustedKey,
       "manifest signed by an untrusted key: key id \"\""},
      {"63 bytes of signature", SignatureDoc(id, "ed25519", short_value), id, &ErrSignatureInvalid,
       "manifest signature is invalid: malformed signature value"},
      {"no base64", SignatureDoc(id, "ed25519", "!!!!"), id, &ErrSignatureInvalid,
       "manifest signature is invalid: malformed signature value"},
      {"a member no field takes", "{\"key_id\": \"" + id + "\", \"alg\": \"ed25519\", \"sig\": \"" + value +
       "\", \"extra\": 1}", "", &ErrSignatureInvalid, "manifest signature is invalid: decode signature: ..."},
      {"no JSON", "signed, honestly", "", &ErrSignatureInvalid, "manifest signature is invalid: decode signature: ..."},
      {"a list", "[]", "", &ErrSignatureInvalid, "manifest signature is invalid: decode signature: ..."},
  };
  Ed25519Verifier verifier = NewEd25519Verifier({signer.Public()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Verification v = verifier.Verify(kManifestBytes, c.Doc);
    ASSERT_TRUE(v.Err);
    EXPECT_EQ(v.KeyID, c.WantKeyID);
    EXPECT_TRUE(v.Err.Is(*c.WantIs)) << v.Err.Message();
    const std::string& got = v.Err.Message();
    EXPECT_TRUE(testing::MessageMatches(got, c.Want)) << got;
  }
  // The extra member is named in the reader's message.
  Verification extra = verifier.Verify(kManifestBytes, cases[6].Doc);
  EXPECT_NE(extra.Err.Message().find("extra"), std::string::npos) << extra.Err.Message();
  // Names are matched without regard to case, and the good document itself holds.
  std::string upper = good;
  // The 5 is the length of "alg" with its quotes. The signature covers the manifest and not this
  // document, so renaming a member does not break it.
  upper.replace(upper.find("\"alg\""), 5, "\"ALG\"");
  EXPECT_FALSE(verifier.Verify(kManifestBytes, upper).Err);
  EXPECT_FALSE(verifier.Verify(kManifestBytes, good).Err);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::manifest
