#include "platform/record/zero.h"

#include <nlohmann/json.hpp>

#include "platform/record/scalar.h"

namespace brinmor::platform::record {

bool IsZeroValue(const TypeInfo& type, const void* value) {
  switch (type.kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(value);
    case Kind::kInt:
      return internal::LoadSigned(value, type.size) == 0;
    case Kind::kUint:
      return internal::LoadUnsigned(value, type.size) == 0;
    case Kind::kFloat:
      return internal::LoadFloat(value, type.size) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(value)->empty();
    case Kind::kDuration:
      return static_cast<const Duration*>(value)->IsZero();
    case Kind::kText:
      return type.is_zero(value);
    case Kind::kEnum:
      return type.enum_get(value) == 0;
    case Kind::kOptional:
    case Kind::kPointer:
      return !type.has(value);
    case Kind::kList:
    case Kind::kMap:
      return type.count(value) == 0;
    case Kind::kRecord:
      for (const FieldInfo& f : type.record().fields)
        if (!IsZeroValue(*f.type, f.Get(value))) return false;
      return true;
    case Kind::kAny:
      return static_cast<const nlohmann::ordered_json*>(value)->is_null();
  }
  return true;
}

}  // namespace brinmor::platform::record
