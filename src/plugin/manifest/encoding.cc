#include "plugin/manifest/encoding.h"

#include <cstdint>

#include "platform/jose/base64url.h"

namespace brinmor::plugin::manifest::internal {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The line at the front of text (without its CR LF or LF) and what follows it.
std::pair<std::string_view, std::string_view> CutLine(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, rest};
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The block that begins at the front of text (which starts with kBegin), or none.
std::optional<PemBlock> PemBlockAt(std::string_view text) {
  auto [type_line, rest] = CutLine(text);
  type_line = TrimBlanks(type_line);
  if (!type_line.ends_with(kDashes) || type_line.size() < kBegin.size() + kDashes.size()) return std::nullopt;
  std::string type(type_line.substr(kBegin.size(), type_line.size() - kBegin.size() - kDashes.size()));
  // Header lines ("Proc-Type: 4,ENCRYPTED") come first; the body never holds a colon.
  for (;;) {
    auto [line, next] = CutLine(rest);
    if (line.find(':') == std::string_view::npos) break;
    rest = next;
  }
  const std::string end_line = std::string(kEnd) + type + std::string(kDashes);
  std::string body;
  for (;;) {
    if (rest.empty()) return std::nullopt;
    auto [line, next] = CutLine(rest);
    line = TrimBlanks(line);
    if (line.starts_with(kEnd)) {
      if (line != end_line) return std::nullopt;
      break;
    }
    body += line;
    rest = next;
  }
  std::optional<std::string> bytes = Base64Decode(body);
  if (!bytes) return std::nullopt;
  return PemBlock{.Type = std::move(type), .Bytes = std::move(*bytes)};
}

}  // namespace

std::string Base64Encode(std::string_view data) { return platform::jose::Base64StdEncode(data); }

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') chars += c;
  return platform::jose::Base64StdDecode(chars);
}

std::string PemEncode(std::string_view type, std::string_view der) {
  std::string out = std::string(kBegin) + std::string(type) + std::string(kDashes) + "\n";
  const std::string body = Base64Encode(der);
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += '\n';
  }
  out += std::string(kEnd) + std::string(type) + std::string(kDashes) + "\n";
  return out;
}

std::optional<PemBlock> PemDecodeFirst(std::string_view data) {
  size_t at = 0;
  for (;;) {
    size_t found = data.find(kBegin, at);
    if (found == std::string_view::npos) return std::nullopt;
    at = found + 1;
    if (found != 0 && data[found - 1] != '\n') continue;
    if (std::optional<PemBlock> block = PemBlockAt(data.substr(found))) return block;
  }
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    out += kHexDigits[uint8_t(c) >> 4];
    out += kHexDigits[uint8_t(c) & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

}  // namespace brinmor::plugin::manifest::internal
