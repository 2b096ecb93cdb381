#pragma once

// YAML documents resolved into JSON values with YAML's core scalar rules: plain null, ~ and the
// empty value are null; true/True/TRUE and false/False/FALSE are booleans; decimal, 0o octal and
// 0x hexadecimal integers; decimal floats, .inf and .nan; every other plain scalar, and every
// quoted or block scalar, is a string. Mapping keys keep their order and their letter case.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

namespace brinmor::platform::record {

// What aliases may add to a document: a thousand times the text's size, at least 1 MiB and at
// most 64 MiB, counted as the JSON text of the copies would take.
inline constexpr size_t kAliasBytesPerByte = 1000;
inline constexpr size_t kMinAliasBytes = size_t{1} << 20;
inline constexpr size_t kMaxAliasBytes = size_t{64} << 20;
size_t AliasBudget(size_t text_size);

// The first document of `text`; an empty text gives null. A duplicate key in one mapping fails,
// as do an alias inside the node it names and aliases that bring in more than AliasBudget.
Result<nlohmann::ordered_json> ParseYaml(std::string_view text);
// The same with a given budget for what aliases add.
Result<nlohmann::ordered_json> ParseYaml(std::string_view text, size_t alias_budget);

// ParseYaml of a file's contents.
Result<nlohmann::ordered_json> ReadYamlFile(const std::string& path);

}  // namespace brinmor::platform::record
