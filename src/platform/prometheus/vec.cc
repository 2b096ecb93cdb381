/*
 * Turns label values into map keys, in a buffer that each thread reuses.
 */
#include "platform/prometheus/vec.h"

#include <cstdint>

namespace brinmor::platform::prometheus::internal {

void BuildKey(std::string& key, std::span<const std::string_view> values) {
  key.clear();
  for (std::string_view v : values) {
    // Without the length, {"ab", "c"} and {"a", "bc"} would both give "abc".
    uint32_t n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v);
  }
}

std::string& KeyBuffer() {
  thread_local std::string key;
  return key;
}

}  // namespace brinmor::platform::prometheus::internal
