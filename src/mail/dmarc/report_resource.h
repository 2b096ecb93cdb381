#pragma once

#include <cstdint>
#include <memory>

#include "common/httpserver/resource.h"
#include "mail/dmarc/sqlite_store.h"
#include "mail/dmarc/store.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"

namespace brinmor::mail::dmarc {

// The answer of GET /reports/summary.
struct Summary {
  int64_t ReportCount = 0;  // reports that match the filter
  int64_t TotalMessages = 0;  // pass_count + fail_count
  int64_t PassCount = 0;  // messages of passing records
  int64_t FailCount = 0;  // messages of failing records
  double PassRate = 0;  // pass_count / total_messages; 0 without messages
  static const platform::record::Record<Summary>& Fields();
};

// Shows a route's stored reports as JSON, relative to where it is mounted:
//   GET /reports             every report ([] when there are none)
//   GET /reports/{reportID}  one report by its report ID, 404 when there is none
// and, over an SQLite store only, the analytics behind the dashboard, filtered by the query
// parameters domain, disposition, from and to:
//   GET /reports/list (offset, limit), /reports/summary, /reports/timeseries,
//   /reports/dispositions, /reports/top-sources (limit), /reports/failing-domains (limit),
//   /reports/domains (no filter)
class ReportResource final : public common::httpserver::Resource {
 public:
  explicit ReportResource(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  platform::http::HandlerPtr Handler() override;
  // Offered among the mail router's dashboard routes.
  bool Dashboard() const { return true; }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace brinmor::mail::dmarc
