#pragma once

// Records written back as values: the settings map (the file's keys, for writing configuration
// files) and template data (the C++ member names, for templates that write {{.Name}}).

#include <nlohmann/json_fwd.hpp>

#include "platform/record/record.h"

namespace brinmor::platform::record {

struct SettingsOptions {
  bool OmitZero = false;      // leave out fields at their zero value
  bool RevealSecrets = true;  // text types write their unmasked text (a file must keep secrets)
};

// A record as a settings map: keys as in the file (squashed records, .SquashKeys() ones too,
// flattened; "-" fields left out), durations as duration text, text types as text, absent
// optionals and unset text values left out.
nlohmann::ordered_json ToSettingsValue(const TypeInfo& type, const void* value,
                                       const SettingsOptions& options);
template <class T, class J = nlohmann::ordered_json>
J ToSettings(const T& value, const SettingsOptions& options = {}) {
  return ToSettingsValue(TypeOf<T>(), &value, options);
}

struct TemplateOptions {
  bool RevealSecrets = false;  // secrets appear masked unless asked for
};

// A record as template data: objects keyed by the C++ member names (the members of .Squash()
// records promoted to the enclosing level; a .SquashKeys() record is a named member and stays an
// object under its name), durations as duration text, text types as their text, map keys as
// written, absent optionals null.
nlohmann::ordered_json TemplateDataValue(const TypeInfo& type, const void* value,
                                         const TemplateOptions& options);
template <class T, class J = nlohmann::ordered_json>
J TemplateData(const T& value, const TemplateOptions& options = {}) {
  return TemplateDataValue(TypeOf<T>(), &value, options);
}

}  // namespace brinmor::platform::record
