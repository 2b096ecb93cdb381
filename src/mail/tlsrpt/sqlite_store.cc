/*
 * Keeps TLS reports in SQLite and answers the analytics queries over them. Each public operation
 * wraps its SQL in a callback and hands it to the database, saves through Write and queries
 * through Read, then awaits the result. A save splits a report into report, policy and failure
 * rows inside one transaction; ReadReport puts the same tree together again and serves Get, List
 * and ListFiltered. Statements and their filters come from the queries header, and the bind
 * positions and column indexes here must agree with it. Errors are wrapped with the step that
 * failed before they travel up.
 */
#include "mail/tlsrpt/sqlite_store.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "mail/reportdb/analytics_http.h"
#include "mail/reportdb/db_scan.h"
#include "mail/reportdb/sql_store.h"
#include "mail/tlsrpt/date_time.h"
#include "mail/tlsrpt/sqlite_queries.h"
#include "platform/base/format.h"

namespace brinmor::mail::tlsrpt {

namespace sqlite = platform::sqlite;
namespace record = platform::record;
using reportdb::JSONOrNull;
using reportdb::JSONSlice;

namespace {

// One migration script as name and content. Both are views that own nothing, so the data they
// point to must outlive them. The type has to be declared before the include below, whose table is
// read through it.
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Bytes;
};
#include "mail/tlsrpt/migrations.inc"

constexpr int64_t kDefaultLimit = 50;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An absent bound is bound as NULL, which the shared time filter takes as no bound; a present one
// becomes Unix seconds, the unit of the column it is compared with.
Status BindBound(sqlite::Statement& s, int index, const std::optional<TimePoint>& t) {
  if (!t) return s.Bind(index, std::nullopt);
  return s.Bind(index, reportdb::UnixSeconds(*t));
}

// Binds ?1 to ?3 of the shared filter.
Status BindFilter(sqlite::Query& q, const std::string& domain, const std::optional<TimePoint>& from,
                  const std::optional<TimePoint>& to) {
  // The domain is bound even when empty, because the SQL recognises '' as no domain filter.
  BRINMOR_TRY(q->Bind(1, domain));
  BRINMOR_TRY(BindBound(*q, 2, from));
  return BindBound(*q, 3, to);
}

// 0 and -3 both become 50, while 1 and 500 stay as they are; there is no upper cap. Replacing
// negative values matters because SQLite takes a negative LIMIT as unlimited.
int64_t LimitOrDefault(int64_t limit) { return limit < 1 ? kDefaultLimit : limit; }

// Writes one policy row and then its failure rows, which need the id of that row. It opens no
// transaction of its own and relies on the one SaveOn has begun, so that a failure halfway does
// not leave a policy with part of its details.
Status SavePolicy(sqlite::Connection& c, int64_t report_row, const Policy& p) {
  // Both lists are encoded before the insert is prepared, so a list that cannot be encoded stops
  // the save of this policy before it has written a row.
  auto policy_string = JSONOrNull(p.Detail.PolicyString);
  if (!policy_string) return Errorf("encoding policy-string: %w", policy_string.error());
  auto mx_host = JSONOrNull(p.Detail.MXHost);
  if (!mx_host) return Errorf("encoding mx-host: %w", mx_host.error());

  // Declared outside the block because the id must survive the insert statement, which ends with
  // the block before the failure inserts begin.
  int64_t policy_row = 0;
  {
    auto q = c.Prepare(queries::kInsertPolicy);
    if (!q) return Errorf("saving policy: %w", q.error());
    Status bound = q->BindAll(report_row, p.Detail.PolicyType, p.Detail.PolicyDomain, *policy_string, *mx_host,
                              p.Summary.TotalSuccessfulSessionCount, p.Summary.TotalFailureSessionCount);
    if (!bound) return Errorf("saving policy: %w", bound.error());
    auto row = (*q)->Step();
    if (!row) return Errorf("saving policy: %w", row.error());
    if (!*row) return Errorf("saving policy: %w", Error("no row identifier returned"));
    // The id is read while the statement still stands on its returned row. Run then takes the
    // statement to its end, and an error met there still fails the save.
    policy_row = (*q)->Int(0);
    if (Status rest = (*q)->Run(); !rest) return Errorf("saving policy: %w", rest.error());
  }
  // Failures are inserted in list order, and kReadFailures sorts by id, so they come back in the
  // same order.
  for (const FailureDetail& f : p.FailureDetails) {
    Status saved = c.Exec(queries::kInsertFailure, policy_row, f.ResultType, f.SendingMTAIP, f.ReceivingMXHostname,
                          f.ReceivingMXHelo, f.ReceivingIP, f.FailedSessionCount, f.AdditionalInformation,
                          f.FailureReasonCode);
    if (!saved) return Errorf("saving failure detail: %w", saved.error());
  }
  return Ok();
}

// Stores a whole report on one connection. Each error returns before the Commit at the end, so the
// report row, the removal of old policies and the new rows take effect together or not at all.
Status SaveOn(sqlite::Connection& c, const Report& report) {
  auto tx = sqlite::Transaction::Begin(c);
  if (!tx) return Errorf("beginning transaction: %w", tx.error());
  // The dates are parsed for the numeric columns that filters and sorting use. A date that does
  // not parse ends the save before the report row is written.
  auto begin = ParseDateTime(report.DateRange.StartDatetime);
  if (!begin) return Errorf("parsing start-datetime: %w", begin.error());
  auto end = ParseDateTime(report.DateRange.EndDatetime);
  if (!end) return Errorf("parsing end-datetime: %w", end.error());

  int64_t id = 0;
  {
    auto q = c.Prepare(queries::kUpsertReport);
    if (!q) return Errorf("saving report: %w", q.error());
    // The values follow the column order of kUpsertReport. Each date goes in twice, as the
    // original text, which ReadReport returns unchanged, and as the parsed number. The time of
    // saving comes last and is renewed when a report is updated.
    Status bound = q->BindAll(report.OrganizationName, report.ReportID, report.ContactInfo,
                              report.DateRange.StartDatetime, report.DateRange.EndDatetime, *begin, *end,
                              NowSeconds());
    if (!bound) return Errorf("saving report: %w", bound.error());
    auto row = (*q)->Step();
    if (!row) return Errorf("saving report: %w", row.error());
    if (!*row) return Errorf("saving report: %w", Error("no row identifier returned"));
    id = (*q)->Int(0);
    if (Status rest = (*q)->Run(); !rest) return Errorf("saving report: %w", rest.error());
  }
  // The failure details go with their policies.
  if (Status cleared = c.Exec(queries::kClearPolicies, id); !cleared)
    return Errorf("clearing previous policies: %w", cleared.error());
  // A missing list and an empty one both store no policy rows, so the difference between them is
  // lost on reading.
  if (report.Policies) {
    for (const Policy& p : *report.Policies) BRINMOR_TRY(SavePolicy(c, id, p));
  }
  return tx->Commit();
}

// Reads the failures of one policy by its row id; a policy without any gives an empty list and no
// error.
Result<std::vector<FailureDetail>> FailuresForPolicy(sqlite::Connection& c, int64_t policy_row) {
  auto q = c.Prepare(queries::kReadFailures);
  if (!q) return Errorf("listing failures for policy %d: %w", policy_row, q.error());
  if (Status b = q->BindAll(policy_row); !b) return Errorf("listing failures for policy %d: %w", policy_row, b.error());
  std::vector<FailureDetail> out;
  for (;;) {
    auto row = (*q)->Step();
    if (!row) return Errorf("listing failures for policy %d: %w", policy_row, row.error());
    if (!*row) return out;
    sqlite::Statement& s = **q;
    // SQLite columns can hold values of another type than declared, and reading text as an integer
    // would quietly convert it. A count of the wrong type is therefore reported as an error.
    if (!s.IsInteger(5))
      return Errorf("scanning failure for policy %d: %w", policy_row, Error("failed_session_count is no integer"));
    out.push_back(FailureDetail{.ResultType = s.Text(0),
                                .SendingMTAIP = s.Text(1),
                                .ReceivingMXHostname = s.Text(2),
                                .ReceivingMXHelo = s.Text(3),
                                .ReceivingIP = s.Text(4),
                                .FailedSessionCount = s.Int(5),
                                .AdditionalInformation = s.Text(6),
                                .FailureReasonCode = s.Text(7)});
  }
}

// Rebuilds a report from its row id in three stages: the report row, its policies, then the
// failures of each policy. Callers pass ids they have just queried on the same connection, so a
// missing row is an error here and not an empty result.
Result<Report> ReadReport(sqlite::Connection& c, int64_t id) {
  Report report;
  {
    auto q = c.Prepare(queries::kReadReport);
    if (!q) return Errorf("reading report %d: %w", id, q.error());
    if (Status bound = q->BindAll(id); !bound) return Errorf("reading report %d: %w", id, bound.error());
    auto row = (*q)->Step();
    if (!row) return Errorf("reading report %d: %w", id, row.error());
    if (!*row) return Errorf("reading report %d: %w", id, Error("no such row"));
    sqlite::Statement& s = **q;
    report.OrganizationName = s.Text(0);
    report.ReportID = s.Text(1);
    report.ContactInfo = s.Text(2);
    report.DateRange.StartDatetime = s.Text(3);
    report.DateRange.EndDatetime = s.Text(4);
  }

  std::vector<Policy> policies;
  // Runs parallel to policies: entry i is the row id of policies[i]. The public Policy is filled
  // without its row id, yet the failure queries below need it.
  std::vector<int64_t> policy_rows;
  {
    auto q = c.Prepare(queries::kReadPolicies);
    if (!q) return Errorf("listing policies for report %d: %w", id, q.error());
    if (Status bound = q->BindAll(id); !bound) return Errorf("listing policies for report %d: %w", id, bound.error());
    for (;;) {
      auto row = (*q)->Step();
      if (!row) return Errorf("listing policies for report %d: %w", id, row.error());
      if (!*row) break;
      sqlite::Statement& s = **q;
      // Columns 0, 5 and 6 are the row id and the two session counts, checked before they are read
      // as integers.
      if (!s.IsInteger(0) || !s.IsInteger(5) || !s.IsInteger(6))
        return Errorf("scanning policy for report %d: %w", id, Error("a count or identifier is no integer"));
      Policy p;
      policy_rows.push_back(s.Int(0));
      p.Detail.PolicyType = s.Text(1);
      p.Detail.PolicyDomain = s.Text(2);
      // Read as optional text so that a NULL column stays distinct from an empty string when it
      // reaches the decoder.
      auto policy_string = JSONSlice<std::string>(s.OptionalText(3));
      if (!policy_string) return Errorf("decoding policy-string: %w", policy_string.error());
      p.Detail.PolicyString = std::move(*policy_string);
      auto mx_host = JSONSlice<std::string>(s.OptionalText(4));
      if (!mx_host) return Errorf("decoding mx-host: %w", mx_host.error());
      p.Detail.MXHost = std::move(*mx_host);
      p.Summary.TotalSuccessfulSessionCount = s.Int(5);
      p.Summary.TotalFailureSessionCount = s.Int(6);
      policies.push_back(std::move(p));
    }
  }
  // The policy query is done before the failure queries start.
  for (size_t i = 0; i < policies.size(); ++i) {
    BRINMOR_TRY_ASSIGN(policies[i].FailureDetails, FailuresForPolicy(c, policy_rows[i]));
  }
  // Without policy rows the field stays unset, so a report saved with an empty list comes back
  // with no list at all.
  if (!policies.empty()) report.Policies = std::move(policies);
  return report;
}

}  // namespace

