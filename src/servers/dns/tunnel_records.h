#pragma once

// The records that the agent's tunnels ask the DNS server to publish (the `dns` block of a
// tunnel, carried as `dns_config` in its metadata), under each of the tunnel's endpoint domains:
// a cache built from the tunnel search at most once per lifetime, and the `tunneldns` handler
// that answers from it. Also the two helpers every record plug-in shares: the authoritative
// reply and the filter by query type.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/types/search.h"
#include "common/dns/mx_record.h"
#include "common/dns/txt_record.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "servers/dns/message.h"
#include "servers/dns/plugin.h"
#include "tunnel/model/dns_config.h"

namespace brinmor::servers::dns {

// Built records are shared, never changed, by every build and answer that holds them.
using RecordPtr = std::shared_ptr<const Record>;

// One built record and the key it is found by: its owner name in lower case.
struct OwnedRecord {
  std::string Key;  // the owner name, fully qualified, in lower case
  RecordPtr RR;     // the record
};

// The records of the list whose type is `type`, in their order. No type is special: ANY matches
// nothing and a CNAME record answers only a CNAME query.
std::vector<RecordPtr> FilterByType(const std::vector<RecordPtr>& records, uint16_t type);

// The reply an authoritative answer starts from: the request's ID and opcode, the response
// flag, RD and CD copied for a standard query, the first question, NOERROR and the AA flag.
Message AuthoritativeReply(const Message& request);

// The record builders of one kind each, for one endpoint domain. A record whose template does
// not render (or whose names are not valid) is logged, with the context's logger and the field
// `endpoint`, and skipped. `data` holds the render data (its Domain the endpoint domain).
std::vector<OwnedRecord> BuildMXRecords(Context ctx, const std::vector<common::dns::mx::Record>& records,
                                        const tunnel::model::TunnelDNSRenderData& data);
std::vector<OwnedRecord> BuildTXTRecords(Context ctx, const std::vector<common::dns::TXTRecord>& records,
                                         const tunnel::model::TunnelDNSRenderData& data);
std::vector<OwnedRecord> BuildCNAMERecords(Context ctx, const std::vector<tunnel::model::CNAMERecord>& records,
                                           const tunnel::model::TunnelDNSRenderData& data);
std::vector<OwnedRecord> BuildSRVRecords(Context ctx, const std::vector<tunnel::model::SRVRecord>& records,
                                         const tunnel::model::TunnelDNSRenderData& data);

// The steady clock's time, replaceable so that tests move it.
using NowFunc = std::function<TimePoint()>;

struct TunnelRecordCacheOptions {
  agent::types::SearchServicePtr Search;  // the agent's tunnels; none: no records
  std::string BaseDomain;                 // of the DNS server's own tunnel ({{.BaseDomain}})
  std::string PrincipalEmail;             // of the DNS server's own tunnel ({{.Email}})
  Duration CacheTTL = 30 * Second;        // the lifetime of one build
  platform::log::Logger Logger;           // build failures
  NowFunc Now;                            // the steady clock when empty
};

// One DNS server's tunnel records. Safe for concurrent use from any executor. A lookup reads
// the current build through an atomic pointer and takes no lock. The first lookup that finds
// the build at least CacheTTL old rebuilds it in its own task; lookups that find it stale
// meanwhile wait for that build asynchronously (their loops keep serving other queries) and
// then read its result. No lock is held across the search.
class TunnelRecordCache {
 public:
  explicit TunnelRecordCache(TunnelRecordCacheOptions options);

  // The records of the name (any letter case, final dot) and type; none when nothing matches.
  asio::awaitable<std::vector<RecordPtr>> Lookup(Context ctx, std::string name, uint16_t type);

  // Builds the records again from every tunnel unless the build is fresh; when a build is under
  // way, waits for it instead. A tunnel whose `dns_config` cannot be parsed keeps the records it
  // had in the previous build (logged at every build); the other tunnels' follow their changes.
  asio::awaitable<void> Rebuild(Context ctx);

  // Appends the records of one tunnel, for each endpoint domain in order MX, TXT, CNAME, SRV.
  // Nothing for a tunnel without `dns_config`; the parse error when it does not decode (and
  // then nothing is appended).
  Status AddTunnelRecords(Context ctx, std::vector<OwnedRecord>& out, const agent::types::SearchResponse& tunnel) const;

 private:
  // One build, replaced as a whole.
  struct Build {
    std::unordered_map<std::string, std::vector<RecordPtr>> ByName;  // owner key to records, in build order
    std::unordered_map<std::string, std::vector<OwnedRecord>> ByTunnel;  // tunnel ID (or name) to its records
    TimePoint BuiltAt;
  };

  bool Fresh(const std::shared_ptr<const Build>& build) const;
  asio::awaitable<std::shared_ptr<const Build>> Make(Context ctx, std::shared_ptr<const Build> previous);

  const TunnelRecordCacheOptions options_;
  std::atomic<std::shared_ptr<const Build>> current_;  // null until the first build
  std::mutex mu_;                   // guards building_; never held across a suspension
  std::shared_ptr<Event> building_;  // set when the build under way ends; null while none runs
};

// The handler of the `tunneldns` directive: answers authoritatively from the cache, passes what
// it does not know to the next handler.
class TunnelDNS final : public Handler {
 public:
  TunnelDNS(HandlerPtr next, std::shared_ptr<TunnelRecordCache> cache);
  std::string_view Name() const override { return "tunneldns"; }
  asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) override;

 private:
  HandlerPtr next_;
  std::shared_ptr<TunnelRecordCache> cache_;
};

}  // namespace brinmor::servers::dns
