#pragma once

// Sealed cookie values: AES-256-GCM under a key derived from the configured secret, bound to the
// cookie's name, so the browser keeps tokens it can neither read nor move to another cookie.

#include <array>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::auth::http::oidc_middleware {

class Sealer {
 public:
  // A key derived from secret; an empty secret gives a random key.
  static Result<Sealer> New(std::string_view secret);

  // Unpadded base64url of a fresh 12-byte nonce, the ciphertext and the 16-byte tag; name is
  // authenticated with it.
  Result<std::string> Seal(std::string_view name, std::string_view plaintext) const;
  // Fails for text not sealed under this key and name.
  Result<std::string> Open(std::string_view name, std::string_view sealed) const;

 private:
  Sealer() = default;
  std::array<unsigned char, 32> key_{};
};

}  // namespace brinmor::auth::http::oidc_middleware
