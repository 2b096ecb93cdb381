#pragma once

// The SPF record of a mail domain (RFC 7208): which hosts may send its mail.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/dns/record.h"
#include "platform/record/record.h"

namespace brinmor::common::dns::spf {

// Values that code adds to a mechanism at render time.
using MechanismValuesFunc = std::function<std::vector<std::string>()>;

struct Mechanism {
  std::string Qualifier;  // "+", "-", "~", "?" or empty
  // include, a, mx, ip4, ip6 ..., or "ip": its values go to ip4 or ip6 by their family.
  std::string Name;
  std::vector<std::string> Values;  // templates
  std::string ValueList;            // a template whose expansion is a comma-separated list
  MechanismValuesFunc ValuesFunc;   // set by code only

  static const platform::record::Record<Mechanism>& Fields();
};

class Record final : public common::dns::DNSRecord, public common::dns::TemplatedRecord {
 public:
  std::string Version;  // empty: "spf1"
  std::vector<Mechanism> Mechanisms;  // written after the "ip" ones' terms (see String)
  bool All = false;  // ends the record with an "all" term
  std::string AllQualifier;  // of the "all" term ("-", "~"); empty means "+"; unused unless All

  std::string RecordPrefix() const override { return ""; }
  std::string RecordType() const override { return "TXT"; }
  std::string RecordValue() const override;
  bool Empty() const override { return Version.empty() && Mechanisms.empty() && !All && AllQualifier.empty(); }
  // Resolves each mechanism's values: its templates expanded, then the value list's expansion
  // split at commas, then the values of ValuesFunc. Values are trimmed and empty ones dropped
  // (an empty value would be a broken term). A template that fails, or a value holding white
  // space, is an error and the record is left as it was.
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  // "v=spf1", the "ip" mechanisms' terms, the other mechanisms' terms, then "<qualifier>all".
  std::string String() const;

  void Add(Mechanism mechanism) { Mechanisms.push_back(std::move(mechanism)); }

  static const platform::record::Record<Record>& Fields();
};

// The values split by family: IPv6 addresses and networks to an "ip6" mechanism, every other
// value to an "ip4" one; both without qualifier, none when it would have no values.
std::pair<std::optional<Mechanism>, std::optional<Mechanism>> IPMechanisms(const std::vector<std::string>& values);
// One "<qualifier><name>:<value>" term per value, joined by a space; nothing without values.
std::string FormatMechanism(const Mechanism& mechanism);
// The mechanisms' terms joined by a space.
std::string FormatMechanisms(const std::vector<Mechanism>& mechanisms);

}  // namespace brinmor::common::dns::spf
