#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brinmor::platform::tmpl {

enum class TokenType {
  kError,  // the text is the message; always the last token
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kPipe,
  kLeftParen,
  kRightParen,
  kAssign,   // =
  kDeclare,  // :=
  kChar,     // a printable ASCII character with no meaning of its own, such as ','
  kString,
  kRawString,
  kCharConstant,
  kNumber,
  kBool,
  kField,     // .Name
  kVariable,  // $name, or $ alone
  kIdentifier,
  // Keywords: printed as <word> in messages.
  kKeyword,
  kDot = kKeyword,
  kNil,
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  TokenType Type;  // kError: lexing stopped here, and Val says why
  size_t Pos;  // byte offset in the template text
  std::string Val;  // the text as written (strings still quoted); kError: the message
  int Line;  // 1-based line of the token's start
  // How the token reads in a message: EOF, <keyword>, "text", or an error's own text.
  std::string Describe() const;
};

// Splits a template text into tokens. Comments are dropped and trim markers applied. The list ends
// with kEOF, or with kError where the text cannot be read further.
std::vector<Token> Lex(std::string_view text);

}  // namespace brinmor::platform::tmpl
