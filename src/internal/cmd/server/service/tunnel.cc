/*
 * Makes random tunnel identifiers from OpenSSL's generator, renders them as text and tests for the
 * all-zero value of a default-constructed one.
 */
#include "internal/cmd/server/service/tunnel.h"

#include <openssl/rand.h>

#include <algorithm>

#include "platform/base/check.h"

namespace brinmor::internal::cmd::server::service {

TunnelUUID TunnelUUID::New() {
  TunnelUUID id;
  BRINMOR_CHECK(RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) == 1);
  // Byte 6 gets version 4 in its high half and byte 8 the variant bits 10, so 0xff becomes 0x4f
  // and 0xbf; no identifier made here is zero.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string TunnelUUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

bool TunnelUUID::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace brinmor::internal::cmd::server::service
