#pragma once

// Where a DMARC route keeps its reports: the handler saves into a store, the report API reads it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "mail/dmarc/feedback.h"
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

// The reports a memory store keeps unless told otherwise.
inline constexpr int64_t kDefaultMaxMemoryReports = 10'000;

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

  struct Entry {
    Key Id;  // whose report
    FeedbackPtr Report;  // the version saved last
  };

  const int64_t max_reports_;
  const platform::log::Logger logger_;
  std::shared_mutex mu_;
  uint64_t next_ = 0;  // the arrival number of the next new report
  std::map<uint64_t, Entry> by_arrival_;  // oldest first
  std::map<Key, uint64_t> arrival_of_;
  std::map<std::string, std::set<uint64_t>> by_report_id_;  // arrival numbers per report ID
  bool told_full_ = false;
};

}  // namespace brinmor::mail::dmarc
