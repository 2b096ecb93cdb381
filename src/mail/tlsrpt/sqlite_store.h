#pragma once

// The TLS report store kept in a report database (tables tlsrpt_reports, tlsrpt_policies and
// tlsrpt_failures, namespace "tls-rpt", so it may share a file with the DMARC store), with the
// analytics queries behind the dashboard. Safe for concurrent use: saves run one at a time on the
// database's writer, reads beside them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/tlsrpt/report.h"
#include "mail/tlsrpt/store.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/sqlite/database.h"

namespace brinmor::mail::tlsrpt {

using TimePoint = std::chrono::system_clock::time_point;

// Which policies (and reports) the analytics look at; empty or absent fields do not filter. Both
// bounds apply to the start of a report's period.
struct Filter {
  std::string Domain = {};  // the policy domain, exactly
  std::optional<TimePoint> From = std::nullopt;  // reports whose period starts at or after it
  std::optional<TimePoint> To = std::nullopt;  // reports whose period starts at or before it
};

struct ListFilter {
  std::string Domain = {};  // reports with at least one policy of this domain
  std::optional<TimePoint> From = std::nullopt;  // as in Filter
  std::optional<TimePoint> To = std::nullopt;  // as in Filter
  int64_t Offset = 0;  // reports skipped; negative skips none
  int64_t Limit = 0;  // page size; below 1: 50
};

struct TimelineBucket {
  std::string Date = {};  // YYYY-MM-DD (UTC) of the reports' period start
  int64_t SuccessCount = 0;  // successful sessions of the day's policies
  int64_t FailureCount = 0;  // failed sessions of the day's policies
  static const platform::record::Record<TimelineBucket>& Fields();
};

struct FailureReasonCount {
  std::string ReasonCode = {};  // as the sender wrote it; empty when it gave none
  int64_t Count = 0;  // failed sessions
  static const platform::record::Record<FailureReasonCount>& Fields();
};

struct MXHostCount {
  std::string MXHostname = {};  // the receiving MX host; empty when the sender gave none
  int64_t FailCount = 0;  // failed sessions
  static const platform::record::Record<MXHostCount>& Fields();
};

struct ReportSummary {
  int64_t ID = 0;  // the report's row identifier
  tlsrpt::Report Report = {};  // the whole report
  static const platform::record::Record<ReportSummary>& Fields();
};

class SQLite final : public Store {
 public:
  // Opens the database at path and brings its "tls-rpt" tables up to date.
  static asio::awaitable<Result<std::shared_ptr<SQLite>>> NewSQLite(Context ctx, std::string path);
  explicit SQLite(std::shared_ptr<platform::sqlite::Database> db) : db_(std::move(db)) {}

  // The newest row with this report ID (organisations may share one); null when there is none.
  asio::awaitable<Result<ReportPtr>> Get(Context ctx, std::string report_id) override;
  // In order of first arrival.
  asio::awaitable<Result<std::vector<ReportPtr>>> List(Context ctx) override;
  // Inserts the report or, for one of the same organisation and report ID, updates it in place and
  // replaces its policies and failure details; all in one transaction. Both dates must be RFC 3339.
  asio::awaitable<Status> Save(Context ctx, ReportPtr report) override;

  // Every policy domain, ascending; no filter.
  asio::awaitable<Result<std::vector<std::string>>> Domains(Context ctx);
  // Failed sessions by reason code, most first, then by code; limit below 1: 50.
  asio::awaitable<Result<std::vector<FailureReasonCount>>> FailureReasonBreakdown(Context ctx, Filter filter,
                                                                                 int64_t limit);
  // A page of matching reports, newest period first, and how many match in all.
  asio::awaitable<Result<std::pair<std::vector<ReportSummary>, int64_t>>> ListFiltered(Context ctx,
                                                                                      ListFilter filter);
  // Successful and failed sessions per UTC day of the period start, ascending.
  asio::awaitable<Result<std::vector<TimelineBucket>>> Timeline(Context ctx, Filter filter);
  // Failed sessions by receiving MX host, most first, then by name; limit below 1: 50.
  asio::awaitable<Result<std::vector<MXHostCount>>> TopMXHosts(Context ctx, Filter filter, int64_t limit);

 private:
  std::shared_ptr<platform::sqlite::Database> db_;
};

}  // namespace brinmor::mail::tlsrpt
