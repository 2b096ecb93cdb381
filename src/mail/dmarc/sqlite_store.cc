/*
 * Stores DMARC feedback in SQLite and answers the dashboard's questions about it. A save flattens
 * one Feedback into a report row plus a row for each record, with list-valued parts kept as JSON
 * text or NULL; ReadReport puts the pieces back together for Get, List and ListFiltered. The
 * public queries pack their work into a std::function over a Connection and hand it to db_,
 * through Write for Save and Read for the others, so the statements of one call share one
 * connection. Filtered queries bind the shared filter first, then a limit at ?5 and an offset at
 * ?6 where they take them. Failures come back as Result errors, usually prefixed with the step
 * that failed.
 */
#include "mail/dmarc/sqlite_store.h"

#include <chrono>

#include "mail/dmarc/sqlite_queries.h"
#include "mail/reportdb/analytics_http.h"
#include "mail/reportdb/db_scan.h"
#include "mail/reportdb/sql_store.h"
#include "platform/base/format.h"

namespace brinmor::mail::dmarc {

namespace sqlite = platform::sqlite;
namespace record = platform::record;
using reportdb::JSONOrNull;
using reportdb::JSONSlice;

namespace {

// Both members are views, so an entry owns neither its name nor its contents. NewSQLite copies the
// views from kMigrations into the list it passes to OpenMigrated.
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Bytes;
};
#include "mail/dmarc/migrations.inc"

// Stands in for a limit below 1, in the top lists and in report pages alike; see LimitOrDefault.
constexpr int64_t kDefaultLimit = 50;

// Wall-clock time cut to whole seconds since the Unix epoch. SaveOn binds it as the last value of
// the upsert, so a repeated save passes a fresh time.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps an absent time absent instead of turning it into 0, which would be a real bound at the
// start of 1970.
std::optional<int64_t> Seconds(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return reportdb::UnixSeconds(*t);
}

// Binds NULL for an absent bound, the value by which the query can tell "no bound" from a bound at
// second 0.
Status BindBound(sqlite::Statement& s, int index, std::optional<int64_t> v) {
  if (!v) return s.Bind(index, std::nullopt);
  return s.Bind(index, *v);
}

// Binds ?1 to ?4 of the shared filter.
Status BindFilter(sqlite::Query& q, const Filter& f) {
  // The text is bound as a value and never becomes part of the SQL, so a domain such as x' OR
  // '1'='1 is merely compared and matches nothing. Callers that bind more parameters start at ?5.
  BRINMOR_TRY(q->Bind(1, f.Domain));
  BRINMOR_TRY(BindBound(*q, 2, Seconds(f.From)));
  BRINMOR_TRY(BindBound(*q, 3, Seconds(f.To)));
  return q->Bind(4, f.Disposition);
}

// Writes the report row, removes the records of an earlier save and inserts the new ones, in that
// order, because the later steps need the row identifier that the upsert returns. Must run on the
// writer's connection, since it opens a transaction there.
Status SaveOn(sqlite::Connection& c, const Feedback& f) {
  // An early return below drops tx without a commit, which undoes whatever was written up to then.
  // Keep it ahead of the first write, or a failed save could leave a report without its records.
  auto tx = sqlite::Transaction::Begin(c);
  if (!tx) return Errorf("beginning transaction: %w", tx.error());
  // Two layers: the outer Result tells whether encoding worked, the inner optional whether there
  // is text to store. An empty list becomes NULL, not "[]".
  auto errors = JSONOrNull(f.ReportMetadata.Errors);
  if (!errors) return Errorf("encoding metadata errors: %w", errors.error());

  // Lives outside the block because the clearing and the inserts below use it as the key of the
  // parent report.
  int64_t id = 0;
  {
    const Metadata& m = f.ReportMetadata;
    const PolicyPublished& p = f.PolicyPublished;
    auto q = c.Prepare(queries::kUpsertReport);
    if (!q) return Errorf("saving report: %w", q.error());
    // Sixteen values, matched to the parameters of kUpsertReport by position alone. Adding or
    // moving a column means changing the query and this list together.
    Status bound = q->BindAll(m.OrgName, m.Email, m.ExtraContactInfo, m.ReportID, m.DateRange.Begin, m.DateRange.End,
                              *errors, f.Version, p.Domain, p.ADKIM, p.ASPF, p.Policy, p.SubdomainPolicy,
                              p.Percentage, p.FailureOptions, NowSeconds());
    if (!bound) return Errorf("saving report: %w", bound.error());
    auto row = (*q)->Step();
    if (!row) return Errorf("saving report: %w", row.error());
    // The upsert is expected to return the row's identifier whether it inserted or updated.
    // Without one the records would have no parent to point to, so the save stops here.
    if (!*row) return Errorf("saving report: %w", Error("no row identifier returned"));
    // Read before the statement is run on, because column values belong to the current row.
    id = (*q)->Int(0);
    // Finishes the statement, so that an error arising after the first row fails the save instead
    // of going unnoticed.
    if (Status rest = (*q)->Run(); !rest) return Errorf("saving report: %w", rest.error());
  }
  // For a report seen before, this makes the new records replace the old: two records saved first
  // and one saved later leave one. For a new report it finds nothing to delete.
  if (Status cleared = c.Exec(queries::kClearRecords, id); !cleared)
    return Errorf("clearing previous records: %w", cleared.error());

  // An absent list and an empty one both write no rows, so the difference is lost: ReadReport
  // gives back an absent list for either.
  if (f.Records) {
    for (const Record& r : *f.Records) {
      // Encoding can fail midway, for instance on text that is not valid UTF-8 in the third record
      // after two were inserted. The transaction then takes back those two, the clearing and the
      // upsert.
      auto reasons = JSONOrNull(r.Row.PolicyEvaluated.Reasons);
      if (!reasons) return Errorf("encoding policy override reasons: %w", reasons.error());
      auto dkim = JSONOrNull(r.AuthResults.DKIM);
      if (!dkim) return Errorf("encoding DKIM auth results: %w", dkim.error());
      auto spf = JSONOrNull(r.AuthResults.SPF);
      if (!spf) return Errorf("encoding SPF auth results: %w", spf.error());
      const PolicyEvaluated& e = r.Row.PolicyEvaluated;
      // The values are matched to kInsertRecord by position; id comes first and ties the record to
      // its report.
      Status saved = c.Exec(queries::kInsertRecord, id, r.Row.SourceIP, r.Row.Count, e.Disposition, e.DKIM, e.SPF,
                            *reasons, r.Identifiers.EnvelopeTo, r.Identifiers.EnvelopeFrom, r.Identifiers.HeaderFrom,
                            *dkim, *spf);
      if (!saved) return Errorf("saving record: %w", saved.error());
    }
  }
  // The save counts as done once this succeeds; a failing commit is the caller's error.
  return tx->Commit();
}

// Rebuilds one report from its row and its record rows. The identifier comes from a query the
// caller has just run on the same connection, so a missing row is an error here, whereas Get
// answers an unknown report ID with a null pointer before coming this far.
Result<Feedback> ReadReport(sqlite::Connection& c, int64_t id) {
  Feedback f;
  // An owned copy, so the text can be decoded after the statement that produced it is gone.
  std::optional<std::string> errors;
  {
    auto q = c.Prepare(queries::kReadReport);
    if (!q) return Errorf("reading report %d: %w", id, q.error());
    if (Status bound = q->BindAll(id); !bound) return Errorf("reading report %d: %w", id, bound.error());
    auto row = (*q)->Step();
    if (!row) return Errorf("reading report %d: %w", id, row.error());
    if (!*row) return Errorf("reading report %d: %w", id, Error("no such row"));
    sqlite::Statement& s = **q;
    // The indexes follow the column order of kReadReport, which differs from the binding order in
    // SaveOn: Version is column 0 here but the eighth value there.
    f.Version = s.Text(0);
    f.ReportMetadata.OrgName = s.Text(1);
    f.ReportMetadata.Email = s.Text(2);
    f.ReportMetadata.ExtraContactInfo = s.Text(3);
    f.ReportMetadata.ReportID = s.Text(4);
    f.ReportMetadata.DateRange.Begin = s.Int(5);
    f.ReportMetadata.DateRange.End = s.Int(6);
    // OptionalText keeps NULL apart from text, and JSONSlice turns that NULL back into an empty
    // list.
    errors = s.OptionalText(7);
    f.PolicyPublished.Domain = s.Text(8);
    f.PolicyPublished.ADKIM = s.Text(9);
    f.PolicyPublished.ASPF = s.Text(10);
    f.PolicyPublished.Policy = s.Text(11);
    f.PolicyPublished.SubdomainPolicy = s.Text(12);
    f.PolicyPublished.Percentage = s.Int(13);
    f.PolicyPublished.FailureOptions = s.Text(14);
  }
  auto decoded = JSONSlice<std::string>(errors);
  if (!decoded) return Errorf("decoding metadata errors: %w", decoded.error());
  f.ReportMetadata.Errors = std::move(*decoded);

  auto q = c.Prepare(queries::kReadRecords);
  if (!q) return Errorf("listing records for report %d: %w", id, q.error());
  if (Status bound = q->BindAll(id); !bound) return Errorf("listing records for report %d: %w", id, bound.error());
  std::vector<Record> records;
  // Step has three outcomes: an error, false once the rows have run out, and true with a row to
  // read.
  for (;;) {
    auto row = (*q)->Step();
    if (!row) return Errorf("listing records for report %d: %w", id, row.error());
    if (!*row) break;
    sqlite::Statement& s = **q;
    Record r;
    r.Row.SourceIP = s.Text(0);
    r.Row.Count = s.Int(1);
    r.Row.PolicyEvaluated.Disposition = s.Text(2);
    r.Row.PolicyEvaluated.DKIM = s.Text(3);
    r.Row.PolicyEvaluated.SPF = s.Text(4);
    // Text that does not decode fails the whole report; a record is not skipped or returned half
    // filled. The DKIM and SPF lists below follow the same rule.
    auto reasons = JSONSlice<PolicyOverrideReason>(s.OptionalText(5));
    if (!reasons) return Errorf("decoding policy override reasons: %w", reasons.error());
    r.Row.PolicyEvaluated.Reasons = std::move(*reasons);
    r.Identifiers.EnvelopeTo = s.Text(6);
    r.Identifiers.EnvelopeFrom = s.Text(7);
    r.Identifiers.HeaderFrom = s.Text(8);
    auto dkim = JSONSlice<DKIMAuthResult>(s.OptionalText(9));
    if (!dkim) return Errorf("decoding DKIM auth results: %w", dkim.error());
    r.AuthResults.DKIM = std::move(*dkim);
    auto spf = JSONSlice<SPFAuthResult>(s.OptionalText(10));
    if (!spf) return Errorf("decoding SPF auth results: %w", spf.error());
    r.AuthResults.SPF = std::move(*spf);
    records.push_back(std::move(r));
  }
  // With no rows, Records stays unset, so a report saved without records reads back as having
  // none.
  if (!records.empty()) f.Records = std::move(records);
  return f;
}

// 0 and -3 both give 50, while 1 stays 1 and 200 stays 200: there is a default but no upper cap.
int64_t LimitOrDefault(int64_t limit) { return limit < 1 ? kDefaultLimit : limit; }

}  // namespace

