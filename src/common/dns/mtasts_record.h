#pragma once

// The MTA-STS record of a mail domain (RFC 8461): that a policy exists, and its version id.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/dns/record.h"
#include "platform/record/record.h"

namespace brinmor::common::dns::mtasts {

class Record final : public common::dns::AlwaysPublishedTXTRecord {
 public:
  std::string Version;  // empty: "STSv1"
  std::string ID;       // changes whenever the policy does

  std::string RecordPrefix() const override { return "_mta-sts."; }
  std::string RecordValue() const override;
  // Fails with "mtasts: record has no id": senders would never see a policy change.
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  // "v=STSv1; id=<id>".
  std::string String() const;

  static const platform::record::Record<Record>& Fields();
};

}  // namespace brinmor::common::dns::mtasts
