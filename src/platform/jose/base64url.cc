/*
 * Converts bytes to and from base64 in two alphabets, with one encoder and one decoder shared by
 * both. The decoder takes unpadded text only, so the standard variant checks and strips its
 * padding before calling it. The lookup tables are built at compile time from the alphabets the
 * encoder uses, which keeps the two directions in step.
 */
#include "platform/jose/base64url.h"

#include <array>
#include <cstdint>

namespace brinmor::platform::jose {
namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts an alphabet: a character's byte indexes its 6-bit value, and -1 marks bytes outside the
// alphabet.
constexpr std::array<int8_t, 256> MakeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kURLTable = MakeTable(kURLAlphabet);
constexpr auto kStdTable = MakeTable(kStdAlphabet);

// Example: "f" is 0x66, so v is 0x660000 and its top two 6-bit groups are 25 and 32, giving "Zg",
// or "Zg==" with pad.
std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
  // sign-extend over its neighbours in v.
  auto byte = [&data](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// An unpadded text (its length modulo 4 is 0, 2 or 3).
std::optional<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& table) {
  const size_t rest = text.size() % 4;
  // A single left-over character holds 6 bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  const size_t whole = text.size() - rest;
  // Two left-over characters give one byte and three give two, so 7 characters make 3 + 2 = 5
  // bytes.
  std::string out(whole / 4 * 3 + (rest ? rest - 1 : 0), '\0');
  auto at = [&text, &table](size_t i) { return table[static_cast<uint8_t>(text[i])]; };
  size_t o = 0;
  for (size_t i = 0; i < whole; i += 4) {
    int32_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // Only -1 has the sign bit set, so the OR is negative exactly when one of the four is outside
    // the alphabet.
    if ((a | b | c | d) < 0) return std::nullopt;
    uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                 static_cast<uint32_t>(d);
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>(v >> 8 & 0xff);
    out[o++] = static_cast<char>(v & 0xff);
  }
  if (rest) {
    int32_t a = at(whole), b = at(whole + 1), c = rest == 3 ? at(whole + 2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // "Zg" gives 0x660000 and passes the check below; "Zh" gives 0x661000, whose low 16 bits are
    // not zero, and is refused.
    uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
    // The bits past the last whole byte must be zero, else two texts would decode to the same bytes.
    if (rest == 2 && (v & 0xffff) != 0) return std::nullopt;
    if (rest == 3 && (v & 0xff) != 0) return std::nullopt;
    out[o++] = static_cast<char>(v >> 16);
    if (rest == 3) out[o++] = static_cast<char>(v >> 8 & 0xff);
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLAlphabet, false); }

std::optional<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURLTable); }

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStdAlphabet, true); }

std::optional<std::string> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A third "=" is a character outside the alphabet, and is refused below.
  return Decode(text.substr(0, text.size() - pad), kStdTable);
}

}  // namespace brinmor::platform::jose