const record::Record<TimelineBucket>& TimelineBucket::Fields() {
  // Built on the first call and shared afterwards; C++ guarantees that concurrent first calls
  // initialise a local static once. The strings are the external field names, so renaming one
  // changes the output while renaming a member does not.
  static const auto fields = record::Record<TimelineBucket>()
                                 .Field(BRINMOR_FIELD(Date), "date")
                                 .Field(BRINMOR_FIELD(SuccessCount), "success_count")
                                 .Field(BRINMOR_FIELD(FailureCount), "failure_count");
  return fields;
}

const record::Record<FailureReasonCount>& FailureReasonCount::Fields() {
  static const auto fields = record::Record<FailureReasonCount>()
                                 .Field(BRINMOR_FIELD(ReasonCode), "reason_code")
                                 .Field(BRINMOR_FIELD(Count), "count");
  return fields;
}

const record::Record<MXHostCount>& MXHostCount::Fields() {
  static const auto fields = record::Record<MXHostCount>()
                                 .Field(BRINMOR_FIELD(MXHostname), "mx_hostname")
                                 .Field(BRINMOR_FIELD(FailCount), "fail_count");
  return fields;
}

const record::Record<ReportSummary>& ReportSummary::Fields() {
  static const auto fields = record::Record<ReportSummary>()
                                 .Field(BRINMOR_FIELD(ID), "id")
                                 .Field(BRINMOR_FIELD(Report), "report");
  return fields;
}

