/*
 * Turns mail domain settings into DNS resource records and answers queries for them.
 * RenderSMTPRecords works on copies of the settings, fills in the templated records and gathers
 * failures beside the records that succeeded. SMTPRecordCache::Rebuild then sends each one through
 * SMTPRecord::RR, which writes a zone-file line and parses it back, and files the result under its
 * owner name. ServeDNS runs Lookup on the blocking pool, since a lookup may rebuild while it holds
 * the cache's lock, and hands the query to the next handler when nothing matches.
 */
#include "servers/dns/smtp_records.h"

#include <nlohmann/json.hpp>

#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/record/zero.h"
#include "tunnel/model/dns_config.h"

namespace brinmor::servers::dns {

namespace {

// Every mail record is served with this TTL, whatever its own settings carry.
constexpr uint32_t kSMTPRecordTTL = 60;

// An empty text counts as one part, the same as "example"; a final dot adds a part, so "a.b."
// counts three.
size_t CountParts(std::string_view text) { return size_t(std::count(text.begin(), text.end(), '.')) + 1; }

// Both RR and Lookup put names through here, so "MX.Example.test" and "mx.example.test." meet at
// the same key. Only ASCII letters change, whatever the locale; an empty name becomes ".".
std::string LowerFQDN(std::string name) {
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  if (!name.ends_with('.')) name += '.';
  return name;
}

// Quoted TXT pieces travel with escaped quotes; the zone-file line wants plain ones.
std::string UnescapeQuotes(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // Drops a backslash only when a quote follows directly; other backslashes stay. For example,
    // \"a\" \"b\" becomes "a" "b".
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') continue;
    out += value[i];
  }
  return out;
}

template <class T>
void AddUnlessEmpty(std::vector<std::shared_ptr<common::dns::DNSRecord>>& out,
                    const std::shared_ptr<RecordsConfig>& copy, T RecordsConfig::*member) {
  T& record = (*copy).*member;
  if (platform::record::IsZero(record)) return;
  // The aliasing constructor points at the one member but shares ownership of the whole copy, so
  // the copy lives as long as any record taken from it.
  out.push_back(std::shared_ptr<common::dns::DNSRecord>(copy, &record));
}

}  // namespace

const platform::record::Record<RecordsConfig>& RecordsConfig::Fields() {
  // Built on the first call and shared by later ones; the language makes this initialisation
  // thread-safe.
  static const auto fields = platform::record::Record<RecordsConfig>()
      .Field(BRINMOR_FIELD(TLSRPT), "tls-rpt").Doc("the TLS reporting policy record")
      .Field(BRINMOR_FIELD(DKIM), "dkim").Doc("a DKIM key record")
      .Field(BRINMOR_FIELD(MTASTS), "mta-sts").Doc("the MTA-STS policy record")
      .Field(BRINMOR_FIELD(SPF), "spf").Doc("the SPF record")
      .Field(BRINMOR_FIELD(DMARC), "dmarc").Doc("the DMARC policy record")
      .Field(BRINMOR_FIELD(MaddyDANE), "maddy-dane").Doc("the mail server's TLSA record")
      .Field(BRINMOR_FIELD(MaddyDKIM), "maddy-dkim").Doc("the mail server's DKIM record");
  return fields;
}

const platform::record::Record<SMTPDomain>& SMTPDomain::Fields() {
  static const auto fields = platform::record::Record<SMTPDomain>()
      .Field(BRINMOR_FIELD(Name), "name").Doc("the mail domain below the base domain; empty: the base domain")
      .Field(BRINMOR_FIELD(Records), "records").Doc("the domain's records");
  return fields;
}

