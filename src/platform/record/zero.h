#pragma once

// Zero-value tests: is a value at the zero of its type (not at the record's defaults)? Numbers,
// booleans and strings by value (0, false, ""); records field by field (every field, keyed or
// not); an absent optional or null pointer is zero and a present one never is, even when what it
// holds is zero (so an optional list set to an empty list counts as set); a list or map is zero
// when it is empty; a text type by its IsZero(), or by comparison with a default-constructed
// value; a free-form value when it is null.

#include "platform/record/record.h"

namespace brinmor::platform::record {

bool IsZeroValue(const TypeInfo& type, const void* value);

template <class T>
bool IsZero(const T& value) {
  return IsZeroValue(TypeOf<T>(), &value);
}

// Whether one field of a record is at its zero value.
inline bool IsZeroField(const FieldInfo& field, const void* record) {
  return IsZeroValue(*field.Type, field.Get(record));
}

}  // namespace brinmor::platform::record
