// The YAML reader of configuration files: anchors, aliases and their budget, YAML's scalar
// rules, duplicate keys; then what the loader does with the result (settings_check.h).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "harness.h"
#include "platform/record/yaml.h"
#include "settings_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace record = brinmor::platform::record;
  if (size > 64 * 1024) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small alias budget, so that inputs reach it quickly.
  auto value = record::ParseYaml(text, 64 * 1024);
  if (value) brinmor::fuzz::CheckSettings(*value);
  return 0;
}
