#pragma once

// YAML documents resolved into JSON values with YAML's core scalar rules: plain null, ~ and the
// empty value are null; true/True/TRUE and false/False/FALSE are booleans; decimal, 0o octal and
// 0x hexadecimal integers; decimal floats, .inf and .nan; every other plain scalar, and every
// quoted or block scalar, is a string. Mapping keys keep their order and their letter case.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

namespace brinmor::platform::record {

// The first document of `text`; an empty text gives null. A duplicate key in one mapping fails.
Result<nlohmann::ordered_json> ParseYaml(std::string_view text);

// ParseYaml of a file's contents.
Result<nlohmann::ordered_json> ReadYamlFile(const std::string& path);

}  // namespace brinmor::platform::record
