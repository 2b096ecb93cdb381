#pragma once

// Spec: the glue between a type's free-form settings block (the `config` map of a tunnel or an
// exec entry) and the type's own configuration record. A spec makes a fresh record holding the
// type's defaults, decodes a block onto it strictly, and checks the result into a findings
// collector. Validation runs in the configuration checks only, never when a server or process
// is built.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config/collector.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::agent::types {

// A settings block as the configuration file gives it.
using Block = std::map<std::string, nlohmann::ordered_json>;

// A record that checks itself.
template <class T>
concept Validator = requires(const T& t, const common::config::Collector& c) { t.Validate(c); };

// The block, or an empty one when it is absent.
const Block& BlockOrEmpty(const std::optional<Block>& block);
// Puts an empty block in place of an absent one.
void EnsureBlock(std::optional<Block>& block);

namespace internal {
// Decodes the block onto the record `target` points to, with the strict decoder of
// config/configcheck: every unknown key and every value that does not convert is a finding.
Status DecodeBlock(const Block& block, const platform::record::TypeInfo& type, void* target);
}  // namespace internal

template <class T>
class Spec {
 public:
  using DefaultsFunc = std::function<std::shared_ptr<T>()>;
  using ValidateFunc = std::function<void(const T& record, const common::config::Collector& collector)>;

  // Set by WithDefaults; a later one replaces an earlier one.
  void SetDefaults(DefaultsFunc defaults) { defaults_ = std::move(defaults); }
  // Appended by WithValidate; the functions run in the order they were added.
  void AddValidate(ValidateFunc validate) { validate_.push_back(std::move(validate)); }

  // A new record: the defaults function's, or a default-constructed one.
  std::shared_ptr<T> New() const {
    if (defaults_) return defaults_();
    return std::make_shared<T>();
  }
  // New(), type-erased: the std::any holds a std::shared_ptr<T>.
  std::any Prototype() const { return std::any(New()); }

  // The block decoded onto New(): keys the block lacks keep their defaults. On failure the
  // decoder's error (a configcheck::Error with one finding per problem) and no record. No
  // validation runs here.
  Result<std::shared_ptr<T>> Decode(const Block& block) const {
    std::shared_ptr<T> record = New();
    BRINMOR_TRY(internal::DecodeBlock(block, platform::record::TypeOf<T>(), record.get()));
    return record;
  }

  // Decodes the block and files every problem in the collector, under the collector's own
  // path: the decoder's findings (and then nothing else runs), else the record's own Validate,
  // then each validation function in order.
  void Check(const Block& block, const common::config::Collector& collector) const {
    auto record = Decode(block);
    if (!record) {
      collector.Add(record.error());
      return;
    }
    if constexpr (Validator<T>) (*record)->Validate(collector);
    for (const ValidateFunc& validate : validate_) validate(**record, collector);
  }

 private:
  DefaultsFunc defaults_;
  std::vector<ValidateFunc> validate_;
};

template <class T>
using Option = std::function<void(Spec<T>&)>;

template <class T>
Option<T> WithDefaults(typename Spec<T>::DefaultsFunc defaults) {
  return [defaults = std::move(defaults)](Spec<T>& spec) { spec.SetDefaults(defaults); };
}

template <class T>
Option<T> WithValidate(typename Spec<T>::ValidateFunc validate) {
  return [validate = std::move(validate)](Spec<T>& spec) { spec.AddValidate(validate); };
}

// A spec with no defaults and no validation, then each option applied in order.
template <class T>
Spec<T> NewSpec(const std::vector<Option<T>>& options = {}) {
  Spec<T> spec;
  for (const Option<T>& option : options) option(spec);
  return spec;
}

}  // namespace brinmor::agent::types
