// The JSON reader (linear-time, depth-bounded) of configuration files, API bodies and token
// claims, then what the loader does with the result (settings_check.h), and the record reader
// straight from the text.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "harness.h"
#include "platform/record/json.h"
#include "platform/record/test_records.h"
#include "settings_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace record = brinmor::platform::record;
  if (size > 64 * 1024) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = record::ParseJson(text);
  record::testing::AppConfig config;
  brinmor::Status read = record::FromJsonText(text, config);
  // The record reader parses with the same reader: a text that does not parse is no record.
  if (!value) BRINMOR_FUZZ_CHECK(!read.has_value());
  if (value) brinmor::fuzz::CheckSettings(*value);
  return 0;
}
