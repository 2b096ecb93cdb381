#pragma once

// The syntax of command lines and addresses, in the engine's lenient reading. None of these
// writes a reply: the failures' texts stay inside the engine, whose callers answer with their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::platform::smtp {

// One command line taken apart: the verb upper-cased, the argument trimmed.
struct Command {
  std::string Verb;  // empty for a blank line
  std::string Arg;
};

// Splits a line (its line ending removed first) into verb and argument.
Result<Command> ParseCmd(std::string_view line);

// ESMTP parameters: upper-cased keyword to value (empty without "="); a later keyword wins.
Result<std::map<std::string, std::string>> ParseArgs(std::string_view text);

// The name of HELO, EHLO or LHLO: the argument up to its first blank, never empty.
Result<std::string> ParseHelloArgument(std::string_view arg);

// The rest of `text` after `prefix` when text begins with it in any letter case.
std::optional<std::string_view> CutPrefixFold(std::string_view text, std::string_view prefix);

// Every character lies between 32 and 126.
bool IsPrintableASCII(std::string_view text);

// xtext decoding: "+" and two upper-case hexadecimal digits stand for a character of 00 to 7F.
Result<std::string> DecodeXtext(std::string_view text);

// A cursor over the argument of MAIL or RCPT; what a path leaves is the caller's (parameters).
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // "<>" gives the empty path of the null sender; else a path.
  Result<std::string> ParseReversePath();
  // "<postmaster>" in any case gives the ten letters as written; else a path.
  Result<std::string> ParseForwardPath();
  // An optional "<", an optional source route (dropped), a mailbox, the ">" when "<" was given.
  Result<std::string> ParsePath();
  // A local part, "@" and a non-empty domain up to a blank, tab, ">" or the end.
  Result<std::string> ParseMailbox();
  // Quoted (the quoting removed) or a dot-string.
  Result<std::string> ParseLocalPart();

  // What is left.
  std::string_view Rest() const { return s_; }

 private:
  std::string_view s_;
};

}  // namespace brinmor::platform::smtp
