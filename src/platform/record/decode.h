#pragma once

// Decoding a settings map (a YAML file resolved into JSON values, or the loader's merged
// settings) into a record. Keys are matched to the fields' settings keys without regard to letter
// case; the keys of map fields are kept exactly as written. Input is weakly typed:
//   bool -> string "1"/"0"; number -> string in decimal; string -> number (empty gives 0);
//   string -> bool (1 t T TRUE true True / 0 f F FALSE false False, empty gives false);
//   number -> bool (not zero); bool -> number 1/0; a single value -> a one-element list;
//   a list -> a map (its elements decoded one after another into the same map).
// A duration takes duration text ("90s", "1h30m", "0") or a bare number of nanoseconds; a text
// type takes a string through its Parse. A null value leaves the target as it is.
//
// Every failure is collected, at the key path of the failing value: keys joined by ".", list
// elements and map entries as "[index]" and "[key]". The unknown keys of one record are one
// failure at the record's path whose message is "has invalid keys: " and the keys, sorted and
// joined by ", ".

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::platform::record {

struct DecodeFailure {
  std::string Path;  // empty for the root
  std::string Message;  // what is wrong, without the path; DecodeError quotes the path before it
};

// The error of a failed decode: the failures in the order they were found.
class DecodeError : public ErrorDetail {
 public:
  explicit DecodeError(std::vector<DecodeFailure> failures) : failures_(std::move(failures)) {}
  const std::vector<DecodeFailure>& Failures() const { return failures_; }
  // "decoding failed due to the following error(s):" and one "'path' message" a line.
  std::string Message() const override;

 private:
  std::vector<DecodeFailure> failures_;
};

inline constexpr std::string_view kInvalidKeysPrefix = "has invalid keys: ";

struct DecodeOptions {
  bool ErrorUnused = false;  // unknown keys are failures (the strict check)
  // JSON reading instead of settings: members matched to JSON names, no weak conversions, null
  // clears an optional, pointer, list or map (FromJson of json.h).
  bool Json = false;
};

// Decodes `input` into the value at `out`, of type `type`. Values that convert are set even when
// others fail. The error, when any, carries a DecodeError.
Status DecodeValue(const nlohmann::ordered_json& input, const TypeInfo& type, void* out,
                   const DecodeOptions& options);

// Strict: unknown keys are failures.
template <HasFields T>
Status DecodeStrict(const nlohmann::ordered_json& input, T& out) {
  return DecodeValue(input, TypeOf<T>(), &out, DecodeOptions{.ErrorUnused = true});
}
// Lenient: keys no field takes are ignored.
template <HasFields T>
Status DecodeLenient(const nlohmann::ordered_json& input, T& out) {
  return DecodeValue(input, TypeOf<T>(), &out, DecodeOptions{});
}

}  // namespace brinmor::platform::record
