/*
 * Turns the JSON text of a tunnel's DNS block into typed records and back. Reading and writing
 * share the Fields() tables, so a change to a key there affects both directions. Targets arrive as
 * templates, and Render expands them in place with the object that TunnelDNSRenderData::Data()
 * builds. Render has to come before RecordValue, which uses the target as it stands at that
 * moment.
 */
#include "tunnel/model/dns_config.h"

#include <nlohmann/json.hpp>

#include "common/dns/template.h"
#include "platform/base/format.h"
#include "platform/record/json.h"
#include "platform/record/settings.h"

namespace brinmor::tunnel::model {

namespace record = platform::record;

namespace {

// The trailing dot lets the domain follow directly: "mail" gives "mail.", while an empty name
// gives "" and so leaves the bare domain.
std::string Prefix(const std::string& name) { return name.empty() ? std::string() : name + "."; }

// Replaces target by its expansion; on failure "rendering <kind> target: <error>", and the
// target stays as it was.
brinmor::Status RenderTarget(std::string& target, const nlohmann::ordered_json& data, std::string_view kind) {
  // The expansion goes into a separate value, so target changes only on success. Success
  // overwrites the template itself: a config needed for several domains has to be copied before
  // each rendering.
  auto out = common::dns::ExpandRecordTemplate(target, data);
  if (!out.has_value()) return Errorf("rendering %s target: %w", kind, out.error());
  target = std::move(*out);
  return Ok();
}

}  // namespace

std::string CNAMERecord::RecordPrefix() const { return Prefix(Name); }

brinmor::Status CNAMERecord::Render(const nlohmann::ordered_json& data) { return RenderTarget(Target, data, "CNAME"); }

const record::Record<CNAMERecord>& CNAMERecord::Fields() {
  static const auto fields = record::Record<CNAMERecord>()
      .Field(BRINMOR_FIELD(Name), "name").OmitEmpty().Doc("owner label in front of the tunnel's domain; empty: the domain")
      .Field(BRINMOR_FIELD(Target), "target").Doc("template of the canonical name, such as \"{{.BaseDomain}}.\"")
      .Field(BRINMOR_FIELD(TTL), "ttl").OmitEmpty().Doc("time to live in seconds; 0: 60");
  return fields;
}

std::string SRVRecord::RecordPrefix() const { return Prefix(Name); }

// With priority 10, weight 5 and port 443 this gives "10 5 443 host.example.test.".
std::string SRVRecord::RecordValue() const { return Sprintf("%d %d %d %s", Priority, Weight, Port, Target); }

brinmor::Status SRVRecord::Render(const nlohmann::ordered_json& data) { return RenderTarget(Target, data, "SRV"); }

// Priority, weight, port and target have no OmitEmpty, so they are written even when zero or
// empty; name and ttl drop out.
const record::Record<SRVRecord>& SRVRecord::Fields() {
  static const auto fields = record::Record<SRVRecord>()
      .Field(BRINMOR_FIELD(Name), "name").OmitEmpty().Doc("owner labels, such as _imaps._tcp; empty: the domain")
      .Field(BRINMOR_FIELD(Priority), "priority")
      .Field(BRINMOR_FIELD(Weight), "weight")
      .Field(BRINMOR_FIELD(Port), "port")
      .Field(BRINMOR_FIELD(Target), "target").Doc("template of the target host, such as \"{{.Domain}}.\"")
      .Field(BRINMOR_FIELD(TTL), "ttl").OmitEmpty().Doc("time to live in seconds; 0: 60");
  return fields;
}

TunnelDNSConfig::TunnelDNSConfig() = default;
TunnelDNSConfig::TunnelDNSConfig(const TunnelDNSConfig&) = default;
TunnelDNSConfig::TunnelDNSConfig(TunnelDNSConfig&&) noexcept = default;
TunnelDNSConfig& TunnelDNSConfig::operator=(const TunnelDNSConfig&) = default;
TunnelDNSConfig& TunnelDNSConfig::operator=(TunnelDNSConfig&&) noexcept = default;
TunnelDNSConfig::~TunnelDNSConfig() = default;

// Looks at the lists and not into them: {"cname":[{}]} is not empty here, though that record's own
// Empty() is true.
bool TunnelDNSConfig::Empty() const { return MX.empty() && TXT.empty() && CNAME.empty() && SRV.empty(); }

// Order counts: the same records listed in another order compare unequal.
bool TunnelDNSConfig::operator==(const TunnelDNSConfig& o) const {
  return MX == o.MX && TXT == o.TXT && CNAME == o.CNAME && SRV == o.SRV;
}

std::string TunnelDNSConfig::JSONText() const { return record::ToJsonText(*this); }

const record::Record<TunnelDNSConfig>& TunnelDNSConfig::Fields() {
  static const auto fields = record::Record<TunnelDNSConfig>()
      .Field(BRINMOR_FIELD(MX), "mx").OmitEmpty().Doc("mail exchangers")
      .Field(BRINMOR_FIELD(TXT), "txt").OmitEmpty().Doc("text records")
      .Field(BRINMOR_FIELD(CNAME), "cname").OmitEmpty().Doc("canonical names")
      .Field(BRINMOR_FIELD(SRV), "srv").OmitEmpty().Doc("service records");
  return fields;
}

nlohmann::ordered_json TunnelDNSRenderData::Data() const { return record::TemplateData(*this); }

// No keys are given, so the member names become the keys that templates refer to; renaming a
// member breaks templates that use it.
const record::Record<TunnelDNSRenderData>& TunnelDNSRenderData::Fields() {
  static const auto fields = record::Record<TunnelDNSRenderData>()
      .Field(BRINMOR_FIELD(Domain))
      .Field(BRINMOR_FIELD(BaseDomain))
      .Field(BRINMOR_FIELD(Email))
      .Field(BRINMOR_FIELD(OutboundIPList));
  return fields;
}

// There are three outcomes: "" gives an optional without a value, "{}" a config whose Empty() is
// true, and undecodable text an error. Check the result first, then the optional.
Result<std::optional<TunnelDNSConfig>> ParseDNSConfig(std::string_view text) {
  if (text.empty()) return std::optional<TunnelDNSConfig>();
  TunnelDNSConfig c;
  if (auto st = record::FromJsonText(text, c); !st.has_value()) return Errorf("parsing tunnel dns config: %w", st.error());
  return std::optional<TunnelDNSConfig>(std::move(c));
}

}  // namespace brinmor::tunnel::model
