#pragma once

// The platform's plain line logger, for libraries that only want to print a line of text. Each
// line begins with the calling source file's base name and line number ("server.cc:42: text").
// Lines go to standard error until the program redirects them (RedirectLines) into a logger.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::platform::log {

// Receives each line, with its "file:line: " prefix and a final newline.
using LineSink = std::function<void(std::string_view line)>;

// Replaces where lines go; an empty sink restores standard error.
void SetLineSink(LineSink sink);
// Where lines go now; empty: standard error.
LineSink CurrentLineSink();

// Sends lines to `logger` as records without a level of their own, the message being the line
// with its trailing newlines removed. The program passes the process logger with the context
// field level="default":
//   RedirectLines(Default().With().Str("level", "default").Logger());
void RedirectLines(Logger logger);

// Writes one line.
void PrintLine(std::string_view text, std::source_location where = std::source_location::current());

// printf-style: LinePrintf(std::source_location::current(), "accept failed: %v", err).
template <class... Args>
void LinePrintf(std::source_location where, FormatString<std::type_identity_t<Args>...> format,
                const Args&... args) {
  PrintLine(Sprintf<Args...>(format, args...), where);
}

}  // namespace brinmor::platform::log
