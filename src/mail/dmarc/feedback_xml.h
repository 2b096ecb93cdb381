#pragma once

#include <string_view>

#include "mail/dmarc/feedback.h"
#include "platform/base/result.h"

namespace brinmor::mail::dmarc {

// Decodes one aggregate report document. The root must be <feedback> in any namespace; elements
// are matched by their local names, and those the report does not name are skipped; text is kept
// as written; the counts, percentages and dates are decimal integers (white space around them
// allowed, empty is 0). The document must be UTF-8, and one that declares a document type (and so
// could declare entities) is refused.
Result<Feedback> DecodeFeedbackXML(std::string_view document);

}  // namespace brinmor::mail::dmarc
