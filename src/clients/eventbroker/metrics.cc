/*
 * Counts what a broker client does and remembers when a count last changed. Each change updates
 * its own atomic counter and then stamps the time through Touch, so a snapshot taken in between
 * can show the new count with the old time.
 */
#include "clients/eventbroker/metrics.h"

#include <utility>

namespace brinmor::clients::eventbroker {

namespace {
// Drops the fraction of a second: 12.9 s after the epoch is stored as 12.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

SafeMetrics::SafeMetrics() : SafeMetrics([] { return std::chrono::system_clock::now(); }) {}

SafeMetrics::SafeMetrics(WallClock now) : now_(std::move(now)) { Touch(); }

void SafeMetrics::Touch() { lastActivity_.Store(UnixSeconds(now_())); }

void SafeMetrics::IncrementBuffered() {
  buffered_.Increment();
  Touch();
}
void SafeMetrics::DecrementBuffered() {
  buffered_.Decrement();
  Touch();
}
void SafeMetrics::IncrementDropped(int64_t count) {
  if (count <= 0) return;
  dropped_.Add(count);
  Touch();
}
void SafeMetrics::IncrementPublished() {
  published_.Increment();
  Touch();
}
void SafeMetrics::IncrementPublishErrors() {
  publishErrors_.Increment();
  Touch();
}
void SafeMetrics::IncrementReceived() {
  received_.Increment();
  Touch();
}
void SafeMetrics::SubtractBuffered(int64_t n) {
  // Returning before Touch keeps an empty change from looking like activity, and a negative n from
  // raising the count.
  if (n <= 0) return;
  buffered_.Add(-n);
  Touch();
}
void SafeMetrics::AddBuffered(int64_t n) {
  if (n <= 0) return;
  buffered_.Add(n);
  Touch();
}
void SafeMetrics::AddPublished(int64_t n) {
  if (n <= 0) return;
  published_.Add(n);
  Touch();
}

EventMetrics SafeMetrics::GetMetrics() const {
  EventMetrics m;
  m.Published = published_.Load();
  m.PublishErrors = publishErrors_.Load();
  m.Received = received_.Load();
  m.LastActivity = std::chrono::system_clock::time_point(std::chrono::seconds(lastActivity_.Load()));
  m.Buffered = buffered_.Load();
  m.Dropped = dropped_.Load();
  return m;
}

// The buffered count is left alone because those events are still waiting; zeroing it would take
// it below zero once they leave.
void SafeMetrics::Reset() {
  published_.Store(0);
  publishErrors_.Store(0);
  received_.Store(0);
  dropped_.Store(0);
  Touch();
}

}  // namespace brinmor::clients::eventbroker
