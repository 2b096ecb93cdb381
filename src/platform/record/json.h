#pragma once

// JSON read and write of records under their JSON names (the snake_case form of the settings key,
// or the name given with .Json(); the member name for fields registered without a key).
// Writing: durations are integer nanoseconds, text types their String() (so secrets are masked),
// a plain string marked .Secret() a fixed mask, an absent optional or pointer null, named enums
// their name; .OmitEmpty() leaves out empty members, .OmitZero() members at their zero value;
// records marked .Squash() are flattened, those marked .SquashKeys() stay objects under their
// JSON name.
// Reading: members are matched without regard to case, unknown members are ignored, no weak
// conversions are made (a duration takes nanoseconds or duration text), null clears an optional,
// pointer, list or map and leaves other values as they are. Members are looked for where JSON
// writes them.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::platform::record {

// Parses JSON text as nlohmann's parser does (a repeated member keeps its first place and takes the
// last value), but in linear time: the ordered object type's own insertion searches every key.
// Arrays and objects nest at most kMaxJsonDepth deep: outside input cannot make the parse, or the
// recursive walks over its result, cost memory or stack in proportion to its size.
inline constexpr int kMaxJsonDepth = 512;
Result<nlohmann::ordered_json> ParseJson(std::string_view text);

nlohmann::ordered_json ToJsonValue(const TypeInfo& type, const void* value);
Status FromJsonValue(const nlohmann::ordered_json& input, const TypeInfo& type, void* out);

template <class T, class J = nlohmann::ordered_json>
J ToJson(const T& value) {
  return ToJsonValue(TypeOf<T>(), &value);
}
// The JSON text; indent < 0 gives the compact form.
std::string ToJsonText(const TypeInfo& type, const void* value, int indent = -1);
template <class T>
std::string ToJsonText(const T& value, int indent = -1) {
  return ToJsonText(TypeOf<T>(), &value, indent);
}

template <class T>
Status FromJson(const nlohmann::ordered_json& input, T& out) {
  return FromJsonValue(input, TypeOf<T>(), &out);
}
// Parses JSON text, then FromJson. A syntax error fails with the parser's message.
Status FromJsonText(std::string_view text, const TypeInfo& type, void* out);
template <class T>
Status FromJsonText(std::string_view text, T& out) {
  return FromJsonText(text, TypeOf<T>(), &out);
}

}  // namespace brinmor::platform::record
