#pragma once

// Random identifiers of the management interface: bytes from a cryptographic source, written in
// base32 (standard alphabet, no padding).

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/diceware/diceware.h"

namespace brinmor::agent::management {

// Base32 of data, standard alphabet (A-Z, 2-7), no padding.
std::string Base32NoPadding(std::string_view data);

// bytes drawn from random (null: the operating system's source), in base32; its failure is
// returned as it is.
Result<std::string> RandomBase32(size_t bytes, const platform::diceware::RandomBytesFunc& random);

}  // namespace brinmor::agent::management
