#pragma once

// TXT data in the presentation form the records hand out: character-strings of at most 255
// bytes, each between escaped quotes.

#include <cstddef>
#include <string>
#include <string_view>

namespace brinmor::common::dns {

// The most bytes one TXT character-string holds.
inline constexpr size_t kMaxCharacterString = 255;

// Cuts text into 255-byte pieces (bytes, not characters), writes each between escaped quotes
// (a backslash and a double quote) and joins them with one space; an empty text gives one empty
// string. Inside a piece '"', '\' and control characters are written as \DDD (RFC 1035), so a
// value can neither end its string early nor break the record line.
std::string Quote(std::string_view text);

}  // namespace brinmor::common::dns
