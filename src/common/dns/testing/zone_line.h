#pragma once

// A record as a zone-file line, read back by libldns: what a resolver library makes of the text
// a record hands out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns/record.h"
#include "platform/base/result.h"

namespace brinmor::common::dns::testing {

struct ParsedRecord {
  std::string Line;    // the line given to ldns
  std::string Owner;   // as ldns prints it: "_dmarc.example.org."
  std::string Type;    // "TXT"
  // TXT: the bytes of each character-string, escapes undone.
  std::vector<std::string> Strings;
  // Every data field as ldns prints it, joined by single spaces.
  std::string Rdata;
};

// "<prefix><domain>. <ttl> IN <type> <value>", with the value's escaped quotes turned back into
// quotes as a consumer does, parsed by ldns; ldns's refusal is an error.
Result<ParsedRecord> ParseRecordLine(const DNSRecord& record, std::string_view domain, uint32_t ttl = DefaultTTL);

}  // namespace brinmor::common::dns::testing
