/*
 * Turns a text into quoted TXT character-strings, cutting first and escaping second, so the
 * 255-byte limit counts the bytes of the value and not the longer escaped form.
 */
#include "common/dns/quote.h"

namespace brinmor::common::dns {

namespace {

void AppendEscaped(std::string& out, std::string_view piece) {
  for (unsigned char c : piece) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      out += '\\';
      // Three decimal digits with leading zeros: a line feed, byte 10, gives 0, 1 and 0, written
      // \010.
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + c / 10 % 10);
      out += static_cast<char>('0' + c % 10);
    } else {
      out += static_cast<char>(c);
    }
  }
}

void AppendString(std::string& out, std::string_view piece) {
  out += "\\\"";
  AppendEscaped(out, piece);
  out += "\\\"";
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  if (text.empty()) {
    AppendString(out, text);
    return out;
  }
  for (size_t at = 0; at < text.size(); at += kMaxCharacterString) {
    if (at > 0) out += ' ';
    AppendString(out, text.substr(at, kMaxCharacterString));
  }
  return out;
}

}  // namespace brinmor::common::dns
