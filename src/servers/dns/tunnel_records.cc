/*
 * Answers queries from the DNS records that tunnels carry in their metadata. TunnelDNS asks
 * TunnelRecordCache, which looks the name up in its current build and, when that is stale, lets
 * one query make a new one while the others wait. A build searches the tunnels, parses their DNS
 * settings and renders the MX, TXT, CNAME and SRV entries for each endpoint domain. The finished
 * build is never changed but swapped as a whole through an atomic pointer, so lookups read it
 * without a lock; the mutex guards only the question of who is building.
 */
#include "servers/dns/tunnel_records.h"

#include <nlohmann/json.hpp>

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::servers::dns {

namespace {

namespace model = tunnel::model;

std::string FullyQualified(std::string name) {
  if (!name.ends_with('.')) name += '.';
  return name;
}

// `label`, a dot and the domain; the domain alone for an empty label; with the final dot.
std::string OwnerName(const std::string& label, const std::string& domain) {
  return FullyQualified(label.empty() ? domain : label + "." + domain);
}

// A TTL of zero counts as not set, so a record cannot ask for a zero TTL.
uint32_t TTLOr60(uint32_t ttl) { return ttl == 0 ? 60 : ttl; }

// The endpoint's logger of the builders.
platform::log::Logger EndpointLogger(Context ctx, const std::string& endpoint) {
  return platform::log::FromContext(ctx).With().Str("endpoint", endpoint).Logger();
}

// Takes the outcome of making one record. A failure is logged and dropped here, so one bad entry
// does not cost the tunnel its other records.
void Keep(std::vector<OwnedRecord>& out, Result<Record> made, const platform::log::Logger& logger,
          const std::string& value, std::string_view message) {
  if (!made) {
    logger.Error().Err(made.error()).Str("record_value", value).Msg(message);
    return;
  }
  auto rr = std::make_shared<const Record>(std::move(*made));
  // The key is the owner in lower case, the form Lookup searches by; the record keeps its own
  // spelling.
  out.push_back(OwnedRecord{ToLower(rr->Owner()), rr});
}

}  // namespace

std::vector<RecordPtr> FilterByType(const std::vector<RecordPtr>& records, uint16_t type) {
  std::vector<RecordPtr> out;
  for (const RecordPtr& rr : records)
    if (rr->Type() == type) out.push_back(rr);
  return out;
}

Message AuthoritativeReply(const Message& request) {
  Message reply = request.Reply();
  reply.SetAuthoritative(true);
  return reply;
}

std::vector<OwnedRecord> BuildMXRecords(Context ctx, const std::vector<common::dns::mx::Record>& records,
                                        const model::TunnelDNSRenderData& data) {
  std::vector<OwnedRecord> out;
  const platform::log::Logger logger = EndpointLogger(ctx, data.Domain);
  const nlohmann::ordered_json values = data.Data();
  for (const common::dns::mx::Record& configured : records) {
    // Works on a copy because Render fills the placeholders in place, and the same configured
    // record is rendered again for the next endpoint domain.
    common::dns::mx::Record r = configured;
    // Taken from the configured record, so the log shows the text as the user wrote it,
    // placeholders included.
    const std::string shown = Sprintf("%d %s", configured.Priority, configured.Host);
    if (Status rendered = r.Render(values); !rendered) {
      logger.Error().Err(rendered.error()).Str("record_value", shown).Msg("failed to render MX record");
      continue;
    }
    // With the prefix "in" and the domain "a.example.test" the owner is "in.a.example.test.". The
    // host is completed with a final dot only, never with the domain, so it must be configured as
    // a full name.
    Keep(out, Record::MX(OwnerName(r.Prefix, data.Domain), TTLOr60(r.TTL), r.Priority, FullyQualified(r.Host)),
         logger, shown, "failed to render MX record");
  }
  return out;
}

std::vector<OwnedRecord> BuildTXTRecords(Context ctx, const std::vector<common::dns::TXTRecord>& records,
                                         const model::TunnelDNSRenderData& data) {
  std::vector<OwnedRecord> out;
  const platform::log::Logger logger = EndpointLogger(ctx, data.Domain);
  const nlohmann::ordered_json values = data.Data();
  for (const common::dns::TXTRecord& configured : records) {
    common::dns::TXTRecord r = configured;
    // For the log only; the record itself is made from the value without these quotes.
    const std::string shown = "\\\"" + configured.Value + "\\\"";
    if (Status rendered = r.Render(values); !rendered) {
      logger.Error().Err(rendered.error()).Str("record_value", shown).Msg("failed to render TXT record");
      continue;
    }
    // The rendered value is handed over as a single string.
    const std::vector<std::string> strings = {r.Value};
    Keep(out, Record::TXT(OwnerName(r.Name, data.Domain), TTLOr60(r.TTL), strings), logger, shown,
         "failed to render TXT record");
  }
  return out;
}

std::vector<OwnedRecord> BuildCNAMERecords(Context ctx, const std::vector<model::CNAMERecord>& records,
                                           const model::TunnelDNSRenderData& data) {
  std::vector<OwnedRecord> out;
  const platform::log::Logger logger = EndpointLogger(ctx, data.Domain);
  const nlohmann::ordered_json values = data.Data();
  for (const model::CNAMERecord& configured : records) {
    model::CNAMERecord r = configured;
    if (Status rendered = r.Render(values); !rendered) {
      logger.Error().Err(rendered.error()).Str("record_value", configured.Target).Msg("failed to render CNAME record");
      continue;
    }
    Keep(out, Record::CNAME(OwnerName(r.Name, data.Domain), TTLOr60(r.TTL), FullyQualified(r.Target)), logger,
         configured.Target, "failed to render CNAME record");
  }
  return out;
}

std::vector<OwnedRecord> BuildSRVRecords(Context ctx, const std::vector<model::SRVRecord>& records,
                                         const model::TunnelDNSRenderData& data) {
  std::vector<OwnedRecord> out;
  const platform::log::Logger logger = EndpointLogger(ctx, data.Domain);
  const nlohmann::ordered_json values = data.Data();
  for (const model::SRVRecord& configured : records) {
    model::SRVRecord r = configured;
    // Priority, weight, port and target, in the order an SRV record is written in zone text.
    const std::string shown =
        Sprintf("%d %d %d %s", configured.Priority, configured.Weight, configured.Port, configured.Target);
    if (Status rendered = r.Render(values); !rendered) {
      logger.Error().Err(rendered.error()).Str("record_value", shown).Msg("failed to render SRV record");
      continue;
    }
    Keep(out,
         Record::SRV(OwnerName(r.Name, data.Domain), TTLOr60(r.TTL), r.Priority, r.Weight, r.Port,
                     FullyQualified(r.Target)),
         logger, shown, "failed to render SRV record");
  }
  return out;
}

TunnelRecordCache::TunnelRecordCache(TunnelRecordCacheOptions options) : options_(std::move(options)) {}

bool TunnelRecordCache::Fresh(const std::shared_ptr<const Build>& build) const {
  // No build yet counts as stale, which makes the first lookup build.
  if (!build) return false;
  const TimePoint now = options_.Now ? options_.Now() : Clock::now();
  // The comparison is strict: with a lifetime of 10 seconds a build of 9.9 seconds is used and one
  // of exactly 10 is not.
  return Duration(now - build->BuiltAt) < options_.CacheTTL;
}

asio::awaitable<std::vector<RecordPtr>> TunnelRecordCache::Lookup(Context ctx, std::string name, uint16_t type) {
  // Only the case is evened out. The keys come from owners made with the final dot, so the caller
  // must pass a fully qualified name.
  const std::string key = ToLower(name);
  std::shared_ptr<const Build> build = current_.load(std::memory_order_acquire);
  if (!Fresh(build)) {
    co_await Rebuild(ctx);
    // Loaded again because Rebuild reports nothing. The shared pointer keeps this build alive for
    // the rest of the lookup even if another one replaces it.
    build = current_.load(std::memory_order_acquire);
  }
  // Still null when this query stopped waiting before the first build was done.
  if (!build) co_return std::vector<RecordPtr>{};
  auto it = build->ByName.find(key);
  if (it == build->ByName.end()) co_return std::vector<RecordPtr>{};
  co_return FilterByType(it->second, type);
}

asio::awaitable<void> TunnelRecordCache::Rebuild(Context ctx) {
  std::shared_ptr<Event> running;
  std::shared_ptr<Event> mine;
  {
    // Builder or waiter is decided under the lock, so no two queries build at once. The lock is
    // released before anything is awaited.
    std::lock_guard lock(mu_);
    if (building_) {
      running = building_;
    } else {
      // Another query may have finished a build since this one found the cache stale.
      if (Fresh(current_.load(std::memory_order_acquire))) co_return;
      // The local copy keeps the event alive after building_ is cleared, so it can still be set.
      mine = building_ = std::make_shared<Event>();
    }
  }
  if (running) {
    // A query whose context ends first answers from what there is.
    (void)co_await running->Wait(ctx);
    co_return;
  }
  // Released on every way out, also when this task is torn down in the middle of the search,
  // so that no waiter is left behind.
  Defer release([this, mine] {
    {
      // building_ is cleared before the waiters wake. The new build has been stored by then, so a
      // query that arrives in between finds it fresh and does not build again.
      std::lock_guard lock(mu_);
      building_.reset();
    }
    mine->Set();
  });
  std::shared_ptr<const Build> previous = current_.load(std::memory_order_acquire);
  // Puts the cache's logger into the context, where Make and the record builders fetch it.
  std::shared_ptr<const Build> next = co_await Make(platform::log::WithLogger(ctx, options_.Logger), previous);
  current_.store(std::move(next), std::memory_order_release);
}

asio::awaitable<std::shared_ptr<const TunnelRecordCache::Build>> TunnelRecordCache::Make(
    Context ctx, std::shared_ptr<const Build> previous) {
  std::vector<agent::types::SearchResponse> tunnels;
  // Without a search service the build is empty but still gets its time, so the empty result is
  // cached like any other.
  if (options_.Search) {
    agent::types::SearchOpts every;  // empty options match every tunnel
    tunnels = co_await options_.Search->Search(std::move(every));
  }
  auto build = std::make_shared<Build>();
  for (const agent::types::SearchResponse& tunnel : tunnels) {
    // The key under which the tunnel's records are found again in the next build: its ID, or its
    // name when it has no ID but a configuration.
    const std::string id = tunnel.Metadata.ID.empty() && tunnel.Config ? tunnel.Base().Name() : tunnel.Metadata.ID;
    std::vector<OwnedRecord> records;
    if (Status added = AddTunnelRecords(ctx, records, tunnel); !added) {
      platform::log::FromContext(ctx)
          .Error()
          .Err(added.error())
          .Str("tunnel_name", tunnel.Config ? tunnel.Base().Name() : std::string())
          .Str("tunnel_base_domain", tunnel.Metadata.BaseDomain)
          .Str("tunnel_id", tunnel.Metadata.ID)
          .Str("tunnel_type", tunnel.Config ? tunnel.Base().Type() : std::string())
          .Msg("error adding tunnel records; keeping previous cache to avoid NXDOMAIN");
      records.clear();
      // Falls back to what this tunnel had in the last build. These records are stored in the new
      // build too, so they carry over from build to build for as long as the settings fail to
      // parse.
      if (previous) {
        auto kept = previous->ByTunnel.find(id);
        if (kept != previous->ByTunnel.end()) records = kept->second;
      }
    }
    // Appends, because several tunnels or records can share an owner name.
    for (const OwnedRecord& r : records) build->ByName[r.Key].push_back(r.RR);
    std::vector<OwnedRecord>& stored = build->ByTunnel[id];
    // Appends here as well, as two tunnels may end up with the same key.
    stored.insert(stored.end(), records.begin(), records.end());
  }
  // Stamped after the search, so the time spent searching does not count towards the build's age.
  build->BuiltAt = options_.Now ? options_.Now() : Clock::now();
  co_return build;
}

Status TunnelRecordCache::AddTunnelRecords(Context ctx, std::vector<OwnedRecord>& out,
                                           const agent::types::SearchResponse& tunnel) const {
  // A tunnel without DNS settings is no error; it just adds nothing and does not bring back older
  // records.
  if (tunnel.Metadata.DNSConfig.empty()) return Ok();
  // Parsing is the one step that can fail the whole tunnel. A record that fails to render is only
  // logged by its builder.
  BRINMOR_TRY_ASSIGN(std::optional<model::TunnelDNSConfig> config, model::ParseDNSConfig(tunnel.Metadata.DNSConfig));
  if (!config) return Ok();
  // Each endpoint domain gets the full set: two domains with three configured records give up to
  // six.
  for (const std::string& domain : tunnel.Metadata.EndpointDomains) {
    model::TunnelDNSRenderData data;
    data.Domain = domain;
    data.BaseDomain = options_.BaseDomain;
    data.Email = options_.PrincipalEmail;
    // Taken by value because the elements of a braced list are const; only the copy can be moved
    // from below.
    for (auto built : {BuildMXRecords(ctx, config->MX, data), BuildTXTRecords(ctx, config->TXT, data),
                       BuildCNAMERecords(ctx, config->CNAME, data), BuildSRVRecords(ctx, config->SRV, data)}) {
      out.insert(out.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    }
  }
  return Ok();
}

TunnelDNS::TunnelDNS(HandlerPtr next, std::shared_ptr<TunnelRecordCache> cache)
    : next_(std::move(next)), cache_(std::move(cache)) {}

asio::awaitable<Result<int>> TunnelDNS::ServeDNS(Context ctx, ResponseWriter& w, const Message& request) {
  // Without a cache, or for a message without a question, the handler just passes the query on.
  if (cache_ && request.HasQuestion()) {
    std::string name = request.QuestionName();
    const uint16_t type = request.QuestionType();
    std::vector<RecordPtr> found = co_await cache_->Lookup(ctx, std::move(name), type);
    // An empty list covers an unknown name as well as a known one without this type. Neither is
    // answered with an empty reply here; the next handler decides.
    if (!found.empty()) {
      Message reply = AuthoritativeReply(request);
      for (const RecordPtr& rr : found) (void)reply.AddAnswer(*rr);
      // A reply that cannot be written is still an answered query: nothing else would do better.
      (void)w.WriteMsg(reply);
      co_return kRcodeNoError;
    }
  }
  std::string plugin = "tunneldns";
  co_return co_await NextOrFailure(std::move(plugin), next_, std::move(ctx), w, request);
}

}  // namespace brinmor::servers::dns
