/*
 * Keeps DMARC reports in an ArrivalOrder that Get and List read under a shared lock and Save
 * changes under an exclusive one, so readers run side by side and a write stands alone.
 */
#include "mail/dmarc/store.h"

#include <mutex>

namespace brinmor::mail::dmarc {

Memory::Memory(int64_t max_reports, platform::log::Logger logger)
    : max_reports_(max_reports), logger_(std::move(logger)), reports_(max_reports) {}

asio::awaitable<Result<FeedbackPtr>> Memory::Get(Context, std::string report_id) {
  std::shared_lock lock(mu_);
  const FeedbackPtr* newest = reports_.Newest([&](const Key& key) { return key.second == report_id; });
  co_return newest ? *newest : FeedbackPtr();
}

asio::awaitable<Result<std::vector<FeedbackPtr>>> Memory::List(Context) {
  std::shared_lock lock(mu_);
  co_return reports_.Values();
}

asio::awaitable<Status> Memory::Save(Context, FeedbackPtr report) {
  // The key is taken from the report first, because the pointer itself is moved into Put.
  Key key{report->ReportMetadata.OrgName, report->ReportMetadata.ReportID};
  std::optional<reports::ArrivalOrder<Key, FeedbackPtr>::Dropped> dropped;
  {
    std::unique_lock lock(mu_);
    dropped = reports_.Put(std::move(key), std::move(report));
  }
  // Logged after the lock is gone, so a slow log writer holds up no reader or other save.
  if (dropped && dropped->First) {
    logger_.Warn()
        .Int("max_reports", max_reports_)
        .Str("dmarc_org_name", dropped->Id.first)
        .Str("dmarc_report_id", dropped->Id.second)
        .Msg("dmarc report store is full: dropping the oldest reports from now on");
  }
  co_return Ok();
}

}  // namespace brinmor::mail::dmarc
