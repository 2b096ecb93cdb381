#pragma once

// The TLS reporting record of a mail domain (RFC 8460).

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/dns/record.h"
#include "platform/record/record.h"

namespace brinmor::common::dns::tlsrpt {

class Record final : public common::dns::AlwaysPublishedTXTRecord {
 public:
  std::string Version;                          // empty: "TLSRPTv1"
  std::vector<std::string> ReportURIAggregate;  // https:// URIs, or addresses

  std::string RecordPrefix() const override { return "_smtp._tls."; }
  std::string RecordValue() const override;
  // Checks that there is something to publish: a record without rua entries fails with
  // "tlsrpt: record has no rua entry", one whose entry holds ';' or white space (it would end
  // the tag) with the entry named.
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  // "v=TLSRPTv1;rua=..." with https:// entries as given and others after "mailto:", each "!" and
  // "," written as "%21" and "%2C".
  std::string String() const;

  static const platform::record::Record<Record>& Fields();
};

}  // namespace brinmor::common::dns::tlsrpt
