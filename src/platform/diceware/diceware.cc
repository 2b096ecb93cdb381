#include "platform/diceware/diceware.h"

#include <openssl/rand.h>

#include <array>
#include <limits>

#include "platform/base/format.h"

namespace brinmor::platform::diceware {

namespace {
#include "platform/diceware/words.inc"

// The largest multiple of the list's length that a 16-bit draw can reach: draws at or above it
// are thrown away, so every word is equally likely.
constexpr uint32_t kDrawLimit = (uint32_t{1} << 16) / kEmbeddedWords.size() * kEmbeddedWords.size();
static_assert(kEmbeddedWords.size() <= (1u << 16));

// How many 16-bit draws are tried for one word before the source is taken to be broken; a working
// source needs more than 8 with a chance below 2^-40.
constexpr int kMaxDraws = 8;
}  // namespace

Status CryptoRandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error("random source failed");
  return Ok();
}

std::span<const std::string_view> WordList() { return kEmbeddedWords; }

Result<std::vector<std::string>> Words(size_t n, const RandomBytesFunc& random) {
  std::vector<std::string> words;
  words.reserve(n);
  while (words.size() < n) {
    bool chosen = false;
    for (int attempt = 0; attempt < kMaxDraws && !chosen; attempt++) {
      std::array<uint8_t, 2> draw{};
      if (Status s = random(draw); !s) return Errorf("failed to draw a word: %w", s.error());
      const uint32_t v = uint32_t{draw[0]} << 8 | draw[1];
      if (v >= kDrawLimit) continue;
      words.emplace_back(kEmbeddedWords[v % kEmbeddedWords.size()]);
      chosen = true;
    }
    if (!chosen) return Error("failed to draw a word: random source keeps giving out-of-range values");
  }
  return words;
}

Result<std::string> Phrase(size_t n, std::string_view separator, const RandomBytesFunc& random) {
  BRINMOR_TRY_ASSIGN(auto words, Words(n, random));
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

}  // namespace brinmor::platform::diceware
