#include "mail/tlsrpt/report_json.h"

#include <nlohmann/json.hpp>

#include "platform/record/json.h"

namespace brinmor::mail::tlsrpt {

namespace internal {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index past the closing quote of the string whose opening quote is at `at`; text.size() when
// it never closes.
size_t PastString(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

size_t FirstValueLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return text.size();
  const char first = text[i];
  if (first == '"') return PastString(text, i);
  if (first == '{' || first == '[') {
    // Brackets are counted, not matched: a mismatch is the parser's to report.
    size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = PastString(text, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  // A bare number or word runs to the next blank or structural character.
  while (i < text.size() && !IsBlank(text[i]) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos)
    ++i;
  return i;
}

}  // namespace internal

Result<Report> DecodeReportJSON(std::string_view text) {
  auto parsed = platform::record::ParseJson(text.substr(0, internal::FirstValueLength(text)));
  if (!parsed) return parsed.error();
  Report report;
  BRINMOR_TRY(platform::record::FromJson(*parsed, report));
  return report;
}

}  // namespace brinmor::mail::tlsrpt
