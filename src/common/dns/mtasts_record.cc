/*
 * Builds the TXT data of the MTA-STS record: String joins version and id, RecordValue quotes that
 * text for the zone line, and Render expands nothing and ignores its data, checking only that an
 * id is set.
 */
#include "common/dns/mtasts_record.h"

#include "common/dns/quote.h"

namespace brinmor::common::dns::mtasts {

namespace record = platform::record;

std::string Record::String() const { return "v=" + (Version.empty() ? std::string("STSv1") : Version) + "; id=" + ID; }

std::string Record::RecordValue() const { return common::dns::Quote(String()); }

brinmor::Status Record::Render(const nlohmann::ordered_json&) {
  if (ID.empty()) return Error("mtasts: record has no id");
  return Ok();
}

const record::Record<Record>& Record::Fields() {
  static const auto fields = record::Record<Record>()
      .Field(BRINMOR_FIELD(Version), "version").Doc("empty: STSv1")
      .Field(BRINMOR_FIELD(ID), "id").Doc("the policy's version; change it with the policy");
  return fields;
}

}  // namespace brinmor::common::dns::mtasts