asio::awaitable<Result<std::shared_ptr<SQLite>>> SQLite::NewSQLite(Context ctx, std::string path) {
  std::vector<reportdb::MigrationFile> files;
  // Passes the scripts on in the order of the embedded table.
  for (const EmbeddedFile& f : kMigrations) files.push_back({f.Name, f.Bytes});
  std::string name_space = "tls-rpt";
  auto db = co_await reportdb::OpenMigrated(std::move(ctx), std::move(path), std::move(name_space), std::move(files));
  if (!db) co_return db.error();
  co_return std::make_shared<SQLite>(std::move(*db));
}

// The callback captures the shared pointer by value, which keeps the report alive until the
// database has run it. The returned true carries no information: it fills the value that
// Write<bool> expects, and what counts is whether there was an error.
asio::awaitable<Status> SQLite::Save(Context ctx, ReportPtr report) {
  std::function<Result<bool>(sqlite::Connection&)> save = [report](sqlite::Connection& c) -> Result<bool> {
    BRINMOR_TRY(SaveOn(c, *report));
    return true;
  };
  auto saved = co_await db_->Write<bool>(std::move(ctx), std::move(save));
  if (!saved) co_return saved.error();
  co_return Ok();
}

// Finds the row id first and reads the report in the same callback. If two organisations used the
// ID "r 1" in rows 3 and 8, row 8 is returned.
asio::awaitable<Result<ReportPtr>> SQLite::Get(Context ctx, std::string report_id) {
  std::function<Result<ReportPtr>(sqlite::Connection&)> get = [report_id](sqlite::Connection& c) -> Result<ReportPtr> {
    int64_t id = 0;
    {
      auto q = c.Prepare(queries::kNewestWithReportID);
      if (!q) return Errorf("looking up report %q: %w", report_id, q.error());
      if (Status b = q->BindAll(report_id); !b) return Errorf("looking up report %q: %w", report_id, b.error());
      auto row = (*q)->Step();
      if (!row) return Errorf("looking up report %q: %w", report_id, row.error());
      // An unknown ID is a successful result holding a null pointer, so callers must check the
      // pointer as well as the error.
      if (!*row) return ReportPtr();
      id = (*q)->Int(0);
    }
    BRINMOR_TRY_ASSIGN(Report report, ReadReport(c, id));
    return std::make_shared<const Report>(std::move(report));
  };
  co_return co_await db_->Read<ReportPtr>(std::move(ctx), std::move(get));
}

