#pragma once

#include <cstdint>

#include "platform/net/conn.h"

namespace brinmor::platform::proxyproto {

// CRC-32C (Castagnoli), as the CRC32C TLV of version 2 carries it.
uint32_t Crc32c(net::Bytes data, uint32_t crc = 0);

}  // namespace brinmor::platform::proxyproto
