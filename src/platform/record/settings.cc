/*
 * Both functions pass a type-erased record to internal::Encode and differ only in the mode they
 * build, so a change in Encode can reach settings maps and template data alike.
 */
#include "platform/record/settings.h"

#include <nlohmann/json.hpp>

#include "platform/record/encode.h"

namespace brinmor::platform::record {

nlohmann::ordered_json ToSettingsValue(const TypeInfo& type, const void* value,
                                       const SettingsOptions& options) {
  return internal::Encode(type, value,
                          internal::EncodeMode{.Names = internal::Names::kSettings,
                                               .RevealSecrets = options.RevealSecrets,
                                               .OmitZero = options.OmitZero});
}

nlohmann::ordered_json TemplateDataValue(const TypeInfo& type, const void* value,
                                         const TemplateOptions& options) {
  // OmitZero is left at EncodeMode's own default here, since TemplateOptions has no such switch
  // for a caller to set.
  return internal::Encode(type, value,
                          internal::EncodeMode{.Names = internal::Names::kTemplate,
                                               .RevealSecrets = options.RevealSecrets});
}

}  // namespace brinmor::platform::record
