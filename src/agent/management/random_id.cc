/*
 * Turns random bytes into base32 text, five bits to a character.
 */
#include "agent/management/random_id.h"

#include <cstdint>
#include <vector>

namespace brinmor::agent::management {

std::string Base32NoPadding(std::string_view data) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounded up: one byte gives (8 + 4) / 5 = 2 characters.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // At most 4 old bits still count; older ones may shift out.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  // One byte leaves 3 bits, filled up with 2 zero bits.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
  return out;
}

Result<std::string> RandomBase32(size_t bytes, const platform::diceware::RandomBytesFunc& random) {
  std::vector<uint8_t> drawn(bytes);
  BRINMOR_TRY(random ? random(drawn) : platform::diceware::CryptoRandomBytes(drawn));
  return Base32NoPadding(std::string_view(reinterpret_cast<const char*>(drawn.data()), drawn.size()));
}

}  // namespace brinmor::agent::management
