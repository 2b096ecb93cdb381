#pragma once

// How the system describes a DNS record it wants published: every record type answers these
// two small interfaces, and the DNS server type reads them.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/base/result.h"

namespace brinmor::common::dns {

// Records with a TTL field of zero report this one.
inline constexpr uint32_t DefaultTTL = 60;

class DNSRecord {
 public:
  virtual ~DNSRecord() = default;
  // The owner name relative to the zone, ending in "." when not empty, so that the prefix and
  // the domain are written side by side ("_dmarc." then the mail domain); empty for the apex.
  virtual std::string RecordPrefix() const = 0;
  // The type mnemonic: "TXT", "MX", "CNAME" ...
  virtual std::string RecordType() const = 0;
  // The record data in zone-file presentation form. A double quote that delimits a TXT
  // character-string is written escaped (a backslash, then the quote): the values travel inside
  // double-quoted text, and the reader turns each escaped quote back before parsing.
  virtual std::string RecordValue() const = 0;
};

class TemplatedRecord {
 public:
  virtual ~TemplatedRecord() = default;
  // True when the record has nothing to publish.
  virtual bool Empty() const = 0;
  // Expands the record's templates with the caller's data, in place; a record is rendered
  // before it is read.
  virtual brinmor::Status Render(const nlohmann::ordered_json& data) = 0;
};

// A TXT record that always has something to publish: one without its required entries fails to
// render instead of being left out.
class AlwaysPublishedTXTRecord : public DNSRecord, public TemplatedRecord {
 public:
  std::string RecordType() const final { return "TXT"; }
  bool Empty() const final { return false; }
};

}  // namespace brinmor::common::dns
