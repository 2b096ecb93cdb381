/*
 * Stateless text helpers that work byte by byte: ASCII case mapping and trimming, UTF-8 encoding
 * and checking, digit parsing, and shortening of long text. The case functions and CutText build
 * new strings, while Trim and TrimSpace return views into the caller's bytes, which must outlive
 * them. CutText takes its cut point from CutLength, so both agree on how much text is kept.
 */
#include "platform/base/strings.h"

namespace brinmor {

namespace {
// Bytes from 0x80 up match neither range and pass unchanged, so folding leaves UTF-8 sequences
// intact.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // Empty or all-cutset input ends here, before npos could enter the length arithmetic below.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

void AppendUtf8(std::string& out, uint32_t r) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then 6 and 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ParseDigits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  // With n of 0 the loop is skipped and the result is 0 and true.
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80;  // the second byte's range, narrowed to refuse overlongs and surrogates
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads of s[i + 1] and beyond.
    if (i + n > s.size()) return false;
    const unsigned char second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (size_t k = 2; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

size_t CutLength(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  // s is longer than max here, so s[n] exists. For bytes 61 C3 A9 and max 2, s[2] is a
  // continuation byte, so n drops to 1.
  size_t n = max;
  // Back off over continuation bytes to the start of the sequence that would be split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // The marker comes on top of max: "hello world" cut at 5 gives "hello... (11 bytes)".
  std::string out(s.substr(0, CutLength(s, max)));
  out += "... (";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

}  // namespace brinmor
