// A DMARC report attachment as the handler takes it: unpacked as zip, gzip or plain within a
// limit, then decoded from XML.
//
// Properties: an unpacked zip or gzip document holds at most the limit; a part that is neither
// (by its type, name or first bytes) comes out unchanged; a decoded report writes itself as JSON
// and reads back to the same JSON.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "harness.h"
#include "mail/compress/decompress.h"
#include "mail/dmarc/feedback_xml.h"
#include "platform/record/json.h"

namespace brinmor::fuzz {
namespace {

struct Hint {
  std::string_view ContentType;
  std::string_view FileName;
};

// The part's type and name, from the first byte.
constexpr Hint kHints[] = {
    {"application/octet-stream", ""}, {"application/zip", ""},         {"application/gzip", ""},
    {"text/xml", "report.xml"},       {"text/plain", "report.xml.gz"}, {"application/octet-stream", "r.ZIP"},
};

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brinmor;
  fuzz::Input in(data, size);
  const fuzz::Hint& hint = fuzz::kHints[in.Byte() % std::size(fuzz::kHints)];
  // Limits from 16 bytes to 512 KiB, so that small inputs also meet the bound.
  const int64_t limit = int64_t{16} << (in.Byte() % 16);
  const std::string part(in.RestText());

  auto document = mail::compress::Decompress(hint.ContentType, hint.FileName, part, limit, ".xml");
  if (!document) return 0;
  const bool container = mail::compress::internal::IsZip(hint.ContentType, hint.FileName) ||
                         mail::compress::internal::IsGzip(hint.ContentType, hint.FileName) ||
                         part.starts_with("\x1f\x8b") || part.starts_with(std::string_view("PK\x03\x04", 4));
  if (container) {
    BRINMOR_FUZZ_CHECK(document->size() <= static_cast<uint64_t>(limit));
  } else {
    BRINMOR_FUZZ_CHECK(*document == part);
  }

  auto report = mail::dmarc::DecodeFeedbackXML(*document);
  if (!report) return 0;
  const nlohmann::ordered_json shown = platform::record::ToJson(*report);
  mail::dmarc::Feedback back;
  BRINMOR_FUZZ_CHECK(platform::record::FromJson(shown, back).has_value());
  BRINMOR_FUZZ_CHECK(platform::record::ToJson(back) == shown);
  return 0;
}
