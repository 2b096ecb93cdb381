#pragma once

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace brinmor::common::pubsub {

// An event of any type, shared immutably by every subscriber that receives it. Receivers test its
// dynamic type with As<T>() (exact type, as a type assertion does). The default value is the
// empty event.
class Event {
 public:
  Event() = default;
  template <class T, class D = std::decay_t<T>>
    requires(!std::is_same_v<D, Event>)
  explicit Event(T&& value) : value_(std::make_shared<const D>(std::forward<T>(value))), type_(&typeid(D)) {}

  bool Empty() const { return value_ == nullptr; }
  // The value when its dynamic type is exactly T, else null.
  template <class T>
  const T* As() const {
    if (type_ == nullptr || *type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  // Null for the empty event.
  const std::type_info* Type() const { return type_; }
  // True when both are the same shared value (or both empty).
  bool SameAs(const Event& other) const { return value_ == other.value_; }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

}  // namespace brinmor::common::pubsub
