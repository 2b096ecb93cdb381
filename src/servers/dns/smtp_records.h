#pragma once

// The mail records of the mail domains configured on a DNS tunnel: their settings, the rendering
// of all of them into records to publish, the cache that serves them (rendered again at most once
// per lifetime, so that a record whose certificate or key file appears later shows from the next
// build on), and the `smtprecords` handler that answers from that cache.

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/dns/dkim_record.h"
#include "common/dns/dmarc_record.h"
#include "common/dns/mtasts_record.h"
#include "common/dns/record.h"
#include "common/dns/spf_record.h"
#include "common/dns/tlsrpt_record.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "servers/dns/mail_server_records.h"
#include "servers/dns/message.h"
#include "servers/dns/plugin.h"
#include "servers/dns/tunnel_records.h"

namespace brinmor::servers::dns {

// The records of one mail domain; each is published when its settings are not all empty.
struct RecordsConfig {
  common::dns::tlsrpt::Record TLSRPT;  // "tls-rpt"
  common::dns::dkim::Record DKIM;      // "dkim"
  common::dns::mtasts::Record MTASTS;  // "mta-sts"
  common::dns::spf::Record SPF;        // "spf"
  common::dns::dmarc::Record DMARC;    // "dmarc"
  MaddyDANERecord MaddyDANE;           // "maddy-dane"
  MaddyDKIMRecord MaddyDKIM;           // "maddy-dkim"

  static const platform::record::Record<RecordsConfig>& Fields();
};

// A mail domain whose records the DNS server publishes.
struct SMTPDomain {
  std::string Name;       // relative to the base domain; empty: the base domain itself
  RecordsConfig Records;  // its records

  static const platform::record::Record<SMTPDomain>& Fields();
};

// The records of the non-empty entries of a copy of the settings, in the order of the fields;
// they share that copy.
std::vector<std::shared_ptr<common::dns::DNSRecord>> NewRecords(const RecordsConfig& config);

// -1, 0 or 1: fewer dot-separated parts is less; with as many parts, the texts byte by byte.
int CmpDomains(std::string_view a, std::string_view b);

// Sorts the list from the greatest key to the least by CmpDomains.
template <class T, class KeyFunc>
void SortDescByDomain(std::vector<T>& list, KeyFunc key) {
  std::sort(list.begin(), list.end(), [&key](const T& a, const T& b) { return CmpDomains(key(a), key(b)) > 0; });
}

// One record to publish for a mail domain.
struct SMTPRecord {
  std::string Domain;                                // the mail domain
  std::shared_ptr<common::dns::DNSRecord> Record;  // the record, rendered

  // The resource record: owner the prefix and the domain, in lower case and fully qualified,
  // TTL 60 whatever the record's own settings say. Failure: "%s %s: %w" (type, owner, error).
  Result<RecordPtr> RR() const;
};

// What one rendering gives: the records that rendered and, when some did not, an error naming
// every one of them.
struct RenderedSMTPRecords {
  std::vector<SMTPRecord> Records;
  Error Err;
};

// Renders the records of every mail domain anew from the base domain, the principal e-mail and
// the outbound address. Called off the event loops: the mail server's records read files.
using SMTPRecordSource = std::function<RenderedSMTPRecords()>;

// The records of every domain, greatest domain first, each domain's greatest prefix first.
// Every call starts from copies of the configured settings, so files are read again. A record
// that does not render is left out; the error is "error rendering DNS record: %w" around one
// "%s %s%s: %w" (type, prefix, domain, error) a line.
RenderedSMTPRecords RenderSMTPRecords(const std::string& base_domain, const std::string& email,
                                      const std::string& outbound, std::vector<SMTPDomain> domains);

struct SMTPRecordCacheOptions {
  SMTPRecordSource Render;          // required
  Duration CacheTTL = 30 * Second;  // the lifetime of one build
  platform::log::Logger Logger;     // pending records and records that do not parse
  NowFunc Now;                      // the steady clock when empty
};

// One DNS server's mail records. Lookups are serialised by one lock held for the whole lookup; a
// lookup that finds the build missing or at least CacheTTL old rebuilds it first, so it blocks:
// call Lookup off the event loops.
class SMTPRecordCache {
 public:
  explicit SMTPRecordCache(SMTPRecordCacheOptions options);

  // The records of the name (any letter case, final dot or not) and type.
  std::vector<RecordPtr> Lookup(std::string_view name, uint16_t type);

 private:
  void Rebuild();
  // Logs the source's error when its text differs from the last one (and its absence once after
  // one).
  void LogPending(const Error& err);
  TimePoint Now() const;

  const SMTPRecordCacheOptions options_;
  std::mutex mu_;  // guards everything below, for a whole lookup
  std::optional<std::unordered_map<std::string, std::vector<RecordPtr>>> records_;  // none before the first build
  TimePoint built_at_{};
  std::string pending_;  // the text of the last rendering failure; empty: everything rendered
};

// The handler of the `smtprecords` directive: answers authoritatively from the cache, passes what
// it does not know to the next handler.
class SMTPRecords final : public Handler {
 public:
  SMTPRecords(HandlerPtr next, std::shared_ptr<SMTPRecordCache> cache);
  std::string_view Name() const override { return "smtprecords"; }
  asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) override;

 private:
  HandlerPtr next_;
  std::shared_ptr<SMTPRecordCache> cache_;
};

}  // namespace brinmor::servers::dns
