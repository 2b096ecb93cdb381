/*
 * Switches on the kind recorded in the type: numbers are loaded at the type's size, optionals,
 * pointers, lists and maps answer through the type's own accessors, and a record recurses into its
 * fields until one is not zero. The casts are unchecked, so `value` must point to an object of
 * exactly the described type.
 */
#include "platform/record/zero.h"

#include <nlohmann/json.hpp>

#include "platform/record/scalar.h"

namespace brinmor::platform::record {

bool IsZeroValue(const TypeInfo& type, const void* value) {
  switch (type.Kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(value);
    case Kind::kInt:
      return internal::LoadSigned(value, type.Size) == 0;
    case Kind::kUint:
      return internal::LoadUnsigned(value, type.Size) == 0;
    case Kind::kFloat:
      // Negative zero equals 0 and counts as zero; NaN does not.
      return internal::LoadFloat(value, type.Size) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(value)->empty();
    case Kind::kDuration:
      return static_cast<const Duration*>(value)->IsZero();
    case Kind::kText:
      return type.IsZero(value);
    case Kind::kEnum:
      return type.EnumGet(value) == 0;
    case Kind::kOptional:
    case Kind::kPointer:
      return !type.Has(value);
    case Kind::kList:
    case Kind::kMap:
      return type.Count(value) == 0;
    case Kind::kRecord:
      for (const FieldInfo& f : type.Record().Fields)
        if (!IsZeroValue(*f.Type, f.Get(value))) return false;
      return true;
    case Kind::kAny:
      return static_cast<const nlohmann::ordered_json*>(value)->is_null();
  }
  return true;
}

}  // namespace brinmor::platform::record
