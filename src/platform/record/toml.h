#pragma once

// TOML documents resolved into JSON values: tables are objects (their keys in sorted order; the
// reader does not keep the file's order), arrays and arrays of tables are lists, integers,
// floats, booleans and strings keep their type, and dates and times are their RFC 3339 text.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

namespace brinmor::platform::record {

// How deep arrays, inline tables and dotted table names may nest; the reader recurses over them.
inline constexpr size_t kMaxTomlDepth = 64;

// The document of `text`: an object. Syntax errors name their line.
Result<nlohmann::ordered_json> ParseToml(std::string_view text);

}  // namespace brinmor::platform::record
