#pragma once

#include <cstdint>
#include <memory>

#include "common/httpserver/resource.h"
#include "mail/tlsrpt/store.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"

namespace brinmor::mail::tlsrpt {

namespace resource {

// The answer of GET /reports/summary.
struct Summary {
  int64_t ReportCount = 0;  // reports that match the filter
  int64_t TotalSessions = 0;  // success_count + failure_count
  int64_t SuccessCount = 0;  // successful sessions of the matching policies
  int64_t FailureCount = 0;  // failed sessions of the matching policies
  double SuccessRate = 0;  // success_count / total_sessions; 0 without sessions
  static const platform::record::Record<Summary>& Fields();
};

}  // namespace resource

// Shows a route's stored reports as JSON, relative to where it is mounted:
//   GET /reports             every report ([] when there are none)
//   GET /reports/{reportID}  one report by its report ID, 404 when there is none
// and, over an SQLite store only, the analytics behind the dashboard, filtered by the query
// parameters domain, from and to:
//   GET /reports/list (offset, limit), /reports/summary, /reports/timeseries,
//   /reports/failure-reasons (limit), /reports/top-mx (limit), /reports/domains (no filter)
// Without them, /reports/summary is the report whose ID is "summary".
class ReportResource final : public common::httpserver::Resource {
 public:
  explicit ReportResource(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  platform::http::HandlerPtr Handler() override;
  // Offered among the mail router's dashboard routes.
  bool Dashboard() const { return true; }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace brinmor::mail::tlsrpt
