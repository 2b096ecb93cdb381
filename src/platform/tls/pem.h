#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::tls {

// One PEM block (RFC 7468): its type ("CERTIFICATE", "PRIVATE KEY" ...) and decoded bytes.
struct PemBlock {
  std::string Type;
  std::vector<uint8_t> Bytes;
};

// The PEM blocks of text, in order; text around and between blocks is skipped. A block whose
// contents do not decode is an error.
Result<std::vector<PemBlock>> DecodePEM(std::string_view text);

// One block in PEM text, lines of 64 characters.
std::string EncodePEM(std::string_view type, net::Bytes der);

}  // namespace brinmor::platform::tls
