#pragma once

// A TLSA record computed from a certificate file (RFC 6698).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/dns/record.h"
#include "common/dns/refreshable_content.h"
#include "platform/base/context.h"
#include "platform/record/record.h"

namespace brinmor::common::dns {

inline constexpr Sentinel ErrBadMatchingTypeOrSelector{"dns: bad MatchingType or Selector"};

class TLSARecord final : public DNSRecord, public TemplatedRecord {
 public:
  std::string CertPathTemplate;  // template of the path of a PEM certificate file
  std::string Name;              // owner labels below the port and protocol; empty: the apex
  std::string Proto;             // "tcp"
  int64_t AutoRefreshPeriodSeconds = 0;  // must be positive when AutoRefresh is set
  uint16_t Port = 0;  // the service's port, the "_<port>" label
  uint8_t Selector = 0;      // 0: the whole certificate; 1: its public key information
  uint8_t MatchingType = 0;  // 0: the data itself; 1: SHA-256; 2: SHA-512
  uint8_t Usage = 0;  // certificate usage: 0 to 3, as RFC 6698 numbers them
  bool AutoRefresh = false;  // read the certificate again every period while RefreshLoop runs

  // "_<port>._<proto>." then the name and a dot.
  std::string RecordPrefix() const override;
  std::string RecordType() const override { return "TLSA"; }
  // "<usage> <selector> <matching type> <lower-case hex>".
  std::string RecordValue() const override { return content_.Value(); }
  bool Empty() const override { return CertPathTemplate.empty() && content_.Value().empty(); }
  // Reads the first certificate of the file (blocking: render off the event loops).
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  std::string String() const { return content_.Value(); }
  asio::awaitable<void> RefreshLoop(Context ctx) const { return content_.RefreshLoop(std::move(ctx)); }

  static const platform::record::Record<TLSARecord>& Fields();

 private:
  RefreshableContent content_;
};

}  // namespace brinmor::common::dns