// Describes the fields under names of their own, so renaming a member leaves the outside name
// alone. The table is built on the first call, which C++ runs once even with concurrent callers,
// and the returned reference stays valid afterwards. The Fields methods below work the same way.
const record::Record<TimelineBucket>& TimelineBucket::Fields() {
  static const auto fields = record::Record<TimelineBucket>()
                                 .Field(BRINMOR_FIELD(Date), "date")
                                 .Field(BRINMOR_FIELD(PassCount), "pass_count")
                                 .Field(BRINMOR_FIELD(FailCount), "fail_count");
  return fields;
}

const record::Record<DispositionCount>& DispositionCount::Fields() {
  static const auto fields = record::Record<DispositionCount>()
                                 .Field(BRINMOR_FIELD(Disposition), "disposition")
                                 .Field(BRINMOR_FIELD(Count), "count");
  return fields;
}

const record::Record<SourceIPCount>& SourceIPCount::Fields() {
  static const auto fields = record::Record<SourceIPCount>()
                                 .Field(BRINMOR_FIELD(SourceIP), "source_ip")
                                 .Field(BRINMOR_FIELD(Count), "count");
  return fields;
}

const record::Record<DomainFailureCount>& DomainFailureCount::Fields() {
  static const auto fields = record::Record<DomainFailureCount>()
                                 .Field(BRINMOR_FIELD(HeaderFromDomain), "header_from_domain")
                                 .Field(BRINMOR_FIELD(FailCount), "fail_count");
  return fields;
}

