// The TOML reader of configuration files (nesting bound, dates, tables and arrays of tables),
// then what the loader does with the result (settings_check.h). A document reads as an object.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "harness.h"
#include "platform/record/toml.h"
#include "settings_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace record = brinmor::platform::record;
  if (size > 64 * 1024) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = record::ParseToml(text);
  if (!value) return 0;
  BRINMOR_FUZZ_CHECK(value->is_object());
  brinmor::fuzz::CheckSettings(*value);
  return 0;
}
