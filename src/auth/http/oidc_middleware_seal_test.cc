/*
 * Seals a value and opens it again under matching and non-matching keys, names and texts,
 * expecting the plaintext back only where key, name and text all match. Two further checks cover
 * the fresh nonce of each seal and the round trip of an empty value.
 */
#include "auth/http/oidc_middleware_seal.h"

#include <gtest/gtest.h>

namespace brinmor::auth::http::oidc_middleware {
namespace BRINMOR_UNITY_ID {

const std::string kSecret(32, 's');

TEST(SealerTest, OpensOnlyWhatItSealedUnderTheSameName) {
  auto sealer = Sealer::New(kSecret);
  auto same_secret = Sealer::New(kSecret);
  auto other_secret = Sealer::New(std::string(32, 't'));
  auto random_key = Sealer::New("");
  // Stops here on failure, since the cases below dereference all four sealers.
  ASSERT_TRUE(sealer && same_secret && other_secret && random_key);
  auto sealed = sealer->Seal("oidc_token", "at-1");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->find("at-1"), std::string::npos);
  auto again = sealer->Seal("oidc_token", "at-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*sealed, *again) << "every seal has a fresh nonce";

  // The sealed text has 43 characters, so index 21 changes. The replacement stays within the
  // base64url alphabet and always differs, so the text still decodes and it is the tag check that
  // refuses it. The last character would be a poor choice, as two of its bits are unused.
  std::string flipped = *sealed;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* Name;
    const Sealer* By;
    std::string Cookie;
    std::string Text;
    const char* Want;  // null: refused
  };
  // The clear text "at-1" decodes to 3 bytes and the empty text to none, so both fall below the
  // 28-byte minimum before any decryption.
  const Case cases[] = {
      {"same sealer", &*sealer, "oidc_token", *sealed, "at-1"},
      {"same secret", &*same_secret, "oidc_token", *sealed, "at-1"},
      {"another cookie's name", &*sealer, "oidc_id_token", *sealed, nullptr},
      {"another secret", &*other_secret, "oidc_token", *sealed, nullptr},
      {"a random key", &*random_key, "oidc_token", *sealed, nullptr},
      {"a changed byte", &*sealer, "oidc_token", flipped, nullptr},
      {"cut short", &*sealer, "oidc_token", sealed->substr(0, sealed->size() - 2), nullptr},
      {"clear text", &*sealer, "oidc_token", "at-1", nullptr},
      {"empty", &*sealer, "oidc_token", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = c.By->Open(c.Cookie, c.Text);
    if (c.Want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    }
  }

  auto empty = sealer->Seal("oidc_refresh", "");
  ASSERT_TRUE(empty.has_value());
  // The fallback "x" tells a refused value apart from one that opened as empty.
  EXPECT_EQ(sealer->Open("oidc_refresh", *empty).value_or("x"), "");
}

}  // namespace
}  // namespace brinmor::auth::http::oidc_middleware
