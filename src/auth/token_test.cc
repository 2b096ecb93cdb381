/*
 * Checks how a token judges its type and expiry, and that a masked secret hides its text.
 */
#include "auth/token.h"

#include <gtest/gtest.h>

namespace brinmor::auth {
namespace BRINMOR_UNITY_ID {

TEST(Token, BearerTypeInAnyCase) {
  struct Case {
    std::string Type;
    bool Bearer;
  };
  // The near misses "bearer2" and "beare" show that the whole word is compared, not a prefix.
  for (const Case& c : std::vector<Case>{{"Bearer", true}, {"bearer", true}, {"BEARER", true}, {"", true},
                                         {"DPoP", false}, {"bearer2", false}, {"beare", false}}) {
    SCOPED_TRACE(c.Type);
    Token t;
    t.TokenType = c.Type;
    EXPECT_EQ(t.IsBearer(), c.Bearer);
  }
}

TEST(Token, ExpiryAndSecrets) {
  const WallTime now = SystemNow();
  Token t;
  EXPECT_FALSE(t.ExpiredAt(now));
  t.Expiry = now - std::chrono::seconds(1);
  EXPECT_TRUE(t.ExpiredAt(now));
  // An expiry equal to now does not count as passed, because the comparison is strict.
  t.Expiry = now;
  EXPECT_FALSE(t.ExpiredAt(now));

  t.AccessToken = Secret("eyJhbGciOi.payload.sig");
  EXPECT_EQ(t.AccessToken.UnmaskedString(), "eyJhbGciOi.payload.sig");
  EXPECT_EQ(t.AccessToken.String().find("eyJ"), std::string::npos);
  EXPECT_TRUE(Secret("").IsZero());
}

}  // namespace
}  // namespace brinmor::auth
