#pragma once

// Proof Key for Code Exchange (RFC 7636), S256 only: the plain method gives no protection
// against a stolen authorization code.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::platform::oauth2 {

struct PKCE {
  // 32 random bytes in unpadded base64url: 43 characters.
  std::string Verifier;
  // base64url(SHA-256(Verifier)), unpadded.
  std::string Challenge;
  static constexpr std::string_view kMethod = "S256";
};

// A fresh verifier and its challenge.
Result<PKCE> NewPKCE();
// The S256 challenge of a verifier.
std::string S256Challenge(std::string_view verifier);

// n random bytes in unpadded base64url, for state values and nonces.
Result<std::string> RandomToken(size_t n);

}  // namespace brinmor::platform::oauth2
