/*
 * Computes CRC-32C one byte at a time from a lookup table built at compile time.
 */
#include "platform/proxyproto/crc32c.h"

#include <array>

namespace brinmor::platform::proxyproto {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32c(net::Bytes data, uint32_t crc) {
  // Inverting on entry and on exit cancels out between calls, so a result passed back as crc
  // continues the sum.
  crc = ~crc;
  for (uint8_t b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace brinmor::platform::proxyproto
