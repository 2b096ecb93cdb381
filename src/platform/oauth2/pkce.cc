/*
 * Makes PKCE pairs and random tokens: NewPKCE draws a verifier from RandomToken and derives its
 * challenge with S256Challenge.
 */
#include "platform/oauth2/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/jose/base64url.h"

namespace brinmor::platform::oauth2 {

Result<std::string> RandomToken(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    return Error("oauth2: random source failed");
  return jose::Base64URLEncode(bytes);
}

std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's encoded text, not the random bytes behind it.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<PKCE> NewPKCE() {
  BRINMOR_TRY_ASSIGN(auto verifier, RandomToken(32));
  PKCE p;
  // Must come before the move below, which leaves verifier unspecified.
  p.Challenge = S256Challenge(verifier);
  p.Verifier = std::move(verifier);
  return p;
}

}  // namespace brinmor::platform::oauth2
