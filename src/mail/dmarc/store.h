#pragma once

// Where a DMARC route keeps its reports: the handler saves into a store, the report API reads it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "mail/dmarc/feedback.h"
#include "mail/reports/arrival_order.h"
#include "mail/reports/report_handler.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::mail::dmarc {

namespace asio = boost::asio;

using FeedbackPtr = std::shared_ptr<const Feedback>;

// Reports by organisation and report ID. Safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // The newest report with this report ID, whatever its organisation; null when there is none.
  virtual asio::awaitable<Result<FeedbackPtr>> Get(Context ctx, std::string report_id) = 0;
  // Every report.
  virtual asio::awaitable<Result<std::vector<FeedbackPtr>>> List(Context ctx) = 0;
  // Files the report, replacing one of the same organisation and report ID.
  virtual asio::awaitable<Status> Save(Context ctx, FeedbackPtr report) = 0;
};

using reports::kDefaultMaxMemoryReports;

// Reports kept in memory for the life of the store, in order of first arrival (a replaced report
// keeps its place). Past max_reports (0 or less: no bound) the oldest goes first; the first time
// that happens the store logs it, once.
class Memory final : public Store {
 public:
  Memory(int64_t max_reports, platform::log::Logger logger);

  asio::awaitable<Result<FeedbackPtr>> Get(Context ctx, std::string report_id) override;
  asio::awaitable<Result<std::vector<FeedbackPtr>>> List(Context ctx) override;
  asio::awaitable<Status> Save(Context ctx, FeedbackPtr report) override;

 private:
  using Key = std::pair<std::string, std::string>;  // organisation, report ID

  const int64_t max_reports_;
  const platform::log::Logger logger_;
  std::shared_mutex mu_;
  reports::ArrivalOrder<Key, FeedbackPtr> reports_;
};

}  // namespace brinmor::mail::dmarc
