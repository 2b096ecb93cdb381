#pragma once

// TXT records: one whose value is a template, and one whose content is read from a file.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/dns/record.h"
#include "common/dns/refreshable_content.h"
#include "platform/base/context.h"
#include "platform/record/record.h"

namespace brinmor::common::dns {

class TXTRecord final : public DNSRecord, public TemplatedRecord {
 public:
  std::string Name;   // owner label in front of the domain; empty: the apex
  std::string Value;  // a template, replaced by its expansion on Render
  uint32_t TTL = 0;   // seconds; 0: DefaultTTL

  std::string RecordPrefix() const override;
  std::string RecordType() const override { return "TXT"; }
  // The value in 255-byte character-strings (Quote).
  std::string RecordValue() const override;
  bool Empty() const override { return Value.empty(); }
  // Failure: "rendering TXT value: %w".
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  uint32_t RecordTTL() const { return TTL == 0 ? DefaultTTL : TTL; }

  bool operator==(const TXTRecord& o) const { return Name == o.Name && Value == o.Value && TTL == o.TTL; }
  static const platform::record::Record<TXTRecord>& Fields();
};

// A TXT record whose content is a file's, the path being a template. The file is read once (on
// the first Render that succeeds) and, with auto-refresh, again every period while RefreshLoop
// runs. Reading blocks: render off the event loops.
class TemplatedFileTXTRecord final : public DNSRecord, public TemplatedRecord {
 public:
  std::string PathTemplate;  // template of the path of the file that holds the text
  std::string Name;  // owner label in front of the domain; empty: the apex
  bool AutoRefresh = false;  // read the file again every period while RefreshLoop runs
  int64_t AutoRefreshPeriodSeconds = 0;  // must be positive when AutoRefresh is set

  std::string RecordPrefix() const override;
  std::string RecordType() const override { return "TXT"; }
  std::string RecordValue() const override;
  bool Empty() const override { return PathTemplate.empty() && content_.Value().empty(); }
  // The file's bytes less one trailing line feed; expansion, open and read failures unchanged.
  brinmor::Status Render(const nlohmann::ordered_json& data) override;
  std::string String() const { return content_.Value(); }
  asio::awaitable<void> RefreshLoop(Context ctx) const { return content_.RefreshLoop(std::move(ctx)); }

  static const platform::record::Record<TemplatedFileTXTRecord>& Fields();

 private:
  RefreshableContent content_;
};

}  // namespace brinmor::common::dns
