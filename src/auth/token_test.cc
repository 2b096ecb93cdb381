#include "auth/token.h"

#include <gtest/gtest.h>

namespace brinmor::auth {
namespace {

TEST(Token, BearerTypeInAnyCase) {
  struct Case {
    std::string type;
    bool bearer;
  };
  for (const Case& c : std::vector<Case>{{"Bearer", true}, {"bearer", true}, {"BEARER", true}, {"", true},
                                         {"DPoP", false}, {"bearer2", false}, {"beare", false}}) {
    SCOPED_TRACE(c.type);
    Token t;
    t.TokenType = c.type;
    EXPECT_EQ(t.IsBearer(), c.bearer);
  }
}

TEST(Token, ExpiryAndSecrets) {
  const WallTime now = SystemNow();
  Token t;
  EXPECT_FALSE(t.ExpiredAt(now));
  t.Expiry = now - std::chrono::seconds(1);
  EXPECT_TRUE(t.ExpiredAt(now));
  t.Expiry = now;
  EXPECT_FALSE(t.ExpiredAt(now));

  t.AccessToken = Secret("eyJhbGciOi.payload.sig");
  EXPECT_EQ(t.AccessToken.UnmaskedString(), "eyJhbGciOi.payload.sig");
  EXPECT_EQ(t.AccessToken.String().find("eyJ"), std::string::npos);
  EXPECT_TRUE(Secret("").IsZero());
}

}  // namespace
}  // namespace brinmor::auth
