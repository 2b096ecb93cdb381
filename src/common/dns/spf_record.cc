/*
 * Turns a list of SPF mechanisms into the text of a TXT record in two stages. Render replaces
 * templates, value lists and callbacks with plain values; String then writes one term per value
 * and splits the values of "ip" mechanisms by address family. String expands nothing, so a record
 * holding templates must go through Render first, or the template text itself ends up in the
 * output.
 */
#include "common/dns/spf_record.h"

#include <nlohmann/json.hpp>

#include "common/dns/quote.h"
#include "common/dns/template.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/net/ip.h"

namespace brinmor::common::dns::spf {

namespace record = platform::record;

namespace {

// The network length and the zone are cut off before parsing, so "<address>%eth0/64" is judged by
// the address alone. Text that does not parse gives false.
bool IsIPv6(std::string_view value) {
  value = value.substr(0, value.find('/'));
  value = value.substr(0, value.find('%'));
  auto ip = platform::net::IP::Parse(value);
  return ip && ip->Is6();
}

void Join(std::string& out, const std::string& term) {
  if (!out.empty()) out += ' ';
  out += term;
}

// A resolved value: trimmed; nothing for an empty one; an error for one holding white space.
brinmor::Status AddValue(std::vector<std::string>& out, const Mechanism& m, std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return Ok();
  // Terms are separated by spaces, so a value such as "a b" would otherwise break into two.
  BRINMOR_TRY(common::dns::CheckValue(Sprintf("SPF %s value", m.Name), value, ""));
  out.emplace_back(value);
  return Ok();
}

// The result has no ValueList or ValuesFunc: what they gave is now in Values, so rendering the
// result again does not add it twice.
Result<Mechanism> Resolve(const Mechanism& m, const nlohmann::ordered_json& data) {
  Mechanism out;
  out.Qualifier = m.Qualifier;
  out.Name = m.Name;
  for (const std::string& v : m.Values) {
    auto expanded = common::dns::ExpandRecordTemplate(v, data);
    if (!expanded) return Errorf("rendering SPF %s value: %w", m.Name, expanded.error());
    BRINMOR_TRY(AddValue(out.Values, m, *expanded));
  }
  if (!m.ValueList.empty()) {
    auto expanded = common::dns::ExpandRecordTemplate(m.ValueList, data);
    if (!expanded) return Errorf("rendering SPF %s value list: %w", m.Name, expanded.error());
    std::string_view rest = *expanded;
    // For "a, b,,c" the passes cut out "a", " b", "" and "c", of which AddValue keeps a, b and c.
    // Text without a comma is handled whole in the first pass.
    for (;;) {
      const size_t comma = rest.find(',');
      BRINMOR_TRY(AddValue(out.Values, m, rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (m.ValuesFunc) {
    for (const std::string& v : m.ValuesFunc()) BRINMOR_TRY(AddValue(out.Values, m, v));
  }
  return out;
}

}  // namespace

const record::Record<Mechanism>& Mechanism::Fields() {
  static const auto fields = record::Record<Mechanism>()
      .Field(BRINMOR_FIELD(Qualifier), "qualifier").Doc("+, -, ~, ? or empty")
      .Field(BRINMOR_FIELD(Name), "name").Doc("include, a, mx, ip4, ip6 ..., or ip for addresses of either family")
      .Field(BRINMOR_FIELD(Values), "values").Doc("templates of the values, one term each")
      .Field(BRINMOR_FIELD(ValueList), "value-list").Doc("template of a comma-separated list of values");
  return fields;
}

std::pair<std::optional<Mechanism>, std::optional<Mechanism>> IPMechanisms(const std::vector<std::string>& values) {
  Mechanism ip4{.Qualifier = "", .Name = "ip4", .Values = {}, .ValueList = "", .ValuesFunc = nullptr};
  Mechanism ip6{.Qualifier = "", .Name = "ip6", .Values = {}, .ValueList = "", .ValuesFunc = nullptr};
  // Both arms are lvalues, so push_back changes ip4 or ip6 itself and not a copy.
  for (const std::string& v : values) (IsIPv6(v) ? ip6 : ip4).Values.push_back(v);
  std::pair<std::optional<Mechanism>, std::optional<Mechanism>> out;
  if (!ip4.Values.empty()) out.first = std::move(ip4);
  if (!ip6.Values.empty()) out.second = std::move(ip6);
  return out;
}

std::string FormatMechanism(const Mechanism& m) {
  std::string out;
  // Qualifier "-", name "include" and values x and y give "-include:x -include:y".
  for (const std::string& v : m.Values) Join(out, Sprintf("%s%s:%s", m.Qualifier, m.Name, v));
  return out;
}

std::string FormatMechanisms(const std::vector<Mechanism>& mechanisms) {
  std::string out;
  for (size_t i = 0; i < mechanisms.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatMechanism(mechanisms[i]);
  }
  return out;
}

std::string Record::String() const {
  std::string out = "v=" + (Version.empty() ? std::string("spf1") : Version);
  // Held back so that the "ip" terms come first; the others keep their order among themselves.
  std::vector<Mechanism> others;
  for (const Mechanism& m : Mechanisms) {
    if (m.Name != "ip") {
      others.push_back(m);
      continue;
    }
    auto [ip4, ip6] = IPMechanisms(m.Values);
    if (ip4) Join(out, FormatMechanism(*ip4));
    if (ip6) Join(out, FormatMechanism(*ip6));
  }
  if (const std::string rest = FormatMechanisms(others); !rest.empty()) Join(out, rest);
  // Receivers test terms from left to right and "all" matches every sender, so a term placed after
  // it would have no effect.
  if (All) Join(out, AllQualifier + "all");
  return out;
}

std::string Record::RecordValue() const { return common::dns::Quote(String()); }

brinmor::Status Record::Render(const nlohmann::ordered_json& data) {
  // Results gather here and replace Mechanisms only once the last one has resolved, so an early
  // return cannot leave the record half rendered.
  std::vector<Mechanism> resolved;
  for (const Mechanism& m : Mechanisms) {
    BRINMOR_TRY_ASSIGN(Mechanism r, Resolve(m, data));
    resolved.push_back(std::move(r));
  }
  Mechanisms = std::move(resolved);
  return Ok();
}

const record::Record<Record>& Record::Fields() {
  static const auto fields = record::Record<Record>()
      .Field(BRINMOR_FIELD(Version), "version").Doc("empty: spf1")
      .Field(BRINMOR_FIELD(Mechanisms), "mechanisms")
      .Field(BRINMOR_FIELD(All), "all").Doc("end with an all term")
      .Field(BRINMOR_FIELD(AllQualifier), "all-qualifier").Doc("qualifier of the all term, such as - or ~");
  return fields;
}

}  // namespace brinmor::common::dns::spf
