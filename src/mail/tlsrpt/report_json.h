#pragma once

#include <cstddef>
#include <string_view>

#include "mail/tlsrpt/report.h"
#include "platform/base/result.h"

namespace brinmor::mail::tlsrpt {

// Decodes the first JSON value of `text` into a report; what follows that value is ignored, and so
// are keys the report does not know. Counts must be whole numbers; a value of the wrong JSON type
// fails.
Result<Report> DecodeReportJSON(std::string_view text);

namespace internal {
// The length of the first JSON value of `text` with the blanks before it, found by its brackets and
// quotes alone (the parser judges the rest); all of `text` when the value does not end.
size_t FirstValueLength(std::string_view text);
}  // namespace internal

}  // namespace brinmor::mail::tlsrpt
