#pragma once

// Masked terminal entry for the commands that ask for a password.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::main {

inline constexpr Sentinel ErrPromptInterrupted{"^C"};
inline constexpr Sentinel ErrPromptEOF{"EOF"};
inline constexpr Sentinel ErrNotATerminal{"standard input is not a terminal"};

// The next byte typed; none at the end of the input.
using ByteSource = std::function<std::optional<char>()>;

// One entry up to Enter, echoing "*" per character (not per byte of a multi-byte one); backspace
// takes back the last character. Ctrl-C fails with ErrPromptInterrupted, the end of the input or
// Ctrl-D on an empty entry with ErrPromptEOF.
Result<std::string> ReadMasked(const ByteSource& next, std::ostream& echo);

// Asks on the terminal at fd with "label: " until check (when set) accepts the entry, printing
// its refusal before asking again. Fails with ErrNotATerminal when fd is no terminal; the
// terminal's mode is restored on every way out.
Result<std::string> PromptMasked(int fd, std::ostream& out, std::string_view label,
                                 const std::function<Status(const std::string&)>& check = {});

}  // namespace brinmor::main
