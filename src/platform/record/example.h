#pragma once

// The annotated example file of a configuration schema: every setting, with its description as a
// comment above its key and its default value, or an empty value where it has none.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::record {

// The example YAML file of the schema: a header naming the schema's URL and the introduction, then
// the settings. Fails with "parsing schema: %w" when the schema is not a JSON object.
Result<std::string> Example(std::string_view schema, std::string_view schema_url, std::string_view introduction);

// Greedy word wrapping at `width` bytes; a longer word stands alone on its line.
std::vector<std::string> Wrap(std::string_view text, size_t width);
// The comment lines ("# ..."; "#" between paragraphs) of a description wrapped at `width`,
// joined by line feeds; empty for an empty text.
std::string Comment(std::string_view text, size_t width);

}  // namespace brinmor::platform::record
