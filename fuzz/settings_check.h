#pragma once

// The checks shared by the targets of the configuration file readers.

#include <nlohmann/json_fwd.hpp>

namespace brinmor::fuzz {

// What a reader gives must hold for what the configuration loader does next: the value writes
// as JSON text that reads back to the same text, and decodes into a record of every field kind
// (strictly and leniently) without crashing; a decoded record written as a settings file or
// as JSON reads back to the same record.
void CheckSettings(const nlohmann::ordered_json& value);

}  // namespace brinmor::fuzz