// Collects the ids before reading any report, so the id query is finished when the queries of
// ReadReport start. One report that cannot be read fails the whole list. The cost grows with the
// content: two queries for each report and one more for each of its policies.
asio::awaitable<Result<std::vector<ReportPtr>>> SQLite::List(Context ctx) {
  std::function<Result<std::vector<ReportPtr>>(sqlite::Connection&)> list =
      [](sqlite::Connection& c) -> Result<std::vector<ReportPtr>> {
    auto q = c.Prepare(queries::kAllReportIDs);
    if (!q) return Errorf("listing reports: %w", q.error());
    auto ids = reportdb::IDs(std::move(*q));
    if (!ids) return Errorf("listing reports: %w", ids.error());
    std::vector<ReportPtr> out;
    out.reserve(ids->size());
    for (int64_t id : *ids) {
      BRINMOR_TRY_ASSIGN(Report report, ReadReport(c, id));
      out.push_back(std::make_shared<const Report>(std::move(report)));
    }
    return out;
  };
  co_return co_await db_->Read<std::vector<ReportPtr>>(std::move(ctx), std::move(list));
}

// Returns one bucket for each day that has a matching policy, in the ascending order the SQL sets.
// No match gives an empty list.
asio::awaitable<Result<std::vector<TimelineBucket>>> SQLite::Timeline(Context ctx, Filter filter) {
  std::function<Result<std::vector<TimelineBucket>>(sqlite::Connection&)> run =
      [filter](sqlite::Connection& c) -> Result<std::vector<TimelineBucket>> {
    auto q = c.Prepare(queries::kTimeline);
    if (!q) return Errorf("querying timeline: %w", q.error());
    if (Status b = BindFilter(*q, filter.Domain, filter.From, filter.To); !b)
      return Errorf("querying timeline: %w", b.error());
    std::vector<TimelineBucket> out;
    for (;;) {
      auto row = (*q)->Step();
      // A failure before the first row is reported as a failed query, and a later one as a failed
      // read. In either case the buckets gathered so far are dropped.
      if (!row && out.empty()) return Errorf("querying timeline: %w", row.error());
      if (!row) return Errorf("failed to read timeline rows: %w", row.error());
      if (!*row) return out;
      // SQLite's date() gives NULL for a time it cannot represent, which would otherwise turn into
      // a bucket with an empty date. The two sums need no such check, since the SQL replaces NULL
      // with 0.
      if ((*q)->IsNull(0)) return Errorf("scanning timeline bucket: %w", Error("a period start out of range"));
      out.push_back({(*q)->Text(0), (*q)->Int(1), (*q)->Int(2)});
    }
  };
  co_return co_await db_->Read<std::vector<TimelineBucket>>(std::move(ctx), std::move(run));
}

