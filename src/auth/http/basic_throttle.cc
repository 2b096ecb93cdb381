/*
 * Keeps a bounded table of failure counts and lockouts per key, guarded by one mutex. Admit checks
 * and counts in a single critical section, and RecordSuccess removes the key's entry. Expired
 * entries are reset when their key fails again or swept out when a new key meets a full table; no
 * timer runs. Methods ending in Locked, and MakeRoom, expect the caller to hold the mutex.
 */
#include "auth/http/basic_throttle.h"

#include <memory>

namespace brinmor::auth::http::basic {

Error NewThrottledError(Duration retry_after) {
  return Error::FromDetail(std::make_shared<const ThrottledError>(retry_after), {Error(ErrTooManyFailedLogins)});
}

Throttle::Throttle(const ThrottleConfig& config, ClockFunc clock)
    : max_failures_(config.MaxFailures > 0 ? config.MaxFailures : 10),
      window_(config.Window > Duration() ? config.Window : 5 * Minute),
      lockout_(config.Lockout > Duration() ? config.Lockout : 5 * Minute),
      clock_(clock ? std::move(clock) : ClockFunc(&Clock::now)) {}

Status Throttle::CheckLocked(const std::string& key, TimePoint now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || !(now < it->second.LockedUntil)) return {};
  return NewThrottledError(Duration(it->second.LockedUntil - now));
}

Status Throttle::Check(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  return CheckLocked(key, now);
}

Status Throttle::Admit(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  BRINMOR_TRY(CheckLocked(key, now));
  CountFailureLocked(key, now);
  return {};
}

bool Throttle::Expired(const Entry& e, TimePoint now) const {
  // Strictly greater: a failure exactly at the window's end still counts. A locked entry does not
  // expire, however old its window.
  return Duration(now - e.WindowStart) > window_ && !(now < e.LockedUntil);
}

void Throttle::MakeRoom(TimePoint now) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Expired(it->second, now)) {
      it = entries_.erase(it);
      continue;
    }
    if (oldest == entries_.end() || it->second.WindowStart < oldest->second.WindowStart) oldest = it;
    ++it;
  }
  // Needed only if the sweep freed nothing. The oldest entry may be a locked one, whose lockout
  // then ends early.
  if (entries_.size() >= kMaxThrottleEntries && oldest != entries_.end()) entries_.erase(oldest);
}

void Throttle::RecordFailure(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  CountFailureLocked(key, now);
}

void Throttle::CountFailureLocked(const std::string& key, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxThrottleEntries) MakeRoom(now);
    it = entries_.emplace(key, Entry{0, now, TimePoint()}).first;
  }
  Entry& e = it->second;
  if (Expired(e, now)) {
    e.Failures = 0;
    e.WindowStart = now;
  }
  // With a limit of 3, the third failure locks. Resetting the count gives the key a full allowance
  // after the lockout.
  if (++e.Failures >= max_failures_) {
    e.LockedUntil = now + lockout_.Chrono();
    e.Failures = 0;
    e.WindowStart = now;
  }
}

void Throttle::RecordSuccess(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

size_t Throttle::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace brinmor::auth::http::basic
