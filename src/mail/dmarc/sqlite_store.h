#pragma once

// The DMARC store kept in a report database (tables dmarc_reports and dmarc_records, namespace
// "dmarc"), with the analytics queries behind the dashboard. Safe for concurrent use: saves run
// one at a time on the database's writer, reads beside them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/dmarc/store.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/sqlite/database.h"

namespace brinmor::mail::dmarc {

using TimePoint = std::chrono::system_clock::time_point;

// Which reports and records the analytics look at; empty or absent fields do not filter.
struct Filter {
  std::string Domain = {};  // the published policy domain
  std::string Disposition = {};  // record queries: records with it; report lists: reports with such a record
  std::optional<TimePoint> From = std::nullopt;  // reports whose period begins at or after it
  std::optional<TimePoint> To = std::nullopt;  // reports whose period begins at or before it
};

struct ListFilter {
  dmarc::Filter Filter = {};  // which reports
  int64_t Offset = 0;  // reports skipped
  int64_t Limit = 0;  // page size; below 1: 50
};

struct TimelineBucket {
  std::string Date = {};  // YYYY-MM-DD (UTC) of the reports' period begin
  int64_t PassCount = 0;  // messages of passing records
  int64_t FailCount = 0;  // messages of failing records
  static const platform::record::Record<TimelineBucket>& Fields();
};

struct DispositionCount {
  std::string Disposition = {};  // as the records give it
  int64_t Count = 0;  // messages
  static const platform::record::Record<DispositionCount>& Fields();
};

struct SourceIPCount {
  std::string SourceIP = {};  // the sending address
  int64_t Count = 0;  // messages
  static const platform::record::Record<SourceIPCount>& Fields();
};

struct DomainFailureCount {
  std::string HeaderFromDomain = {};  // the From header's domain
  int64_t FailCount = 0;  // messages of failing records
  static const platform::record::Record<DomainFailureCount>& Fields();
};

struct ReportSummary {
  int64_t ID = 0;  // the report's row identifier
  dmarc::Feedback Feedback = {};  // the whole report
  static const platform::record::Record<ReportSummary>& Fields();
};

class SQLite final : public Store {
 public:
  // Opens the database at path and brings its "dmarc" tables up to date.
  static asio::awaitable<Result<std::shared_ptr<SQLite>>> NewSQLite(Context ctx, std::string path);
  explicit SQLite(std::shared_ptr<platform::sqlite::Database> db) : db_(std::move(db)) {}

  asio::awaitable<Result<FeedbackPtr>> Get(Context ctx, std::string report_id) override;
  // In order of first arrival.
  asio::awaitable<Result<std::vector<FeedbackPtr>>> List(Context ctx) override;
  // Inserts the report or, for one of the same organisation and report ID, updates it in place and
  // replaces its records; all in one transaction.
  asio::awaitable<Status> Save(Context ctx, FeedbackPtr report) override;

  // Messages by disposition, in byte order of the disposition.
  asio::awaitable<Result<std::vector<DispositionCount>>> DispositionBreakdown(Context ctx, Filter filter);
  // Every policy domain, ascending; the filter does not apply.
  asio::awaitable<Result<std::vector<std::string>>> Domains(Context ctx);
  // A page of matching reports, newest period first, and how many match in all.
  asio::awaitable<Result<std::pair<std::vector<ReportSummary>, int64_t>>> ListFiltered(Context ctx, ListFilter filter);
  // Passing and failing messages per UTC day of the period begin, ascending.
  asio::awaitable<Result<std::vector<TimelineBucket>>> Timeline(Context ctx, Filter filter);
  // Failing messages by From domain, most first; limit below 1: 50.
  asio::awaitable<Result<std::vector<DomainFailureCount>>> TopFailingDomains(Context ctx, Filter filter, int64_t limit);
  // Messages by source IP, most first, then by address text; limit below 1: 50.
  asio::awaitable<Result<std::vector<SourceIPCount>>> TopSourceIPs(Context ctx, Filter filter, int64_t limit);

 private:
  std::shared_ptr<platform::sqlite::Database> db_;
};

}  // namespace brinmor::mail::dmarc
