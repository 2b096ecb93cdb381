#include "mail/dmarc/store.h"

#include <mutex>

namespace brinmor::mail::dmarc {

Memory::Memory(int64_t max_reports, platform::log::Logger logger)
    : max_reports_(max_reports), logger_(std::move(logger)) {}

asio::awaitable<Result<FeedbackPtr>> Memory::Get(Context, std::string report_id) {
  std::shared_lock lock(mu_);
  auto it = by_report_id_.find(report_id);
  if (it == by_report_id_.end() || it->second.empty()) co_return FeedbackPtr();
  co_return by_arrival_.at(*it->second.rbegin()).Report;
}

asio::awaitable<Result<std::vector<FeedbackPtr>>> Memory::List(Context) {
  std::vector<FeedbackPtr> out;
  std::shared_lock lock(mu_);
  out.reserve(by_arrival_.size());
  for (const auto& [arrival, entry] : by_arrival_) out.push_back(entry.Report);
  co_return out;
}

asio::awaitable<Status> Memory::Save(Context, FeedbackPtr report) {
  Key key{report->ReportMetadata.OrgName, report->ReportMetadata.ReportID};
  std::optional<Key> dropped;
  bool tell = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = arrival_of_.find(key); it != arrival_of_.end()) {
      by_arrival_.at(it->second).Report = std::move(report);
      co_return Ok();
    }
    const uint64_t arrival = next_++;
    by_report_id_[key.second].insert(arrival);
    arrival_of_.emplace(key, arrival);
    by_arrival_.emplace(arrival, Entry{std::move(key), std::move(report)});
    if (max_reports_ > 0 && static_cast<int64_t>(by_arrival_.size()) > max_reports_) {
      auto oldest = by_arrival_.begin();
      auto ids = by_report_id_.find(oldest->second.Id.second);
      ids->second.erase(oldest->first);
      if (ids->second.empty()) by_report_id_.erase(ids);
      arrival_of_.erase(oldest->second.Id);
      dropped = std::move(oldest->second.Id);
      by_arrival_.erase(oldest);
      tell = !told_full_;
      told_full_ = true;
    }
  }
  if (tell) {
    logger_.Warn()
        .Int("max_reports", max_reports_)
        .Str("dmarc_org_name", dropped->first)
        .Str("dmarc_report_id", dropped->second)
        .Msg("dmarc report store is full: dropping the oldest reports from now on");
  }
  co_return Ok();
}

}  // namespace brinmor::mail::dmarc
