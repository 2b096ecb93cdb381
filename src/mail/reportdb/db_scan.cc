/*
 * Steps through identifier rows, and converts lists to and from JSON text behind the typed
 * templates of the header. Failures, including exceptions from the JSON encoder, come back as
 * results.
 */
#include "mail/reportdb/db_scan.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::mail::reportdb {

Result<std::vector<int64_t>> IDs(platform::sqlite::Query query) {
  std::vector<int64_t> out;
  for (;;) {
    auto row = query->Step();
    if (!row) return Errorf("failed to read id rows: %w", row.error());
    if (!*row) return out;
    if (!query->IsInteger(0))
      return Errorf("scanning id: %w", Error("the column is not an integer"));
    out.push_back(query->Int(0));
  }
}

namespace internal {

// The list's type is erased here, so the caller must pass in whether it is empty.
Result<std::optional<std::string>> EncodeList(const platform::record::TypeInfo& type, const void* list, bool empty) {
  if (empty) return std::optional<std::string>();
  try {
    return std::optional<std::string>(platform::record::ToJsonValue(type, list).dump());
  } catch (const std::exception& e) {  // text that is not UTF-8
    return Error(e.what());
  }
}

// The list must point to an object of exactly the described type; absent or empty text leaves it
// untouched.
Status DecodeList(const std::optional<std::string>& text, const platform::record::TypeInfo& type, void* list) {
  if (!text || text->empty()) return Ok();
  return platform::record::FromJsonText(*text, type, list);
}

}  // namespace internal

}  // namespace brinmor::mail::reportdb
