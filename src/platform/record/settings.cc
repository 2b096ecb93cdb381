#include "platform/record/settings.h"

#include <nlohmann/json.hpp>

#include "platform/record/encode.h"

namespace brinmor::platform::record {

nlohmann::ordered_json ToSettingsValue(const TypeInfo& type, const void* value,
                                       const SettingsOptions& options) {
  return internal::Encode(type, value,
                          internal::EncodeMode{.names = internal::Names::kSettings,
                                               .reveal_secrets = options.reveal_secrets,
                                               .omit_zero = options.omit_zero});
}

nlohmann::ordered_json TemplateDataValue(const TypeInfo& type, const void* value,
                                         const TemplateOptions& options) {
  return internal::Encode(type, value,
                          internal::EncodeMode{.names = internal::Names::kTemplate,
                                               .reveal_secrets = options.reveal_secrets});
}

}  // namespace brinmor::platform::record
