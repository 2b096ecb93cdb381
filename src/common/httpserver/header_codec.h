#pragma once

// Records as HTTP header fields and back, driven by the record's field table. The tunnel protocol
// carries its connection metadata this way ("X-Tunnel-" fields, named by .Header() on each field).
//
// A field's header name is its .Header() name when it has one ("-" skips the field; text after a
// "," is ignored), else its member name, in kebab case when `kebab` is on ("TunnelID" ->
// "tunnel-id"). The prefix and, with `include_type_name`, the record type's name in kebab case go
// in front, joined by "-"; the header map puts the result in canonical form.
//
// Wire form by field type:
//   std::string, text types, named enums   set when not empty; read as the first value
//   bool                                   "true" or "false", always
//   signed integers, Duration (in ns)      decimal, always; read as int64, stored in the width
//   unsigned integers                      decimal, always; read as uint64, stored in the width
//   std::vector of the string kinds        one line per non-empty element; read as every value
//   std::optional of the above             written when present; read makes it present
// Other types (floating point, maps, nested records, std::shared_ptr, other lists) are refused:
// writing fails for each such field, reading only when a header for it is present. A missing
// header leaves the field as it was.

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/record/record.h"

namespace brinmor::common::httpserver {

namespace internal {

Result<platform::http::Header> MarshalValue(const platform::record::TypeInfo& type, const void* value,
                                            std::string_view prefix, bool include_type_name, bool kebab);
Result<platform::http::Header> MarshalFollowed(const platform::record::TypeInfo& type, const void* value,
                                               std::string_view prefix, bool include_type_name, bool kebab);
// Reads into the value a reference points at (null for an empty reference); `settable` is false
// behind a pointer to const.
Status UnmarshalReferenced(const platform::http::Header& header, const platform::record::TypeInfo& type,
                           void* target, bool settable, std::string_view prefix, bool include_type_name,
                           bool kebab);
Status UnmarshalError(Error cause);
Error NotAPointer(const platform::record::TypeInfo& type);
Error NilDestination();

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace internal

// The kebab-case form of a name: lower case, with "-" before an upper-case letter that follows a
// lower-case letter or a digit, or that ends a run of capitals before a lower-case letter
// (TunnelID -> tunnel-id, HTTPServer -> http-server, Port8080Open -> port8080-open).
std::string ToKebabCase(std::string_view name);

// The header fields of a record, given as a record, a pointer to one, or a std::optional or
// std::shared_ptr holding one. A null pointer, an absent optional or an empty list gives an empty
// header map. Errors: "marshal header: %w" around "expected struct, got %s" or
// "fieldSet <Field>: %w" (with "unsupported fieldSet type: %s" or "unsupported slice type: []%s").
template <class T>
Result<platform::http::Header> MarshalHeader(const T& record, std::string_view prefix, bool include_type_name,
                                             bool kebab) {
  if constexpr (std::is_null_pointer_v<T>) {
    return platform::http::Header{};
  } else if constexpr (std::is_pointer_v<T>) {
    if (record == nullptr) return platform::http::Header{};
    using V = std::remove_cv_t<std::remove_pointer_t<T>>;
    return internal::MarshalFollowed(platform::record::TypeOf<V>(), record, prefix, include_type_name, kebab);
  } else {
    return internal::MarshalValue(platform::record::TypeOf<T>(), &record, prefix, include_type_name, kebab);
  }
}

// Reads header fields into the record `target` points at (a pointer or a std::shared_ptr);
// fields without a header keep their values. Errors, each inside "UnmarshalHeader: %w": "nil
// destination" (nullptr), "expected pointer to struct, got %s" (not a pointer), "nil pointer",
// "expected pointer to struct, got pointer to %s", and "fieldSet <Field>: %w" with "failed to
// parse int: %w", "failed to parse uint: %w", "failed to parse bool: %w", "fieldSet is not
// settable" (behind a pointer to const) or the unsupported-type errors. Reading stops at the
// first failure; fields read before it keep their new values.
template <class T>
Status UnmarshalHeader(const platform::http::Header& header, const T& target, std::string_view prefix,
                       bool include_type_name, bool kebab) {
  if constexpr (std::is_null_pointer_v<T>) {
    return internal::UnmarshalError(internal::NilDestination());
  } else if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_pointer_t<T>;
    return internal::UnmarshalReferenced(header, platform::record::TypeOf<std::remove_cv_t<P>>(),
                                         const_cast<std::remove_cv_t<P>*>(target), !std::is_const_v<P>, prefix,
                                         include_type_name, kebab);
  } else if constexpr (internal::IsSharedPtr<T>::value) {
    using P = typename T::element_type;
    return internal::UnmarshalReferenced(header, platform::record::TypeOf<std::remove_cv_t<P>>(),
                                         const_cast<std::remove_cv_t<P>*>(target.get()), !std::is_const_v<P>,
                                         prefix, include_type_name, kebab);
  } else {
    return internal::UnmarshalError(internal::NotAPointer(platform::record::TypeOf<T>()));
  }
}

}  // namespace brinmor::common::httpserver