asio::awaitable<Result<std::vector<FailureReasonCount>>> SQLite::FailureReasonBreakdown(Context ctx, Filter filter,
                                                                                       int64_t limit) {
  std::function<Result<std::vector<FailureReasonCount>>(sqlite::Connection&)> run =
      [filter, limit](sqlite::Connection& c) -> Result<std::vector<FailureReasonCount>> {
    auto q = c.Prepare(queries::kFailureReasons);
    if (!q) return Errorf("querying failure reason breakdown: %w", q.error());
    Status b = BindFilter(*q, filter.Domain, filter.From, filter.To);
    // The limit is bound only if the filter was, so the first bind error is the one reported.
    // Position 4 is the ?4 of the query.
    if (b) b = (*q)->Bind(4, LimitOrDefault(limit));
    if (!b) return Errorf("querying failure reason breakdown: %w", b.error());
    // The lambda fills one entry from the current row: column 0 is the group key and column 1 its
    // sum. The three texts name the stage at which an error arose.
    return reportdb::GroupedRows<FailureReasonCount>(std::move(*q), "querying failure reason breakdown",
                                       "scanning failure reason count", "failed to read failure reason breakdown rows",
                                       [](FailureReasonCount& d, sqlite::Statement& s) {
                                         d.ReasonCode = s.Text(0);
                                         d.Count = s.Int(1);
                                       });
  };
  co_return co_await db_->Read<std::vector<FailureReasonCount>>(std::move(ctx), std::move(run));
}

