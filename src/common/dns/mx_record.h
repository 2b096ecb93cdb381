#pragma once

// The mail-exchanger record of a mail domain.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/dns/record.h"
#include "platform/record/record.h"

namespace brinmor::common::dns::mx {

class Record final : public common::dns::DNSRecord, public common::dns::TemplatedRecord {
 public:
  std::string Host;    // a template; empty: "{{.Domain}}." at render time
  std::string Prefix;  // owner label in front of the domain; empty: the apex
  uint32_t TTL = 0;    // seconds; 0: DefaultTTL
  uint16_t Priority = 0;  // preference; lower is tried first

  std::string RecordPrefix() const override;
  std::string RecordType() const override { return "MX"; }
  // "<priority> <host>".
  std::string RecordValue() const override;
  bool Empty() const override { return Priority == 0 && Host.empty(); }
  // Replaces Host by its expansion; failure "rendering MX host: %w", also for an expansion that
  // is no single host name (white space, quotes, control characters).
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  uint32_t RecordTTL() const { return TTL == 0 ? common::dns::DefaultTTL : TTL; }

  bool operator==(const Record& o) const {
    return Host == o.Host && Prefix == o.Prefix && TTL == o.TTL && Priority == o.Priority;
  }
  static const platform::record::Record<Record>& Fields();
};

}  // namespace brinmor::common::dns::mx
