#pragma once

// A random source for tests of diceware users: it hands out the given 16-bit draws (big-endian,
// the word at that index of the list, modulo its length), then fails with "entropy exhausted".

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "platform/diceware/diceware.h"

namespace brinmor::platform::diceware::testing {

inline RandomBytesFunc Draws(std::vector<uint32_t> values) {
  auto queue = std::make_shared<std::deque<uint8_t>>();
  for (uint32_t v : values) {
    queue->push_back(static_cast<uint8_t>(v >> 8));
    queue->push_back(static_cast<uint8_t>(v));
  }
  return [queue](std::span<uint8_t> out) -> Status {
    if (queue->size() < out.size()) return Error("entropy exhausted");
    for (auto& b : out) {
      b = queue->front();
      queue->pop_front();
    }
    return Ok();
  };
}

}  // namespace brinmor::platform::diceware::testing
