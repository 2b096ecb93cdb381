#pragma once

// Decode: the strict check of a configuration file. It decodes a settings map (as the YAML
// reader gives it) into a configuration record with the decoder of platform/record: weakly typed,
// every key matched to a field without regard to case, every unknown key and every value that
// cannot be converted reported as a finding. The per-type codecs of platform/record are the decode
// hooks: a MaskedString is made from a string with length obfuscation, a duration from duration
// text (a bare number is nanoseconds), an IP address and a network from their text ("failed
// parsing ip" for text that is no address).

#include <nlohmann/json_fwd.hpp>

#include <type_traits>

#include "common/config/finding.h"
#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::common::config {

namespace internal {
Status DecodeRecord(const nlohmann::ordered_json& input, const platform::record::TypeInfo& type,
                    void* target);
}  // namespace internal

// Decodes `input` into the record `target` points to. No error on success; otherwise an Error
// whose findings are sorted by path, then by message (the target is then partly filled). Each
// unknown key is a finding with the message "unknown key". A target that is not a pointer to a
// record fails with "configcheck: decode target must be a non-nil pointer, got %T"; a null pointer to
// a record fails with "configcheck: decode target points to nothing".
template <class T>
Status Decode(const nlohmann::ordered_json& input, T&& target) {
  using U = std::remove_cvref_t<T>;
  // %T of the target's type, as text: a record value itself has no printed form.
  constexpr std::string_view type_name = fmt_internal::RawTypeName<U>();
  if constexpr (std::is_pointer_v<U> && !std::is_const_v<std::remove_pointer_t<U>> &&
                platform::record::HasFields<std::remove_pointer_t<U>>) {
    // A pointer, but to nothing: the decoder has no record to set up.
    if (target == nullptr) return Errorf("configcheck: %w", brinmor::Error("decode target points to nothing"));
    return internal::DecodeRecord(input, platform::record::TypeOf<std::remove_pointer_t<U>>(), target);
  } else {
    (void)target;
    return Errorf("configcheck: decode target must be a non-nil pointer, got %s", type_name);
  }
}

}  // namespace brinmor::common::config
