#pragma once

// Where a TLS report route keeps its reports: the handler saves into a store, the report API reads
// it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mail/reports/arrival_order.h"
#include "mail/reports/report_handler.h"
#include "mail/tlsrpt/report.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::mail::tlsrpt {

namespace asio = boost::asio;

using ReportPtr = std::shared_ptr<const Report>;

// Reports by report ID. Safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // The report with this report ID (the newest when several organisations used it); null when
  // there is none.
  virtual asio::awaitable<Result<ReportPtr>> Get(Context ctx, std::string report_id) = 0;
  // Every report.
  virtual asio::awaitable<Result<std::vector<ReportPtr>>> List(Context ctx) = 0;
  // Files the report.
  virtual asio::awaitable<Status> Save(Context ctx, ReportPtr report) = 0;
};

using reports::kDefaultMaxMemoryReports;

// Reports kept in memory for the life of the store under their report ID alone: a report saved
// under an ID already held replaces the one there, whatever either's organisation, and keeps its
// place. Listed in order of first arrival. Past max_reports (0 or less: no bound) the oldest goes
// first; the first time that happens the store logs it, once.
class Memory final : public Store {
 public:
  Memory(int64_t max_reports, platform::log::Logger logger);

  asio::awaitable<Result<ReportPtr>> Get(Context ctx, std::string report_id) override;
  asio::awaitable<Result<std::vector<ReportPtr>>> List(Context ctx) override;
  asio::awaitable<Status> Save(Context ctx, ReportPtr report) override;

 private:
  const int64_t max_reports_;
  const platform::log::Logger logger_;
  std::shared_mutex mu_;
  reports::ArrivalOrder<std::string, ReportPtr> reports_;  // by report ID
};

}  // namespace brinmor::mail::tlsrpt
