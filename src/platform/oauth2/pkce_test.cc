/*
 * Checks the challenge against the RFC 7636 example, then the length, freshness and consistency of
 * generated pairs.
 */
#include "platform/oauth2/pkce.h"

#include <gtest/gtest.h>

namespace brinmor::platform::oauth2 {
namespace BRINMOR_UNITY_ID {

TEST(PKCE, ChallengeOfTheRFCExample) {
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, FreshVerifiersAreLongEnoughAndDiffer) {
  auto a = NewPKCE();
  auto b = NewPKCE();
  // Stops the test here on failure, since the lines below dereference both results.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Verifier.size(), 43u);
  EXPECT_NE(a->Verifier, b->Verifier);
  EXPECT_EQ(a->Challenge, S256Challenge(a->Verifier));
}

}  // namespace
}  // namespace brinmor::platform::oauth2
