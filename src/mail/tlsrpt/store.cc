#include "mail/tlsrpt/store.h"

#include <mutex>

namespace brinmor::mail::tlsrpt {

Memory::Memory(int64_t max_reports, platform::log::Logger logger)
    : max_reports_(max_reports), logger_(std::move(logger)) {}

asio::awaitable<Result<ReportPtr>> Memory::Get(Context, std::string report_id) {
  std::shared_lock lock(mu_);
  auto it = arrival_of_.find(report_id);
  if (it == arrival_of_.end()) co_return ReportPtr();
  co_return by_arrival_.at(it->second);
}

asio::awaitable<Result<std::vector<ReportPtr>>> Memory::List(Context) {
  std::vector<ReportPtr> out;
  std::shared_lock lock(mu_);
  out.reserve(by_arrival_.size());
  for (const auto& [arrival, report] : by_arrival_) out.push_back(report);
  co_return out;
}

asio::awaitable<Status> Memory::Save(Context, ReportPtr report) {
  ReportPtr dropped;
  bool tell = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = arrival_of_.find(report->ReportID); it != arrival_of_.end()) {
      by_arrival_.at(it->second) = std::move(report);
      co_return Ok();
    }
    const uint64_t arrival = next_++;
    arrival_of_.emplace(report->ReportID, arrival);
    by_arrival_.emplace(arrival, std::move(report));
    if (max_reports_ > 0 && static_cast<int64_t>(by_arrival_.size()) > max_reports_) {
      auto oldest = by_arrival_.begin();
      dropped = std::move(oldest->second);
      arrival_of_.erase(dropped->ReportID);
      by_arrival_.erase(oldest);
      tell = !told_full_;
      told_full_ = true;
    }
  }
  if (tell) {
    logger_.Warn()
        .Int("max_reports", max_reports_)
        .Str("tlsrpt_org_name", dropped->OrganizationName)
        .Str("tlsrpt_report_id", dropped->ReportID)
        .Msg("tls-rpt report store is full: dropping the oldest reports from now on");
  }
  co_return Ok();
}

}  // namespace brinmor::mail::tlsrpt
