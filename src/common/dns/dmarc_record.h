#pragma once

// The DMARC policy record of a mail domain (RFC 7489).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/dns/record.h"
#include "platform/record/record.h"

namespace brinmor::common::dns::dmarc {

class Record final : public common::dns::DNSRecord, public common::dns::TemplatedRecord {
 public:
  std::string Version;  // empty: "DMARC1"
  std::string Policy;   // none, quarantine, reject; always written
  std::optional<uint8_t> Percent;  // "pct", 0 to 100 through SetPercent; unset leaves the tag out
  std::vector<std::string> ReportURIAggregate;  // templates of addresses or mailto: URIs
  std::vector<std::string> ReportURIFailure;  // "ruf": templates, as ReportURIAggregate
  std::string SubdomainPolicy;  // "sp", as Policy; empty leaves subdomains to Policy
  std::string AlignmentPolicyDKIM;  // r or s
  std::string AlignmentPolicySPF;  // "aspf": r or s

  std::string RecordPrefix() const override { return "_dmarc."; }
  std::string RecordType() const override { return "TXT"; }
  std::string RecordValue() const override;
  bool Empty() const override;
  // Expands the aggregate, then the failure report entries. A template that fails, or an entry
  // holding ';', ',' or white space (it would end the tag or the list), is returned and leaves
  // that list empty; the lists after it are not rendered.
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  // "v=DMARC1; p=<policy>" and the tags that are set; report entries get "mailto:" unless they
  // have it already.
  std::string String() const;

  // Fails with "pct must be between 0 and 100" above 100.
  brinmor::Status SetPercent(int percent);
  void UnsetPercent() { Percent.reset(); }

  static const platform::record::Record<Record>& Fields();
};

}  // namespace brinmor::common::dns::dmarc
