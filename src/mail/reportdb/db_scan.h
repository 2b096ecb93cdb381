#pragma once

// Reading row identifiers, and lists kept in nullable JSON text columns: an empty list is stored
// as NULL, and NULL or "" read back as an empty list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/sqlite/connection.h"

namespace brinmor::mail::reportdb {

// The first column of every row of the query, as row identifiers, in row order. The query is
// reset when it ends, on every way out.
Result<std::vector<int64_t>> IDs(platform::sqlite::Query query);

namespace internal {
Result<std::optional<std::string>> EncodeList(const platform::record::TypeInfo& type, const void* list, bool empty);
Status DecodeList(const std::optional<std::string>& text, const platform::record::TypeInfo& type, void* list);
}  // namespace internal

// None for an empty list, else the list as a compact JSON array under its elements' JSON keys.
template <class T>
Result<std::optional<std::string>> JSONOrNull(const std::vector<T>& list) {
  return internal::EncodeList(platform::record::TypeOf<std::vector<T>>(), &list, list.empty());
}

// The list in the column: empty for NULL or "".
template <class T>
Result<std::vector<T>> JSONSlice(const std::optional<std::string>& text) {
  std::vector<T> out;
  BRINMOR_TRY(internal::DecodeList(text, platform::record::TypeOf<std::vector<T>>(), &out));
  return out;
}

// The rows of a grouped query, a text and a number each, made into T by fill. The failures name
// their step: `querying` the first step, `reading` a later one, `scanning` a row of other types.
template <class T>
Result<std::vector<T>> GroupedRows(platform::sqlite::Query q, const char* querying, const char* scanning,
                                   const char* reading, void (*fill)(T&, platform::sqlite::Statement&)) {
  std::vector<T> out;
  for (bool first = true;; first = false) {
    auto row = q->Step();
    if (!row) return Errorf("%s: %w", std::string(first ? querying : reading), row.error());
    if (!*row) return out;
    if (q->IsNull(0) || !q->IsInteger(1))
      return Errorf("%s: %w", std::string(scanning), Error("unexpected column types"));
    T item;
    fill(item, *q);
    out.push_back(std::move(item));
  }
}

}  // namespace brinmor::mail::reportdb
