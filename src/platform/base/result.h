#pragma once

#include <expected>
#include <utility>

#include "platform/base/check.h"
#include "platform/base/error.h"

namespace brinmor {

// A value or an error. An Error (or a Sentinel) converts to a failed Result, so a function can
// `return err;` or `return ErrNotFound;`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Error err) : Base(std::unexpect, std::move(err)) {  // NOLINT
    BRINMOR_CHECK(static_cast<bool>(this->error()), "a failed Result needs an error");
  }
  Result(const Sentinel& s) : Base(std::unexpect, Error(s)) {}  // NOLINT
  Result(Base b) : Base(std::move(b)) {}                         // NOLINT

  // The error, or the empty error on success.
  Error Err() const { return this->has_value() ? Error() : this->error(); }
};

// Success or an error. An empty Error converts to success, so `return Join(errs);` works.
template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Result(Error err) {  // NOLINT
    if (err) static_cast<Base&>(*this) = Base(std::unexpect, std::move(err));
  }
  Result(const Sentinel& s) : Base(std::unexpect, Error(s)) {}  // NOLINT
  Result(Base b) : Base(std::move(b)) {}                         // NOLINT

  Error Err() const { return this->has_value() ? Error() : this->error(); }
};

using Status = Result<void>;

inline Status Ok() { return {}; }

namespace internal {
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}
inline Error ErrorOf(Error e) { return e; }
}  // namespace internal

}  // namespace brinmor

#define BRINMOR_CONCAT_INNER_(a, b) a##b
#define BRINMOR_CONCAT_(a, b) BRINMOR_CONCAT_INNER_(a, b)

// Returns the error of a Result, Status or Error expression, if any.
#define BRINMOR_TRY(...)                                                           \
  do {                                                                             \
    if (::brinmor::Error brinmor_try_err_ = ::brinmor::internal::ErrorOf(__VA_ARGS__)) \
      return brinmor_try_err_;                                                     \
  } while (0)

// Declares or assigns `lhs` from a Result, returning its error on failure:
//   BRINMOR_TRY_ASSIGN(auto cfg, LoadConfig(path));
#define BRINMOR_TRY_ASSIGN(lhs, ...) \
  BRINMOR_TRY_ASSIGN_IMPL_(BRINMOR_CONCAT_(brinmor_try_, __COUNTER__), lhs, __VA_ARGS__)
#define BRINMOR_TRY_ASSIGN_IMPL_(tmp, lhs, ...)       \
  auto tmp = (__VA_ARGS__);                           \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(*tmp)

// The same two for coroutines.
#define BRINMOR_CO_TRY(...)                                                        \
  do {                                                                             \
    if (::brinmor::Error brinmor_try_err_ = ::brinmor::internal::ErrorOf(__VA_ARGS__)) \
      co_return brinmor_try_err_;                                                  \
  } while (0)
#define BRINMOR_CO_TRY_ASSIGN(lhs, ...) \
  BRINMOR_CO_TRY_ASSIGN_IMPL_(BRINMOR_CONCAT_(brinmor_try_, __COUNTER__), lhs, __VA_ARGS__)
#define BRINMOR_CO_TRY_ASSIGN_IMPL_(tmp, lhs, ...)       \
  auto tmp = (__VA_ARGS__);                              \
  if (!tmp.has_value()) co_return std::move(tmp).error(); \
  lhs = std::move(*tmp)
