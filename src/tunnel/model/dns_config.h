#pragma once

// The DNS records a reverse tunnel asks the agent's DNS server type to publish under each of its
// endpoint domains: the `dns` block of its configuration, carried as JSON in its metadata.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns/mx_record.h"
#include "common/dns/record.h"
#include "common/dns/txt_record.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::tunnel::model {

// A canonical name under the tunnel's domain.
class CNAMERecord final : public common::dns::DNSRecord, public common::dns::TemplatedRecord {
 public:
  std::string Name;    // owner label in front of the domain; empty: the domain itself
  std::string Target;  // a template such as "{{.BaseDomain}}.", replaced by its expansion
  uint32_t TTL = 0;    // seconds; 0: the default

  std::string RecordPrefix() const override;
  std::string RecordType() const override { return "CNAME"; }
  std::string RecordValue() const override { return Target; }
  bool Empty() const override { return Target.empty(); }
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  uint32_t RecordTTL() const { return TTL == 0 ? common::dns::DefaultTTL : TTL; }

  bool operator==(const CNAMERecord& o) const { return Name == o.Name && Target == o.Target && TTL == o.TTL; }
  static const platform::record::Record<CNAMERecord>& Fields();
};

// A service record under the tunnel's domain.
class SRVRecord final : public common::dns::DNSRecord, public common::dns::TemplatedRecord {
 public:
  std::string Name;  // owner labels such as "_imaps._tcp"; empty: the domain itself
  uint16_t Priority = 0;  // lower is tried first
  uint16_t Weight = 0;    // the share among records of one priority
  uint16_t Port = 0;      // the service's port on Target
  std::string Target;  // a template such as "{{.Domain}}."
  uint32_t TTL = 0;       // seconds; 0: the default

  std::string RecordPrefix() const override;
  std::string RecordType() const override { return "SRV"; }
  // "<priority> <weight> <port> <target>"
  std::string RecordValue() const override;
  bool Empty() const override { return Port == 0 && Target.empty(); }
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  uint32_t RecordTTL() const { return TTL == 0 ? common::dns::DefaultTTL : TTL; }

  bool operator==(const SRVRecord& o) const {
    return Name == o.Name && Priority == o.Priority && Weight == o.Weight && Port == o.Port && Target == o.Target &&
           TTL == o.TTL;
  }
  static const platform::record::Record<SRVRecord>& Fields();
};

// The `dns` block. Empty lists are left out of JSON.
struct TunnelDNSConfig {
  // The records published under the tunnel's domain, by type; their values may be templates.
  std::vector<common::dns::mx::Record> MX;
  std::vector<common::dns::TXTRecord> TXT;
  std::vector<CNAMERecord> CNAME;
  std::vector<SRVRecord> SRV;

  // Out of line: the JSON values are complete only in the .cc.
  TunnelDNSConfig();
  TunnelDNSConfig(const TunnelDNSConfig&);
  TunnelDNSConfig(TunnelDNSConfig&&) noexcept;
  TunnelDNSConfig& operator=(const TunnelDNSConfig&);
  TunnelDNSConfig& operator=(TunnelDNSConfig&&) noexcept;
  ~TunnelDNSConfig();

  // True when all four lists are empty.
  bool Empty() const;
  // The compact JSON text that the metadata carries (dns_config).
  std::string JSONText() const;

  bool operator==(const TunnelDNSConfig&) const;
  static const platform::record::Record<TunnelDNSConfig>& Fields();
};

// What record templates are expanded with: "{{.Domain}}", "{{.BaseDomain}}" ...
struct TunnelDNSRenderData {
  std::string Domain;          // the domain the record is published under
  std::string BaseDomain;      // the base domain of the DNS server's zone
  std::string Email;           // the principal e-mail of the DNS server's tunnel
  std::string OutboundIPList;  // the agent's outbound addresses, where supplied

  // The template data: the field names as keys.
  nlohmann::ordered_json Data() const;
  static const platform::record::Record<TunnelDNSRenderData>& Fields();
};

// The block of a tunnel's metadata text: none for empty text; unknown keys are ignored; a text
// that does not decode fails with "parsing tunnel dns config: %w".
Result<std::optional<TunnelDNSConfig>> ParseDNSConfig(std::string_view text);

}  // namespace brinmor::tunnel::model
