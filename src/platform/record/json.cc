#include "platform/record/json.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/decode.h"
#include "platform/record/encode.h"

namespace brinmor::platform::record {

using nlohmann::ordered_json;

ordered_json ToJsonValue(const TypeInfo& type, const void* value) {
  return internal::Encode(type, value, internal::EncodeMode{.names = internal::Names::kJson});
}

std::string ToJsonText(const TypeInfo& type, const void* value, int indent) {
  // Invalid UTF-8 in a string is replaced rather than thrown.
  return ToJsonValue(type, value).dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

Status FromJsonValue(const ordered_json& input, const TypeInfo& type, void* out) {
  return DecodeValue(input, type, out, DecodeOptions{.json = true});
}

Status FromJsonText(std::string_view text, const TypeInfo& type, void* out) {
  ordered_json parsed;
  try {
    parsed = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    return Errorf("invalid JSON: %s", e.what());
  }
  return FromJsonValue(parsed, type, out);
}

}  // namespace brinmor::platform::record