// The report is nested whole under "feedback" beside its row identifier, not merged into the
// summary's own fields.
const record::Record<ReportSummary>& ReportSummary::Fields() {
  static const auto fields = record::Record<ReportSummary>()
                                 .Field(BRINMOR_FIELD(ID), "id")
                                 .Field(BRINMOR_FIELD(Feedback), "feedback");
  return fields;
}

// Opens and migrates first and makes the store only if both succeed, so a caller never receives a
// store over a half-prepared database. An error is passed on unchanged.
asio::awaitable<Result<std::shared_ptr<SQLite>>> SQLite::NewSQLite(Context ctx, std::string path) {
  std::vector<reportdb::MigrationFile> files;
  for (const EmbeddedFile& f : kMigrations) files.push_back({f.Name, f.Bytes});
  // The schema version is recorded under this name, as "dmarc" with version 1 in
  // schema_migrations. Under another name the version recorded by earlier runs would not be found.
  std::string name_space = "dmarc";
  auto db = co_await reportdb::OpenMigrated(std::move(ctx), std::move(path), std::move(name_space), std::move(files));
  if (!db) co_return db.error();
  co_return std::make_shared<SQLite>(std::move(*db));
}

// The lambda holds its own shared pointer to the report, which keeps it alive until the writer
// gets round to the work, even if the caller lets go of it.
asio::awaitable<Status> SQLite::Save(Context ctx, FeedbackPtr report) {
  // Write needs a value type, so success is carried as a plain true, which Save then turns into an
  // Ok status.
  std::function<Result<bool>(sqlite::Connection&)> save = [report](sqlite::Connection& c) -> Result<bool> {
    BRINMOR_TRY(SaveOn(c, *report));
    return true;
  };
  auto saved = co_await db_->Write<bool>(std::move(ctx), std::move(save));
  if (!saved) co_return saved.error();
  co_return Ok();
}

