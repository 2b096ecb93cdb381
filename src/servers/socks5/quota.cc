/*
 * Counts connections per principal in memory and suspends a principal that goes over its limit.
 * `Admit` does the work under one mutex: it sweeps old records, finds or renews the principal's
 * record, then counts or refuses. `Expired` is shared by the sweep and the renewal, so both agree
 * on when a record is finished.
 */
#include "servers/socks5/quota.h"

#include <ctime>

#include "platform/base/format.h"

namespace brinmor::servers::socks5::internal {

namespace {
constexpr std::chrono::hours kWindow{24};
}  // namespace

std::string FormatTime(WallTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // Works on the absolute offset so the sign is written once: -19800 seconds gives 330 minutes and
  // "-05:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", int(minutes / 60), int(minutes % 60));
}

bool PrincipalUsage::Expired(WallTime now) const {
  // Once suspended, only the suspension's end counts: it may come before the window's end or after
  // it.
  if (SuspendedUntil != WallTime{}) return now >= SuspendedUntil;
  return now >= WindowStart + kWindow;
}

Quota::Quota(QuotaConfig config, WallClock now) : config_(config), now_(std::move(now)) {}

Quota::Admission Quota::Admit(const std::string& principal) {
  if (!config_.Enabled()) return {};
  if (principal.empty()) return {false, Error(ErrNoPrincipal)};
  std::lock_guard lock(mu_);
  const WallTime now = now_();
  // Must run before try_emplace: a new record still has a zero WindowStart and would be swept as
  // expired, leaving `it` dangling.
  Sweep(now);
  auto [it, fresh] = usage_.try_emplace(principal);
  PrincipalUsage& u = it->second;
  if (fresh || u.Expired(now)) u = PrincipalUsage{.WindowStart = now, .Count = 0, .SuspendedUntil = {}};
  if (u.SuspendedUntil != WallTime{} && now < u.SuspendedUntil)
    return {false, Errorf("%w: suspended until %s", Error(ErrQuotaExceeded), FormatTime(u.SuspendedUntil))};
  ++u.Count;
  // With a limit of 2, the third connection makes Count 3 and falls through to the suspension.
  if (u.Count <= config_.ConnectionsPerDay) return {};
  u.SuspendedUntil = u.WindowStart + kWindow;
  if (config_.SuspendFor > Duration())
    u.SuspendedUntil = now + std::chrono::duration_cast<WallTime::duration>(config_.SuspendFor.Chrono());
  return {true, Errorf("%w: %d connections in 24h, suspended until %s", Error(ErrQuotaExceeded),
                       config_.ConnectionsPerDay, FormatTime(u.SuspendedUntil))};
}

size_t Quota::size() const {
  std::lock_guard lock(mu_);
  return usage_.size();
}

void Quota::Sweep(WallTime now) {
  // The first call sweeps at once, as lastSweep_ is still zero; later sweeps are at least 24 hours
  // apart.
  if (lastSweep_ != WallTime{} && now < lastSweep_ + kWindow) return;
  lastSweep_ = now;
  std::erase_if(usage_, [now](const auto& entry) { return entry.second.Expired(now); });
}

}  // namespace brinmor::servers::socks5::internal
