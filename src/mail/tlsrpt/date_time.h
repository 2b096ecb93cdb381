#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::mail::tlsrpt {

// The instant of an RFC 3339 date-time ("2024-05-01T00:00:00Z", "2024-05-01T02:00:00.123456789+02:00")
// in whole seconds since 1970-01-01 UTC, any fraction (up to nine digits) dropped. The report
// database sorts and filters on it; the report keeps the text as received.
Result<int64_t> ParseDateTime(std::string_view text);

}  // namespace brinmor::mail::tlsrpt
