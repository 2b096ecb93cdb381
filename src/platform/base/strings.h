#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Small ASCII text helpers that protocols and configuration share. Case folding and white space
// are ASCII only: header names, keys and tokens are ASCII, and locale rules must not apply.
namespace brinmor {

bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Without leading and trailing " \t\n\v\f\r".
std::string_view TrimSpace(std::string_view s);
// Without leading and trailing bytes from `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
// Appends the UTF-8 form of a code point; surrogates and values past U+10FFFF give U+FFFD.
void AppendUtf8(std::string& out, uint32_t rune);
// Well-formed UTF-8: no stray continuation bytes, truncated or overlong sequences, surrogates
// or code points past U+10FFFF.
bool IsValidUtf8(std::string_view s);
// s when it holds at most max bytes; else its first max bytes (fewer where a UTF-8 sequence
// would be split) followed by the marker "... (N bytes)", N the whole length.
std::string CutText(std::string_view s, size_t max);
// The length of the part CutText keeps: max, or less to end on a whole UTF-8 sequence.
size_t CutLength(std::string_view s, size_t max);

// The n ASCII digits of s from `at` on, as a decimal number in `out`; false when s is too short
// or one of them is not a digit (then `out` is unspecified).
bool ParseDigits(std::string_view s, size_t at, size_t n, int& out);
// The value of one hexadecimal digit (either case), or -1 when c is none.
int HexDigit(char c);

}  // namespace brinmor
