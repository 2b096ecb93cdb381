/*
 * Renders and prints the mail-exchanger record. Render has to run before RecordValue is read,
 * because until then Host may still be a template or empty.
 */
#include "common/dns/mx_record.h"

#include <nlohmann/json.hpp>

#include "common/dns/template.h"
#include "platform/base/format.h"

namespace brinmor::common::dns::mx {

namespace record = platform::record;

std::string Record::RecordPrefix() const { return Prefix.empty() ? std::string() : Prefix + "."; }

std::string Record::RecordValue() const { return Sprintf("%d %s", Priority, Host); }

brinmor::Status Record::Render(const nlohmann::ordered_json& data) {
  // The default ends in a dot, so Domain example.org gives the absolute host name example.org. for
  // the record data.
  auto host = common::dns::ExpandRecordTemplate(Host.empty() ? std::string("{{.Domain}}.") : Host, data);
  if (!host) return Errorf("rendering MX host: %w", host.error());
  // Checked after expansion, since the data can bring in characters the template lacks. Host is
  // assigned only past both checks, so a failed render keeps the template.
  if (auto st = common::dns::CheckValue("MX host", *host, "\";()\\"); !st) return Errorf("rendering MX host: %w", st.error());
  Host = std::move(*host);
  return Ok();
}

const record::Record<Record>& Record::Fields() {
  static const auto fields = record::Record<Record>()
      .Field(BRINMOR_FIELD(Host), "host").OmitEmpty().Doc("template of the mail host; empty: the domain itself")
      .Field(BRINMOR_FIELD(Prefix), "prefix").OmitEmpty().Doc("owner label in front of the domain")
      .Field(BRINMOR_FIELD(TTL), "ttl").OmitEmpty().Doc("time to live in seconds; 0: 60")
      .Field(BRINMOR_FIELD(Priority), "priority").Doc("preference; lower is tried first");
  return fields;
}

}  // namespace brinmor::common::dns::mx
