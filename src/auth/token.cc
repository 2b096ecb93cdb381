/*
 * Gives token code its clock, its test for bearer types and its way to mask secrets, leaving empty
 * text unset.
 */
#include "auth/token.h"

#include "platform/base/strings.h"

namespace brinmor::auth {

WallTime SystemNow() { return std::chrono::system_clock::now(); }

bool Token::IsBearer() const { return TokenType.empty() || EqualFold(TokenType, "bearer"); }

common::util::MaskedString Secret(std::string text) {
  if (text.empty()) return {};
  return common::util::NewMaskedString(std::move(text));
}

}  // namespace brinmor::auth
