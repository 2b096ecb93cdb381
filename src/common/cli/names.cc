/*
 * Checks organisation and application names against an ordered list of rules and reports the first
 * one broken, so the order of the checks decides which message a caller sees.
 */
#include "common/cli/names.h"

#include <algorithm>
#include <cctype>

#include "platform/base/format.h"

namespace brinmor::common::cli {
namespace {

// Characters that some file system or shell treats specially, looked for in this order.
constexpr std::string_view kSpecialCharacters[] = {
    "/", "\\", ":", "*", "?", "\"", "<", ">", "|", "(", ")", "{", "}", "[",
    "]", "!",  "@", "#", "$", "%",  "^", "&", "*", "+", "=", "~", "`",
};
static_assert(std::size(kSpecialCharacters) == 27);

// True for empty text as well. The unsigned char matters, since isspace is undefined for negative
// values.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Status ValidateName(std::string_view name) {
  // Must stay first: front() and back() below need a name that is not empty.
  if (IsBlank(name)) return Error("name must not be empty");
  if (name.find('/') != std::string_view::npos) return Error("name must not contain path separators");
  if (name == "." || name == "..") return Error("name must not be '.' or '..'");
  if (name.front() == ' ') return Error("name must not start with a space");
  if (name.back() == ' ') return Error("name must not end with a space");
  if (name.find(' ') != std::string_view::npos) return Error("name must not contain spaces");
  for (std::string_view c : kSpecialCharacters) {
    // The first match in list order wins, not the first in the name: "a#b!" reports "!".
    if (name.find(c) != std::string_view::npos)
      return Errorf("name must not contain special characters like %s", c);
  }
  return Ok();
}

Status ValidateOrgAndAppName(std::string_view org, std::string_view app) {
  // When the organisation name fails, the application name is not looked at.
  if (Status s = ValidateName(org); !s) return Errorf("invalid orgName: %w", s.error());
  if (Status s = ValidateName(app); !s) return Errorf("invalid appName: %w", s.error());
  return Ok();
}

}  // namespace brinmor::common::cli
