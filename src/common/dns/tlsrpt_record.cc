/*
 * Formats a TLS reporting record from a version and a list of report destinations. String writes
 * what it is given without checking it, so Render, which only validates, has to run first.
 */
#include "common/dns/tlsrpt_record.h"

#include "common/dns/quote.h"
#include "common/dns/template.h"
#include "platform/base/format.h"

namespace brinmor::common::dns::tlsrpt {

namespace record = platform::record;

std::string Record::String() const {
  std::string out = "v=" + (Version.empty() ? std::string("TLSRPTv1") : Version) + ";";
  if (ReportURIAggregate.empty()) return out;
  out += "rua=";
  for (size_t i = 0; i < ReportURIAggregate.size(); ++i) {
    const std::string& e = ReportURIAggregate[i];
    if (i > 0) out += ',';
    const std::string uri = e.starts_with("https://") ? e : "mailto:" + e;
    // Commas separate the entries, so one inside an entry has to be encoded: "a,b" becomes
    // "mailto:a%2Cb". The separator is added outside this loop and stays as it is.
    for (char c : uri) {
      if (c == '!') out += "%21";
      else if (c == ',') out += "%2C";
      else out += c;
    }
  }
  return out;
}

std::string Record::RecordValue() const { return common::dns::Quote(String()); }

// The render data is unused because entries are not templates; the call changes nothing in the
// record.
brinmor::Status Record::Render(const nlohmann::ordered_json&) {
  if (ReportURIAggregate.empty()) return Error("tlsrpt: record has no rua entry");
  for (const std::string& e : ReportURIAggregate) BRINMOR_TRY(common::dns::CheckValue("tlsrpt: rua entry", e, ";"));
  return Ok();
}

const record::Record<Record>& Record::Fields() {
  static const auto fields = record::Record<Record>()
      .Field(BRINMOR_FIELD(Version), "version").Doc("empty: TLSRPTv1")
      .Field(BRINMOR_FIELD(ReportURIAggregate), "report-uri-aggregate")
      .Doc("where reports go: https:// URIs, or addresses");
  return fields;
}

}  // namespace brinmor::common::dns::tlsrpt
