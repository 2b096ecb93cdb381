#pragma once

#include <cstddef>
#include <functional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/util/map_error.h"
#include "platform/base/result.h"

namespace brinmor::common::util {

// What Map returns: one result per input element, and the MapError (as an Error whose detail is
// the MapError) when at least one element failed.
template <class R>
struct MapResult {
  std::vector<R> Results;
  Error Err;
};

namespace internal {
template <class T>
struct IsPairWithError : std::false_type {};
template <class R>
struct IsPairWithError<std::pair<R, Error>> : std::true_type {
  using Value = R;
};
template <class T>
struct ResultValue {};
template <class R>
struct ResultValue<Result<R>> {
  using Value = R;
};
template <class T>
struct MapValue : ResultValue<T> {};
template <class R>
struct MapValue<std::pair<R, Error>> {
  using Value = R;
};
}  // namespace internal

// Calls fn on every element in order. fn returns Result<R> (a failed element holds a
// value-initialised R) or std::pair<R, Error> (the R is kept also where it failed). The walk
// never stops early; failures are gathered by index.
template <std::ranges::input_range L, class F>
auto Map(const L& list, F&& fn) {
  using Ret = std::remove_cvref_t<std::invoke_result_t<F&, std::ranges::range_reference_t<const L>>>;
  using R = typename internal::MapValue<Ret>::Value;
  MapResult<R> out;
  if constexpr (std::ranges::sized_range<L>) out.Results.reserve(std::ranges::size(list));
  MapError errs = NewMapError();
  int index = 0;
  for (auto&& element : list) {
    Ret r = std::invoke(fn, element);
    if constexpr (internal::IsPairWithError<Ret>::value) {
      if (r.second) errs.Add(index, std::move(r.second));
      out.Results.push_back(std::move(r.first));
    } else {
      if (r.has_value()) {
        out.Results.push_back(std::move(*r));
      } else {
        errs.Add(index, std::move(r).error());
        out.Results.push_back(R{});
      }
    }
    ++index;
  }
  if (errs.HasError()) out.Err = errs.Error();
  return out;
}

// The walk of Map for a function that cannot fail.
template <std::ranges::input_range L, class F>
auto SafeMap(const L& list, F&& fn) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&, std::ranges::range_reference_t<const L>>>;
  std::vector<R> out;
  if constexpr (std::ranges::sized_range<L>) out.reserve(std::ranges::size(list));
  for (auto&& element : list) out.push_back(std::invoke(fn, element));
  return out;
}

// Calls fn (returning Status or Error) on every element in order; the failures, by index, as a
// MapError, or no error.
template <std::ranges::input_range L, class F>
Error Apply(const L& list, F&& fn) {
  MapError errs = NewMapError();
  int index = 0;
  for (auto&& element : list) {
    if (Error e = ::brinmor::internal::ErrorOf(std::invoke(fn, element))) errs.Add(index, std::move(e));
    ++index;
  }
  return errs.HasError() ? errs.Error() : Error();
}

// The first element for which pred holds (later elements are not asked), or ErrNotFound.
template <std::ranges::input_range L, class P>
Result<std::ranges::range_value_t<L>> SelectOne(const L& list, P&& pred) {
  for (auto&& element : list)
    if (std::invoke(pred, element)) return element;
  return ErrNotFound;
}

}  // namespace brinmor::common::util
