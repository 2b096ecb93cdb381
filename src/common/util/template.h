#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::common::util {

// Renders a configuration value that carries a template (a fresh template named "tmpl" with only
// the engine's built-in functions) against data. Parse and execution errors are returned as the
// engine gives them.
Result<std::string> ExpandStringTemplate(std::string_view text, const nlohmann::ordered_json& data);

}  // namespace brinmor::common::util
