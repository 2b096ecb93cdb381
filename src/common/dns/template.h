#pragma once

// Expanding the templates that record values carry.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::common::dns {

// Expands text with the render data. The data is JSON, where a field it lacks prints
// "<no value>"; no record value is meant to hold that, so such an expansion fails too.
Result<std::string> ExpandRecordTemplate(std::string_view text, const nlohmann::ordered_json& data);

// Refuses a rendered value that would break out of its place in a record: one holding white
// space, a control character or any byte of `refused` fails with
// "%s %q must not contain white space, control characters or any of %q" (what, value, refused).
brinmor::Status CheckValue(std::string_view what, std::string_view value, std::string_view refused);

}  // namespace brinmor::common::dns