// Looks up the row identifier first, then loads that report. Several organisations may use the
// same report ID; the row made last wins, so after saves by "a" and then "b" the answer is b's
// report.
asio::awaitable<Result<FeedbackPtr>> SQLite::Get(Context ctx, std::string report_id) {
  std::function<Result<FeedbackPtr>(sqlite::Connection&)> get =
      [report_id](sqlite::Connection& c) -> Result<FeedbackPtr> {
    int64_t id = 0;
    {
      auto q = c.Prepare(queries::kNewestWithReportID);
      if (!q) return Errorf("looking up report %q: %w", report_id, q.error());
      if (Status b = q->BindAll(report_id); !b) return Errorf("looking up report %q: %w", report_id, b.error());
      auto row = (*q)->Step();
      if (!row) return Errorf("looking up report %q: %w", report_id, row.error());
      // An unknown ID is a success holding a null pointer, so callers must test the pointer as
      // well as the Result.
      if (!*row) return FeedbackPtr();
      id = (*q)->Int(0);
    }
    BRINMOR_TRY_ASSIGN(Feedback f, ReadReport(c, id));
    return std::make_shared<const Feedback>(std::move(f));
  };
  co_return co_await db_->Read<FeedbackPtr>(std::move(ctx), std::move(get));
}

// Collects the identifiers, then loads the reports one after another. That takes two queries for
// each report, so the cost grows with the whole store, and one unreadable report fails the entire
// list.
asio::awaitable<Result<std::vector<FeedbackPtr>>> SQLite::List(Context ctx) {
  std::function<Result<std::vector<FeedbackPtr>>(sqlite::Connection&)> list =
      [](sqlite::Connection& c) -> Result<std::vector<FeedbackPtr>> {
    auto q = c.Prepare(queries::kAllReportIDs);
    if (!q) return Errorf("listing reports: %w", q.error());
    // The statement is moved into IDs, which reads it out before ReadReport prepares its own
    // statements on the same connection.
    auto ids = reportdb::IDs(std::move(*q));
    if (!ids) return Errorf("listing reports: %w", ids.error());
    std::vector<FeedbackPtr> out;
    out.reserve(ids->size());
    for (int64_t id : *ids) {
      BRINMOR_TRY_ASSIGN(Feedback f, ReadReport(c, id));
      out.push_back(std::make_shared<const Feedback>(std::move(f)));
    }
    return out;
  };
  co_return co_await db_->Read<std::vector<FeedbackPtr>>(std::move(ctx), std::move(list));
}