std::vector<std::shared_ptr<common::dns::DNSRecord>> NewRecords(const RecordsConfig& config) {
  // Rendering later works on this copy through the returned pointers, so the caller's settings
  // stay as they were.
  auto copy = std::make_shared<RecordsConfig>(config);
  std::vector<std::shared_ptr<common::dns::DNSRecord>> out;
  AddUnlessEmpty(out, copy, &RecordsConfig::TLSRPT);
  AddUnlessEmpty(out, copy, &RecordsConfig::DKIM);
  AddUnlessEmpty(out, copy, &RecordsConfig::MTASTS);
  AddUnlessEmpty(out, copy, &RecordsConfig::SPF);
  AddUnlessEmpty(out, copy, &RecordsConfig::DMARC);
  AddUnlessEmpty(out, copy, &RecordsConfig::MaddyDANE);
  AddUnlessEmpty(out, copy, &RecordsConfig::MaddyDKIM);
  return out;
}

int CmpDomains(std::string_view a, std::string_view b) {
  const size_t na = CountParts(a), nb = CountParts(b);
  // The part count decides before the text does: "a.b" is greater than "z", because two parts beat
  // one.
  if (na != nb) return na < nb ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<RecordPtr> SMTPRecord::RR() const {
  // Prefix and domain are joined without a dot between them, so a non-empty prefix must bring its
  // own, as in "_25._tcp.mx." before "example.test".
  const std::string owner = LowerFQDN(Record->RecordPrefix() + Domain);
  const std::string type = Record->RecordType();
  const std::string line =
      Sprintf("%s %d IN %s %s", owner, int64_t(kSMTPRecordTTL), type, UnescapeQuotes(Record->RecordValue()));
  // Parsing the finished line means a malformed value comes back as an error for this record
  // alone, and Rebuild then leaves it out.
  Result<dns::Record> parsed = dns::Record::Parse(line);
  if (!parsed) return Errorf("%s %s: %w", type, owner, parsed.error());
  return std::make_shared<const dns::Record>(std::move(*parsed));
}

RenderedSMTPRecords RenderSMTPRecords(const std::string& base_domain, const std::string& email,
                                      const std::string& outbound, std::vector<SMTPDomain> domains) {
  // Names "", "a" and "b.a" come out as "b.a", "a", "": the base domain sorts last, since the
  // empty text is the least of the one-part names.
  SortDescByDomain(domains, [](const SMTPDomain& d) -> const std::string& { return d.Name; });
  RenderedSMTPRecords out;
  std::vector<Error> failures;
  for (const SMTPDomain& entry : domains) {
    const std::string domain = entry.Name.empty() ? base_domain : Sprintf("%s.%s", entry.Name, base_domain);
    tunnel::model::TunnelDNSRenderData render;
    render.Domain = domain;
    render.BaseDomain = base_domain;
    render.Email = email;
    render.OutboundIPList = outbound;
    const nlohmann::ordered_json data = render.Data();
    // The mail server's records read their files afresh at every build, without a task of their own.
    RecordsConfig settings = entry.Records;
    settings.MaddyDANE.AutoRefresh = false;
    settings.MaddyDKIM.AutoRefresh = false;
    std::vector<std::shared_ptr<common::dns::DNSRecord>> records = NewRecords(settings);
    // std::sort is not stable, so records with equal prefixes have no guaranteed order between
    // them.
    SortDescByDomain(records, [](const std::shared_ptr<common::dns::DNSRecord>& r) { return r->RecordPrefix(); });
    for (std::shared_ptr<common::dns::DNSRecord>& record : records) {
      // Records that are not templates skip this step and are published with the values they
      // already hold.
      if (auto* templated = dynamic_cast<common::dns::TemplatedRecord*>(record.get())) {
        Status rendered = templated->Render(data);
        if (!rendered) {
          failures.push_back(
              Errorf("%s %s%s: %w", record->RecordType(), record->RecordPrefix(), domain, rendered.error()));
          // One failure must not hold back the others, so the loop goes on and the error is
          // reported after all domains are done.
          continue;
        }
      }
      out.Records.push_back(SMTPRecord{domain, std::move(record)});
    }
  }
  if (!failures.empty()) out.Err = Errorf("error rendering DNS record: %w", Join(std::move(failures)));
  return out;
}

SMTPRecordCache::SMTPRecordCache(SMTPRecordCacheOptions options) : options_(std::move(options)) {
  // Rebuild calls Render without a check, so a missing source has to stop here.
  BRINMOR_CHECK(options_.Render != nullptr);
}

TimePoint SMTPRecordCache::Now() const { return options_.Now ? options_.Now() : Clock::now(); }

std::vector<RecordPtr> SMTPRecordCache::Lookup(std::string_view name, uint16_t type) {
  std::lock_guard lock(mu_);
  // An age equal to CacheTTL already counts as stale. An empty map is still a valid build, which
  // is why "not built yet" is a separate optional state.
  if (!records_ || Duration(Now() - built_at_) >= options_.CacheTTL) Rebuild();
  auto it = records_->find(LowerFQDN(std::string(name)));
  if (it == records_->end()) return {};
  return FilterByType(it->second, type);
}

// Runs with mu_ already held by Lookup and must not lock it again.
void SMTPRecordCache::Rebuild() {
  RenderedSMTPRecords rendered = options_.Render();
  LogPending(rendered.Err);
  std::unordered_map<std::string, std::vector<RecordPtr>> records;
  for (const SMTPRecord& record : rendered.Records) {
    Result<RecordPtr> rr = record.RR();
    if (!rr) {
      options_.Logger.Error()
          .Err(rr.error())
          .Str("record_type", record.Record->RecordType())
          .Str("domain", record.Domain)
          .Msg("failed to build dns record");
      continue;
    }
    // Owner() is read for the key before push_back moves the pointer away.
    records[(*rr)->Owner()].push_back(std::move(*rr));
  }
  // The whole map is replaced, so records that no longer render vanish with the old build.
  records_ = std::move(records);
  // Taken after rendering, so the lifetime counts from the end of the build. A build with failures
  // is stamped too, and its missing records are tried again only when it expires.
  built_at_ = Now();
}

void SMTPRecordCache::LogPending(const Error& err) {
  const std::string text = err ? err.Message() : std::string();
  // Each rebuild reports here, so an unchanged failure is logged once. Failing twice with the same
  // text and then succeeding gives two log lines; a clean first build gives none, because pending_
  // starts empty.
  if (text == pending_) return;
  pending_ = text;
  if (err) options_.Logger.Info().Err(err).Msg("some dns records are not rendered yet, serving the others");
  else options_.Logger.Info().Msg("all dns records rendered");
}

SMTPRecords::SMTPRecords(HandlerPtr next, std::shared_ptr<SMTPRecordCache> cache)
    : next_(std::move(next)), cache_(std::move(cache)) {}

asio::awaitable<Result<int>> SMTPRecords::ServeDNS(Context ctx, ResponseWriter& w, const Message& request) {
  if (cache_ && request.HasQuestion()) {
    // A lookup may rebuild, reading the mail server's files: off the event loop.
    std::function<Result<std::vector<RecordPtr>>()> lookup =
        [cache = cache_, name = request.QuestionName(), type = request.QuestionType()]() -> Result<std::vector<RecordPtr>> {
      return cache->Lookup(name, type);
    };
    Result<std::vector<RecordPtr>> found = co_await BlockingPool::Default().Run(ctx, std::move(lookup));
    // A failed run ends the query with its error; only an empty result falls through to the next
    // handler.
    if (!found) co_return found.error();
    if (!found->empty()) {
      Message reply = AuthoritativeReply(request);
      for (const RecordPtr& rr : *found) BRINMOR_CO_TRY(reply.AddAnswer(*rr));
      Status written = w.WriteMsg(reply);
      if (!written) co_return Errorf("smtprecords: %w", written.error());
      co_return kRcodeNoError;
    }
  }
  std::string plugin = "smtprecords";
  co_return co_await NextOrFailure(std::move(plugin), next_, std::move(ctx), w, request);
}

}  // namespace brinmor::servers::dns
