#include "settings_check.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/settings.h"
#include "platform/record/test_records.h"

namespace brinmor::fuzz {
namespace {

namespace record = platform::record;
using nlohmann::ordered_json;

// Texts that are not UTF-8 are written with replacement characters, as a writer of
// settings must not throw on them.
std::string Text(const ordered_json& value) { return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

size_t Depth(const ordered_json& value) {
  size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, Depth(item));
  return value.is_structured() ? deepest + 1 : 0;
}

bool IsUtf8(const ordered_json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const ordered_json::type_error&) {
    return false;
  }
}

void CheckJsonText(const ordered_json& value) {
  // Texts that are not UTF-8 (the readers pass them on) are replaced when written, and two keys
  // may then become one: no round trip to compare.
  if (!IsUtf8(value)) return;
  std::string text = Text(value);
  Result<ordered_json> again = record::ParseJson(text);
  if (!again) {
    // The only JSON text of ours that may not read back: nesting beyond the reader's bound.
    BRINMOR_FUZZ_CHECK(Depth(value) > static_cast<size_t>(record::kMaxJsonDepth));
    return;
  }
  BRINMOR_FUZZ_CHECK(Text(*again) == text);
}

void CheckRecord(const ordered_json& value) {
  record::testing::AppConfig strict;
  (void)record::DecodeStrict(value, strict);
  record::testing::AppConfig decoded;
  if (!record::DecodeLenient(value, decoded)) return;
  // JSON has no text for NaN or the infinities: they write as null, which reads as "unchanged".
  if (!std::isfinite(decoded.Rate)) decoded.Rate = 0;

  // Written as a settings file and read back: the same record.
  ordered_json file = record::ToSettings(decoded);
  record::testing::AppConfig reread;
  BRINMOR_FUZZ_CHECK(record::DecodeStrict(file, reread).has_value());
  BRINMOR_FUZZ_CHECK(Text(record::ToSettings(reread)) == Text(file));

  // Written as JSON and read back: the same record, but for the secrets, which JSON masks.
  decoded.Password.clear();
  record::testing::AppConfig from_json;
  BRINMOR_FUZZ_CHECK(record::FromJsonText(record::ToJsonText(decoded), from_json).has_value());
  const record::SettingsOptions masked{.RevealSecrets = false};
  BRINMOR_FUZZ_CHECK(Text(record::ToSettings(from_json, masked)) == Text(record::ToSettings(decoded, masked)));
}

}  // namespace

void CheckSettings(const ordered_json& value) {
  CheckJsonText(value);
  CheckRecord(value);
}

}  // namespace brinmor::fuzz
