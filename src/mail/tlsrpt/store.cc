/*
 * Keeps reports in memory, under a shared lock for reads and an exclusive one for saves; neither
 * is held across a co_await, so the thread that took it releases it.
 */
#include "mail/tlsrpt/store.h"

#include <mutex>

namespace brinmor::mail::tlsrpt {

Memory::Memory(int64_t max_reports, platform::log::Logger logger)
    : max_reports_(max_reports), logger_(std::move(logger)), reports_(max_reports) {}

asio::awaitable<Result<ReportPtr>> Memory::Get(Context, std::string report_id) {
  std::shared_lock lock(mu_);
  const ReportPtr* found = reports_.Find(report_id);
  co_return found ? *found : ReportPtr();
}

asio::awaitable<Result<std::vector<ReportPtr>>> Memory::List(Context) {
  std::shared_lock lock(mu_);
  co_return reports_.Values();
}

asio::awaitable<Status> Memory::Save(Context, ReportPtr report) {
  std::optional<reports::ArrivalOrder<std::string, ReportPtr>::Dropped> dropped;
  {
    std::unique_lock lock(mu_);
    // Copied first, because the next line moves the report away.
    std::string id = report->ReportID;
    dropped = reports_.Put(std::move(id), std::move(report));
  }
  // Logged after the lock is released; First marks only the first drop, so later ones are silent.
  if (dropped && dropped->First) {
    logger_.Warn()
        .Int("max_reports", max_reports_)
        .Str("tlsrpt_org_name", dropped->Value->OrganizationName)
        .Str("tlsrpt_report_id", dropped->Value->ReportID)
        .Msg("tls-rpt report store is full: dropping the oldest reports from now on");
  }
  co_return Ok();
}

}  // namespace brinmor::mail::tlsrpt
