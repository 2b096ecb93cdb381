#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/check.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::common::util {

inline constexpr Sentinel ErrNoElement{"no element"};
inline constexpr Sentinel ErrTooManyElements{"too many elements"};

template <class T>
using Predicate = std::function<bool(const T&)>;

// True for elements equal to wanted.
template <class T>
Predicate<T> Equals(T wanted) {
  return [wanted = std::move(wanted)](const T& v) { return v == wanted; };
}

namespace internal {
// And and Or are one fold. Every predicate runs for every element, even when the answer is
// already known, so their side effects and cost are always incurred.
template <class T>
Predicate<T> Fold(std::vector<Predicate<T>> predicates, bool start, bool is_and) {
  return [predicates = std::move(predicates), start, is_and](const T& v) {
    bool result = start;
    for (const auto& p : predicates) {
      const bool r = p(v);
      result = is_and ? (result && r) : (result || r);
    }
    return result;
  };
}
}  // namespace internal

// And of no predicates accepts everything; Or of none rejects everything.
template <class T>
Predicate<T> And(std::vector<Predicate<T>> predicates) {
  return internal::Fold<T>(std::move(predicates), true, true);
}
template <class T>
Predicate<T> Or(std::vector<Predicate<T>> predicates) {
  return internal::Fold<T>(std::move(predicates), false, false);
}
template <class T>
Predicate<T> And() {
  return And<T>(std::vector<Predicate<T>>{});
}
template <class T>
Predicate<T> Or() {
  return Or<T>(std::vector<Predicate<T>>{});
}
template <class T, class... Rest>
  requires(std::is_convertible_v<Rest, Predicate<T>> && ...)
Predicate<T> And(Predicate<T> first, Rest... rest) {
  return And<T>(std::vector<Predicate<T>>{std::move(first), Predicate<T>(std::move(rest))...});
}
template <class T, class... Rest>
  requires(std::is_convertible_v<Rest, Predicate<T>> && ...)
Predicate<T> Or(Predicate<T> first, Rest... rest) {
  return Or<T>(std::vector<Predicate<T>>{std::move(first), Predicate<T>(std::move(rest))...});
}

namespace internal {
template <class P>
struct PredicateArg {};
template <class T>
struct PredicateArg<std::function<bool(const T&)>> {
  using Type = T;
};
template <class V, class F>
using MadeElement = typename PredicateArg<std::remove_cvref_t<std::invoke_result_t<F&, const V&>>>::Type;

template <class V, class F>
std::vector<Predicate<MadeElement<V, F>>> MakeAll(const std::vector<V>& values, F& make) {
  std::vector<Predicate<MadeElement<V, F>>> out;
  out.reserve(values.size());
  for (const V& v : values) out.push_back(make(v));
  return out;
}
}  // namespace internal

// Or (And) of make(value) for each value, made once, in order, when the filter is built.
// make returns a Predicate<E>. Over no values the Or filter matches nothing and the And filter
// matches everything.
template <class V, class F>
auto SliceToOrFilter(const std::vector<V>& values, F make) {
  return Or(internal::MakeAll(values, make));
}
template <class V, class F>
auto SliceToAndFilter(const std::vector<V>& values, F make) {
  return And(internal::MakeAll(values, make));
}

// The elements for which pred holds, in input order, as a new list.
template <class T, class P>
std::vector<T> FilterSlice(const std::vector<T>& list, const P& pred) {
  std::vector<T> out;
  out.reserve(list.size() / 2);
  for (const T& e : list)
    if (pred(e)) out.push_back(e);
  return out;
}

template <class T, class... P>
std::vector<T> FilterSliceAnd(const std::vector<T>& list, P... predicates) {
  return FilterSlice(list, And<T>(std::vector<Predicate<T>>{Predicate<T>(std::move(predicates))...}));
}

// The only element of the list (a pointer into it), or ErrNoElement / ErrTooManyElements.
template <class T>
Result<T*> OneOnly(std::vector<T>& list) {
  if (list.empty()) return ErrNoElement;
  if (list.size() > 1) return ErrTooManyElements;
  return &list.front();
}
template <class T>
Result<const T*> OneOnly(const std::vector<T>& list) {
  if (list.empty()) return ErrNoElement;
  if (list.size() > 1) return ErrTooManyElements;
  return &list.front();
}

// The first element of FilterSlice(list, pred). It is a copy of the element, not a reference into
// the input.
template <class T, class P>
std::optional<T> SliceSelectFirst(const std::vector<T>& list, const P& pred) {
  std::vector<T> filtered = FilterSlice(list, pred);
  if (filtered.empty()) return std::nullopt;
  return std::move(filtered.front());
}

namespace internal {
template <class G>
size_t PickIndex(size_t n, G& generator) {
  const size_t i = static_cast<size_t>(generator(n));
  BRINMOR_CHECK(i < n, "the generator gave an index outside the list");
  return i;
}
}  // namespace internal

// A pointer into the list at generator(size), where generator(n) is in [0, n); null when empty.
template <class T, class G>
T* SliceSelectRandomWithGenerator(std::vector<T>& list, G generator) {
  return list.empty() ? nullptr : &list[internal::PickIndex(list.size(), generator)];
}
template <class T, class G>
const T* SliceSelectRandomWithGenerator(const std::vector<T>& list, G generator) {
  return list.empty() ? nullptr : &list[internal::PickIndex(list.size(), generator)];
}

// A uniform integer in [0, n) from the process-wide pseudo-random generator; n > 0.
size_t RandomIndex(size_t n);

// An element chosen uniformly at random; null when the list is empty.
template <class T>
T* SliceSelectRandom(std::vector<T>& list) {
  return SliceSelectRandomWithGenerator(list, RandomIndex);
}
template <class T>
const T* SliceSelectRandom(const std::vector<T>& list) {
  return SliceSelectRandomWithGenerator(list, RandomIndex);
}

}  // namespace brinmor::common::util
