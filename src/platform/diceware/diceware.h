#pragma once

// Words drawn from a diceware list with the cryptographic random source: memorable names and
// pass phrases whose strength is log2(7776) ≈ 12.9 bits a word.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::diceware {

// Fills the buffer with random bytes, or fails.
using RandomBytesFunc = std::function<Status(std::span<uint8_t>)>;

// OpenSSL's RAND_bytes; fails with "random source failed" when it cannot deliver.
Status CryptoRandomBytes(std::span<uint8_t> out);

// The embedded list, in list order.
std::span<const std::string_view> WordList();

// n words chosen independently and uniformly from the list.
Result<std::vector<std::string>> Words(size_t n, const RandomBytesFunc& random);
// n words joined by separator.
Result<std::string> Phrase(size_t n, std::string_view separator, const RandomBytesFunc& random);

}  // namespace brinmor::platform::diceware