// Sums messages by UTC day. Unlike the methods that use GroupedRows, it steps through the rows
// itself and checks the date column for NULL.
asio::awaitable<Result<std::vector<TimelineBucket>>> SQLite::Timeline(Context ctx, Filter filter) {
  std::function<Result<std::vector<TimelineBucket>>(sqlite::Connection&)> run =
      [filter](sqlite::Connection& c) -> Result<std::vector<TimelineBucket>> {
    auto q = c.Prepare(queries::kTimeline);
    if (!q) return Errorf("querying timeline: %w", q.error());
    if (Status b = BindFilter(*q, filter); !b) return Errorf("querying timeline: %w", b.error());
    std::vector<TimelineBucket> out;
    for (;;) {
      auto row = (*q)->Step();
      // An error before the first row is reported as a failure of the query, a later one as a
      // failure of reading rows.
      if (!row && out.empty()) return Errorf("querying timeline: %w", row.error());
      if (!row) return Errorf("failed to read timeline rows: %w", row.error());
      if (!*row) return out;
      // A period begin beyond what can be expressed as a date yields a NULL bucket. It fails the
      // query instead of appearing under an empty date.
      if ((*q)->IsNull(0)) return Errorf("scanning timeline bucket: %w", Error("a period begin out of range"));
      out.push_back({(*q)->Text(0), (*q)->Int(1), (*q)->Int(2)});
    }
  };
  co_return co_await db_->Read<std::vector<TimelineBucket>>(std::move(ctx), std::move(run));
}

asio::awaitable<Result<std::vector<DispositionCount>>> SQLite::DispositionBreakdown(Context ctx, Filter filter) {
  std::function<Result<std::vector<DispositionCount>>(sqlite::Connection&)> run =
      [filter](sqlite::Connection& c) -> Result<std::vector<DispositionCount>> {
    auto q = c.Prepare(queries::kDispositions);
    if (!q) return Errorf("querying disposition breakdown: %w", q.error());
    if (Status b = BindFilter(*q, filter); !b) return Errorf("querying disposition breakdown: %w", b.error());
    // The three messages are for a failing query, a failing row scan and a failure while reading
    // on. The callback fills one result from the current row, by column position.
    return reportdb::GroupedRows<DispositionCount>(std::move(*q), "querying disposition breakdown", "scanning disposition count",
                                     "failed to read disposition breakdown rows",
                                     [](DispositionCount& d, sqlite::Statement& s) {
                                       d.Disposition = s.Text(0);
                                       d.Count = s.Int(1);
                                     });
  };
  co_return co_await db_->Read<std::vector<DispositionCount>>(std::move(ctx), std::move(run));
}

// Sums message counts by address, not numbers of records: an address with 1 message in one report
// and 2 in another counts 3.
asio::awaitable<Result<std::vector<SourceIPCount>>> SQLite::TopSourceIPs(Context ctx, Filter filter, int64_t limit) {
  std::function<Result<std::vector<SourceIPCount>>(sqlite::Connection&)> run =
      [filter, limit](sqlite::Connection& c) -> Result<std::vector<SourceIPCount>> {
    auto q = c.Prepare(queries::kTopSources);
    if (!q) return Errorf("querying top source IPs: %w", q.error());
    Status b = BindFilter(*q, filter);
    // Runs only if the filter was bound, so b keeps the first failure and one check after the
    // chain covers both binds.
    if (b) b = (*q)->Bind(5, LimitOrDefault(limit));
    if (!b) return Errorf("querying top source IPs: %w", b.error());
    return reportdb::GroupedRows<SourceIPCount>(std::move(*q), "querying top source IPs", "scanning source IP count", "failed to read top source IPs rows",
                                  [](SourceIPCount& d, sqlite::Statement& s) {
                                    d.SourceIP = s.Text(0);
                                    d.Count = s.Int(1);
                                  });
  };
  co_return co_await db_->Read<std::vector<SourceIPCount>>(std::move(ctx), std::move(run));
}

