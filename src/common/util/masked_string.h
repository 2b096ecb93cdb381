#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::common::util {

// How a MaskedString is shown. Counts are in bytes.
struct MaskedConfig {
  uint64_t PrefixCount = 0;  // leading bytes shown in clear
  uint64_t SuffixCount = 0;  // trailing bytes shown in clear
  std::string Mask{};        // repeated in place of the hidden part; "*" when empty
  uint64_t MinMask = 0;      // fewest mask repetitions, else no prefix or suffix is shown
  bool ObfuscateLength = false;  // the mask stands for ObfuscatedLength bytes, hiding the true length
  uint64_t ObfuscatedLength = 0;  // the length shown when ObfuscateLength is set

  bool operator==(const MaskedConfig&) const = default;
};

// A secret that prints, logs and serialises only masked. It is an immutable value; copies share
// one state. The default value holds nothing and counts as a left-out setting (IsZero).
//
// As a text type, Parse builds one from configuration text with an obfuscated length and String
// gives the masked form, so the clear value never leaves through a codec.
class MaskedString {
 public:
  MaskedString() = default;
  MaskedString(std::string value, MaskedConfig config);

  // The configuration decoder's form: ObfuscateLength set, a random ObfuscatedLength. Never fails.
  static Result<MaskedString> Parse(std::string_view text);

  // The masked form; what every print, log line, message and JSON output shows.
  std::string String() const;
  // The clear value, for the code that must use the secret itself.
  const std::string& UnmaskedString() const;
  const MaskedConfig& Config() const;

  // True for the default value (nothing set); a set empty secret is not zero.
  bool IsZero() const { return state_ == nullptr; }
  // Deep equality of value and display rules; both zero are equal.
  bool operator==(const MaskedString& other) const;

  // A JSON string holding the masked form.
  std::string MarshalJSON() const;
  // Reads one JSON string into the clear value and keeps the display rules. Anything else is an
  // error and leaves the value unchanged.
  Status UnmarshalJSON(std::string_view data);
  void ToJson(nlohmann::ordered_json& out) const;
  Status FromJson(const nlohmann::ordered_json& in);

 private:
  struct State {
    std::string Value;  // the clear text
    MaskedConfig Config;  // how String() masks Value
  };
  std::shared_ptr<const State> state_;
};

// A MaskedString of value with an obfuscated length; the other display rules are zero.
MaskedString NewMaskedString(std::string value);

// For nlohmann's conversions: writes the masked form.
void to_json(nlohmann::json& out, const MaskedString& m);
void to_json(nlohmann::ordered_json& out, const MaskedString& m);

namespace internal {
// The length a value of this many bytes pretends to have: uniform in [0, bound) from the
// cryptographic random source, bound being 1.5 times the length (8 for an empty value).
uint64_t MaskedStringLength(std::string_view value);
}  // namespace internal

}  // namespace brinmor::common::util
