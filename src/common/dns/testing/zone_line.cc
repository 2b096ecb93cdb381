/*
 * Writes a record as a zone-file line, has ldns parse it and copies the parts of the parsed record
 * into plain strings, so the result holds no ldns memory.
 */
#include "common/dns/testing/zone_line.h"

#include <cstdlib>
#include <memory>

#include "platform/base/format.h"

// Last: ldns's headers define C names (bool among them) that break C++ headers after them.
#include <ldns/ldns.h>

namespace brinmor::common::dns::testing {

namespace {

std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Only a backslash before a quote is dropped; other escapes stay for ldns to interpret, and a
    // backslash at the very end is kept.
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Takes ownership of a string that ldns allocated: it is copied, then freed. Null gives an empty
// string.
std::string Take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace

Result<ParsedRecord> ParseRecordLine(const DNSRecord& record, std::string_view domain, uint32_t ttl) {
  ParsedRecord out;
  out.Line = Sprintf("%s%s. %d IN %s %s", record.RecordPrefix(), std::string(domain), ttl, record.RecordType(),
                     Unescape(record.RecordValue()));
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, out.Line.c_str(), ttl, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) return Errorf("ldns: %s: %s", std::string(ldns_get_errorstr_by_id(st)), out.Line);
  std::unique_ptr<ldns_rr, decltype(&ldns_rr_free)> owned(rr, &ldns_rr_free);
  out.Owner = Take(ldns_rdf2str(ldns_rr_owner(rr)));
  out.Type = Take(ldns_rr_type2str(ldns_rr_get_type(rr)));
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    if (!out.Rdata.empty()) out.Rdata += ' ';
    out.Rdata += Take(ldns_rdf2str(rdf));
    // The data of such a field is a length byte and then the text: 5 followed by "hello" yields
    // "hello". Passing the length keeps zero bytes inside the text.
    if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_STR && ldns_rdf_size(rdf) > 0) {
      const uint8_t* data = ldns_rdf_data(rdf);
      out.Strings.emplace_back(reinterpret_cast<const char*>(data) + 1, data[0]);
    }
  }
  return out;
}

}  // namespace brinmor::common::dns::testing
