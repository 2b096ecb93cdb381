#pragma once

// The pieces of reading a format that Sprintf and the template printf share: literal text, the
// flags, a width or precision, the verb, and the "%!" notes for a verb that cannot be served.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace brinmor::fmt_internal {

// Appends the text from f[i] to the next '%' (or the end) and returns where it stopped.
size_t AppendLiteral(std::string& out, std::string_view f, size_t i);
// The flags after the '%' at f[i]; i is left at the first character that is no flag.
Spec ReadFlags(std::string_view f, size_t& i);
// The decimal number at f[i] (0 where there is no digit); i is left after it.
int ReadDigits(std::string_view f, size_t& i);
// The verb at f[i], put in spec.verb: kEnd, with "%!(NOVERB)" written, at the end of the format;
// kPercent, with '%' written, for "%%".
enum class VerbRead { kVerb, kPercent, kEnd };
VerbRead ReadVerb(std::string& out, std::string_view f, size_t i, Spec& spec);
// "%!<verb>(<what>)", for a verb that cannot be served.
void AppendBadVerb(std::string& out, char verb, std::string_view what);

}  // namespace brinmor::fmt_internal