// Works like FailureReasonBreakdown but groups by receiving host. Failures without a host name are
// not filtered out, so they can take up one of the places within the limit.
asio::awaitable<Result<std::vector<MXHostCount>>> SQLite::TopMXHosts(Context ctx, Filter filter, int64_t limit) {
  std::function<Result<std::vector<MXHostCount>>(sqlite::Connection&)> run =
      [filter, limit](sqlite::Connection& c) -> Result<std::vector<MXHostCount>> {
    auto q = c.Prepare(queries::kTopMXHosts);
    if (!q) return Errorf("querying top MX hosts: %w", q.error());
    Status b = BindFilter(*q, filter.Domain, filter.From, filter.To);
    if (b) b = (*q)->Bind(4, LimitOrDefault(limit));
    if (!b) return Errorf("querying top MX hosts: %w", b.error());
    return reportdb::GroupedRows<MXHostCount>(std::move(*q), "querying top MX hosts", "scanning MX host count",
                                "failed to read top MX hosts rows", [](MXHostCount& d, sqlite::Statement& s) {
                                  d.MXHostname = s.Text(0);
                                  d.FailCount = s.Int(1);
                                });
  };
  co_return co_await db_->Read<std::vector<MXHostCount>>(std::move(ctx), std::move(run));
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
      // A NULL is rejected, since an empty string in the result would look like a stored empty
      // domain.
      if ((*q)->IsNull(0)) return Errorf("scanning domain: %w", Error("a NULL domain"));
      out.push_back((*q)->Text(0));
    }
  };
  co_return co_await db_->Read<std::vector<std::string>>(std::move(ctx), std::move(run));
}

// Returns one page of whole reports together with the number of matches across all pages. With 120
// matches, a limit of 50 and an offset of 100, the page holds 20 reports and the total is 120. An
// offset past the end gives an empty page with the total unchanged.
asio::awaitable<Result<std::pair<std::vector<ReportSummary>, int64_t>>> SQLite::ListFiltered(Context ctx,
                                                                                            ListFilter filter) {
  using Page = std::pair<std::vector<ReportSummary>, int64_t>;
  std::function<Result<Page>(sqlite::Connection&)> run = [filter](sqlite::Connection& c) -> Result<Page> {
    int64_t total = 0;
    {
      auto q = c.Prepare(queries::kCountFiltered);
      if (!q) return Errorf("counting filtered reports: %w", q.error());
      // The count binds the same three filter values as the page query but takes no limit or
      // offset, which is why its result covers every page.
      if (Status b = BindFilter(*q, filter.Domain, filter.From, filter.To); !b)
        return Errorf("counting filtered reports: %w", b.error());
      auto row = (*q)->Step();
      if (!row) return Errorf("counting filtered reports: %w", row.error());
      if (*row) total = (*q)->Int(0);
    }
    auto q = c.Prepare(queries::kPageFiltered);
    if (!q) return Errorf("listing filtered reports: %w", q.error());
    Status b = BindFilter(*q, filter.Domain, filter.From, filter.To);
    if (b) b = (*q)->Bind(4, LimitOrDefault(filter.Limit));
    // A negative offset is raised to 0, so a caller that pages back too far gets the first page.
    if (b) b = (*q)->Bind(5, std::max<int64_t>(filter.Offset, 0));
    if (!b) return Errorf("listing filtered reports: %w", b.error());
    auto ids = reportdb::IDs(std::move(*q));
    if (!ids) return Errorf("listing filtered reports: %w", ids.error());
    Page page{{}, total};
    // The ids arrive in page order, newest period first, and the reports are appended in that
    // order. Each entry carries the row id next to the report, which tells apart reports of
    // different organisations that share a report ID.
    for (int64_t id : *ids) {
      BRINMOR_TRY_ASSIGN(Report report, ReadReport(c, id));
      page.first.push_back(ReportSummary{.ID = id, .Report = std::move(report)});
    }
    return page;
  };
  co_return co_await db_->Read<Page>(std::move(ctx), std::move(run));
}

}  // namespace brinmor::mail::tlsrpt
