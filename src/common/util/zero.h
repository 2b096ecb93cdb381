#pragma once

// IsZeroValue: whether a configuration section was left out.
//
// C++ has no reflection, so "deeply equal to the zero value of its type" is answered per kind:
//   - std::optional, raw and smart pointers, std::function: zero when empty. A pointer to a
//     record whose fields are all zero is not zero.
//   - a type with `bool IsZero() const` (a configuration record can forward to its field table):
//     that answer;
//   - any other type with operator== (numbers, strings, vectors, maps, records with a defaulted
//     operator==): equal to a value-initialised T.
// A configuration list whose absence matters is std::optional<std::vector<T>>: absent is zero, a
// present empty list is not. A plain std::vector is zero when empty.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace brinmor::common::util {

namespace internal {
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<std::optional<T>> : std::true_type {};
template <class T, class D>
struct IsNullable<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsNullable<std::function<T>> : std::true_type {};
}  // namespace internal

template <class T>
bool IsZeroValue(const T& value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return value == nullptr;
  } else if constexpr (internal::IsNullable<T>::value) {
    return !static_cast<bool>(value);
  } else if constexpr (requires { { value.IsZero() } -> std::convertible_to<bool>; }) {
    return static_cast<bool>(value.IsZero());
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return value == T{};
  } else {
    static_assert(sizeof(T) == 0,
                  "IsZeroValue needs operator== or a `bool IsZero() const` method on this type");
    return false;
  }
}

}  // namespace brinmor::common::util