// Counts the messages of failing records alone, so a domain whose mail all passes does not appear.
// The limit goes in at ?5 as in TopSourceIPs.
asio::awaitable<Result<std::vector<DomainFailureCount>>> SQLite::TopFailingDomains(Context ctx, Filter filter,
                                                                                   int64_t limit) {
  std::function<Result<std::vector<DomainFailureCount>>(sqlite::Connection&)> run =
      [filter, limit](sqlite::Connection& c) -> Result<std::vector<DomainFailureCount>> {
    auto q = c.Prepare(queries::kTopFailingDomains);
    if (!q) return Errorf("querying top failing domains: %w", q.error());
    Status b = BindFilter(*q, filter);
    if (b) b = (*q)->Bind(5, LimitOrDefault(limit));
    if (!b) return Errorf("querying top failing domains: %w", b.error());
    return reportdb::GroupedRows<DomainFailureCount>(std::move(*q), "querying top failing domains", "scanning domain failure count",
                                       "failed to read top failing domains rows",
                                       [](DomainFailureCount& d, sqlite::Statement& s) {
                                         d.HeaderFromDomain = s.Text(0);
                                         d.FailCount = s.Int(1);
                                       });
  };
  co_return co_await db_->Read<std::vector<DomainFailureCount>>(std::move(ctx), std::move(run));
}

asio::awaitable<Result<std::vector<std::string>>> SQLite::Domains(Context ctx) {
  std::function<Result<std::vector<std::string>>(sqlite::Connection&)> run =
      [](sqlite::Connection& c) -> Result<std::vector<std::string>> {
    auto q = c.Prepare(queries::kDomains);
    if (!q) return Errorf("querying domains: %w", q.error());
    std::vector<std::string> out;
    for (;;) {
      auto row = (*q)->Step();
      if (!row && out.empty()) return Errorf("querying domains: %w", row.error());
      if (!row) return Errorf("failed to read domains rows: %w", row.error());
      if (!*row) return out;
      // A NULL would otherwise read as text and pass for a domain name, so it is reported as an
      // error.
      if ((*q)->IsNull(0)) return Errorf("scanning domain: %w", Error("a NULL domain"));
      out.push_back((*q)->Text(0));
    }
  };
  co_return co_await db_->Read<std::vector<std::string>>(std::move(ctx), std::move(run));
}

// Runs two queries with the same filter: one counts the matches, the other picks the page. The
// total ignores offset and limit, so with three matches, offset 1 and limit 1 the result is one
// summary and a total of 3.
asio::awaitable<Result<std::pair<std::vector<ReportSummary>, int64_t>>> SQLite::ListFiltered(Context ctx,
                                                                                            ListFilter filter) {
  using Page = std::pair<std::vector<ReportSummary>, int64_t>;
  std::function<Result<Page>(sqlite::Connection&)> run = [filter](sqlite::Connection& c) -> Result<Page> {
    int64_t total = 0;
    {
      auto q = c.Prepare(queries::kCountFiltered);
      if (!q) return Errorf("counting filtered reports: %w", q.error());
      if (Status b = BindFilter(*q, filter.Filter); !b) return Errorf("counting filtered reports: %w", b.error());
      auto row = (*q)->Step();
      if (!row) return Errorf("counting filtered reports: %w", row.error());
      if (*row) total = (*q)->Int(0);
    }
    auto q = c.Prepare(queries::kPageFiltered);
    if (!q) return Errorf("listing filtered reports: %w", q.error());
    Status b = BindFilter(*q, filter.Filter);
    if (b) b = (*q)->Bind(5, LimitOrDefault(filter.Limit));
    // The offset is bound as given, with no default or clamping such as the limit gets.
    if (b) b = (*q)->Bind(6, filter.Offset);
    if (!b) return Errorf("listing filtered reports: %w", b.error());
    auto ids = reportdb::IDs(std::move(*q));
    if (!ids) return Errorf("listing filtered reports: %w", ids.error());
    Page page{{}, total};
    // Keeps the order of the page query. Summaries hold whole reports, so a page of 50 costs 100
    // further queries.
    for (int64_t id : *ids) {
      BRINMOR_TRY_ASSIGN(Feedback f, ReadReport(c, id));
      page.first.push_back(ReportSummary{.ID = id, .Feedback = std::move(f)});
    }
    return page;
  };
  co_return co_await db_->Read<Page>(std::move(ctx), std::move(run));
}

}  // namespace brinmor::mail::dmarc
