/*
 * Reads the system clock, treats a missing token type as bearer, and masks secret text unless it
 * is empty.
 */
#include "auth/token/token.h"

#include "platform/base/strings.h"

namespace brinmor::auth::token {

WallTime SystemNow() { return std::chrono::system_clock::now(); }

bool Token::IsBearer() const { return TokenType.empty() || EqualFold(TokenType, "bearer"); }

util::MaskedString Secret(std::string text) {
  if (text.empty()) return {};
  return util::NewMaskedString(std::move(text));
}

}  // namespace brinmor::auth::token
