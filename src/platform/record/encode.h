#pragma once

// The one walk behind every writer of this package (internal): JSON, the settings map and
// template data differ only in names, in how durations and secrets are written and in what is
// left out.

#include <nlohmann/json_fwd.hpp>

#include "platform/record/record.h"

namespace brinmor::platform::record::internal {

enum class Names { kJson, kSettings, kTemplate };

struct EncodeMode {
  // which name a field is written under: its JSON name, settings key or member name
  internal::Names Names = Names::kJson;
  bool RevealSecrets = false;  // text types write their unmasked text, secret strings in the clear
  bool OmitZero = false;       // settings: fields at their zero value are left out
};

nlohmann::ordered_json Encode(const TypeInfo& type, const void* value, const EncodeMode& mode,
                              bool secret = false);

}  // namespace brinmor::platform::record::internal
