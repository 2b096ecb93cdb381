#pragma once

// The JSON of release files: read strictly (one value, every member a known field, names matched
// without regard to letter case) and written with two-space indentation and HTML-safe escapes.
// Internal to this package.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::plugin::manifest::internal {

// Decodes the first JSON value of text into the record at out; bytes after that value are not
// looked at. A syntax error, a member no field takes, or a value of the wrong kind fails with the
// reader's message, which names the member.
Status DecodeStrictJson(std::string_view text, const platform::record::TypeInfo& type, void* out);

template <platform::record::HasFields T>
Status DecodeStrictJson(std::string_view text, T& out) {
  return DecodeStrictJson(text, platform::record::TypeOf<T>(), &out);
}

// The JSON text of the record: members in field order, two spaces of indentation per level, "<",
// ">" and "&" (and U+2028, U+2029) written as \u escapes, followed by one newline.
std::string IndentedJson(const platform::record::TypeInfo& type, const void* value);

template <platform::record::HasFields T>
std::string IndentedJson(const T& value) {
  return IndentedJson(platform::record::TypeOf<T>(), &value);
}

// The leading part of text that holds its first JSON value (white space before it included);
// all of text when the value does not end.
std::string_view FirstJsonValue(std::string_view text);

}  // namespace brinmor::plugin::manifest::internal
