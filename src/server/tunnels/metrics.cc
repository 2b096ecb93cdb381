/*
 * Turns tunnel and authorisation events into Prometheus series. NewMetricsCollector builds and
 * registers the metrics and returns a recorder whose methods mostly update gauges, counters and
 * histograms straight away. Byte totals and ages take another path: LiveTunnelMetricsCollector
 * keeps the committed bytes of ended tunnels and, at each scrape, adds what the registered readers
 * report for running ones. For that sum to hold, a tunnel must drop out of its reader's answer
 * before its bytes are committed. The committed totals and the reader list share one lock, which
 * is released before the readers run.
 */
#include "server/tunnels/metrics.h"

#include <mutex>

#include "server/authz/authoriser.h"

namespace brinmor::server::tunnels {

namespace {

// Values are matched to these names by position, so direction comes before service type wherever
// the two are passed, in LabelKey and in the values arrays of Collect.
const std::vector<std::string> kPair = {"direction", "service_type"};

}  // namespace

// The byte metrics are counters because they sum past and present tunnels; the age is a gauge
// because it falls when a tunnel ends. Describe and Collect both use these descriptors, which
// keeps announced and exported names the same.
LiveTunnelMetricsCollector::LiveTunnelMetricsCollector(ClockFunc now)
    : now_(std::move(now)),
      bytes_received_desc_{"brinmor_tunnel_bytes_received_total",
                           "Total bytes received from agents over tunnels, including currently active tunnels.",
                           platform::prometheus::MetricType::kCounter, kPair},
      bytes_sent_desc_{"brinmor_tunnel_bytes_sent_total",
                       "Total bytes sent to agents over tunnels, including currently active tunnels.",
                       platform::prometheus::MetricType::kCounter, kPair},
      current_age_desc_{"brinmor_tunnel_current_age_seconds",
                        "Total elapsed seconds of currently active tunnel connections, aggregated by direction and "
                        "service type.",
                        platform::prometheus::MetricType::kGauge, kPair} {}

// Readers are only appended, and each stays in use as long as the collector does, so whatever a
// reader captures must outlive the last scrape.
void LiveTunnelMetricsCollector::RegisterReader(LiveTunnelReader reader) {
  std::unique_lock lock(mu_);
  readers_.push_back(std::move(reader));
}

// Adds to the pair's totals, so it expects a tunnel's final counts, once. Committing 100 bytes for
// a tunnel that a reader still reports with 100 would export 200.
void LiveTunnelMetricsCollector::CommitBytes(uint64_t bytes_received, uint64_t bytes_sent,
                                             std::string_view direction, std::string_view service_type) {
  std::unique_lock lock(mu_);
  // A pair seen for the first time starts at zero. The sums are doubles, which hold whole byte
  // counts exactly up to 2^53.
  auto& c = committed_[LabelKey(direction, service_type)];
  c.BytesReceived += static_cast<double>(bytes_received);
  c.BytesSent += static_cast<double>(bytes_sent);
}

std::vector<platform::prometheus::Desc> LiveTunnelMetricsCollector::Describe() const {
  return {bytes_received_desc_, bytes_sent_desc_, current_age_desc_};
}

// Live figures are added to a local copy of the totals and committed_ stays untouched, so they are
// not carried over into the next scrape.
void LiveTunnelMetricsCollector::Collect(std::vector<platform::prometheus::MetricFamily>& out) const {
  std::vector<LiveTunnelReader> readers;
  std::map<LabelKey, CommittedData> totals;
  {
    // The readers run after this lock is released, so a slow one does not hold up CommitBytes. The
    // totals must be copied before the readers are asked: a tunnel already in the copy has left
    // its registry by then and cannot be reported a second time.
    std::shared_lock lock(mu_);
    readers = readers_;
    totals = committed_;
  }
  // Read once, so all ages in a scrape are measured against the same instant.
  WallTime now = now_();
  std::map<LabelKey, double> ages;
  for (const auto& read : readers) {
    for (const auto& t : read()) {
      LabelKey key(t.Direction, t.ServiceType);
      // Creates the pair at zero when nothing was committed for it, so a running tunnel has byte
      // series even before any bytes flow.
      auto& c = totals[key];
      c.BytesReceived += static_cast<double>(t.BytesRead);
      c.BytesSent += static_cast<double>(t.BytesWritten);
      // An unconnected tunnel counts its bytes but adds no age, which would otherwise be measured
      // from the epoch. Tunnels connected 10 s and 20 s ago give their pair 30.
      if (t.ConnectedAt != WallTime{})
        ages[key] += std::chrono::duration<double>(now - t.ConnectedAt).count();
    }
  }
  // A family starts without samples and is appended even if it stays so, as the age does when
  // nothing is connected.
  auto family = [](const platform::prometheus::Desc& d) {
    platform::prometheus::MetricFamily f;
    f.Name = d.Name;
    f.Help = d.Help;
    f.Type = d.Type;
    return f;
  };
  auto received = family(bytes_received_desc_), sent = family(bytes_sent_desc_), age = family(current_age_desc_);
  for (const auto& [key, c] : totals) {
    std::string_view values[] = {key.first, key.second};
    received.Metrics.push_back(platform::prometheus::ConstMetric(bytes_received_desc_, c.BytesReceived, values));
    sent.Metrics.push_back(platform::prometheus::ConstMetric(bytes_sent_desc_, c.BytesSent, values));
  }
  // Ages have their own map, so a pair with only ended or unconnected tunnels gets no age sample,
  // rather than a zero.
  for (const auto& [key, seconds] : ages) {
    std::string_view values[] = {key.first, key.second};
    age.Metrics.push_back(platform::prometheus::ConstMetric(current_age_desc_, seconds, values));
  }
  out.push_back(std::move(received));
  out.push_back(std::move(sent));
  out.push_back(std::move(age));
}

// The first match wins, and an error may match several: a join of ErrNoAuthorisation and
// ErrAuthoriserUnavailable gives "unavailable" because that test comes first. Reordering the lines
// changes the label such errors get.
std::string_view AuthorizationResult(const Error& err) {
  if (!err) return "granted";
  if (err.Is(authz::ErrAccountQuotaExceeded)) return "quota_exceeded";
  if (err.Is(authz::ErrAuthoriserUnavailable)) return "unavailable";
  if (err.Is(authz::ErrRequestNotAuthenticated)) return "unauthenticated";
  if (err.Is(authz::ErrNoAuthorisation)) return "denied";
  return "error";
}

// Each increment needs one decrement with the same two labels, since every label pair is a gauge
// of its own.
void MetricsCollector::IncrActiveTunnels(std::string_view d, std::string_view s) {
  tunnels_active_->WithLabelValues(d, s).Inc();
}
void MetricsCollector::DecrActiveTunnels(std::string_view d, std::string_view s) {
  tunnels_active_->WithLabelValues(d, s).Add(-1);
}
void MetricsCollector::IncrActiveConnections(std::string_view d, std::string_view s) {
  active_connections_->WithLabelValues(d, s).Inc();
}
void MetricsCollector::DecrActiveConnections(std::string_view d, std::string_view s) {
  active_connections_->WithLabelValues(d, s).Add(-1);
}
void MetricsCollector::RecordProxyConnectionDuration(Duration dur, std::string_view d, std::string_view s) {
  proxy_connection_duration_->WithLabelValues(d, s).Observe(dur.Seconds());
}
void MetricsCollector::RecordTunnelBytes(uint64_t bytes_read, uint64_t bytes_written, std::string_view d,
                                         std::string_view s) {
  live_metrics_->CommitBytes(bytes_read, bytes_written, d, s);
}
void MetricsCollector::RecordTunnelConnectionError(std::string_view d, std::string_view s) {
  tunnel_connection_errors_->WithLabelValues(d, s).Inc();
}
// Failures are timed too, so the histogram's count is created plus failed: one success and one
// error give a count of 2, with 1 in each counter.
void MetricsCollector::RecordTunnelCreation(Duration dur, const Error& err, std::string_view d,
                                            std::string_view s) {
  tunnel_creation_duration_->WithLabelValues(d, s).Observe(dur.Seconds());
  if (err)
    tunnel_creation_errors_->WithLabelValues(d, s).Inc();
  else
    tunnels_total_->WithLabelValues(d, s).Inc();
}
// Successful deletions have no counter; they are the histogram's count less the error total.
void MetricsCollector::RecordTunnelDeletion(Duration dur, const Error& err, std::string_view d,
                                            std::string_view s) {
  tunnel_deletion_duration_->WithLabelValues(d, s).Observe(dur.Seconds());
  if (err) tunnel_deletion_errors_->WithLabelValues(d, s).Inc();
}
void MetricsCollector::RecordTunnelLifetime(Duration dur, std::string_view d, std::string_view s) {
  tunnel_lifetime_->WithLabelValues(d, s).Observe(dur.Seconds());
}
void MetricsCollector::RegisterLiveTunnelReader(LiveTunnelReader reader) {
  live_metrics_->RegisterReader(std::move(reader));
}
// Each attempt lands in exactly one result, so the results add up to the total. A quota refusal
// does not move brinmor_quota_exceeded_total, which needs its own RecordQuotaExceeded call.
void MetricsCollector::RecordAuthorizationAttempt(Duration dur, const Error& err) {
  authorization_total_->Inc();
  authorization_latency_->Observe(dur.Seconds());
  authorization_results_->WithLabelValues(AuthorizationResult(err)).Inc();
  if (err) authorization_errors_->Inc();
}
void MetricsCollector::RecordQuotaExceeded() { quota_exceeded_->Inc(); }

Result<std::unique_ptr<MetricsCollector>> NewMetricsCollector(platform::prometheus::Registerer& registerer,
                                                              platform::log::Logger logger,
                                                              LiveTunnelMetricsCollector::ClockFunc now) {
  // Plain new because the constructor is private: this function is a friend, std::make_unique is
  // not.
  std::unique_ptr<MetricsCollector> m(new MetricsCollector());
  // Buckets are rising upper bounds in seconds, matching the Seconds() values observed. A creation
  // of 8 s, past the last bound of 5, counts only in Prometheus's implicit +Inf bucket.
  auto hist = [](std::string name, std::string help, std::vector<double> buckets) {
    return platform::prometheus::HistogramOpts{std::move(name), std::move(help), std::move(buckets)};
  };
  m->tunnels_active_ = platform::prometheus::NewGaugeVec({"brinmor_tunnel_active", "Current number of active tunnels"}, kPair);
  m->tunnels_total_ =
      platform::prometheus::NewCounterVec({"brinmor_tunnel_created_total", "Total number of tunnels created"}, kPair);
  m->tunnel_creation_duration_ = platform::prometheus::NewHistogramVec(
      hist("brinmor_tunnel_creation_duration_seconds", "Time taken to create a tunnel",
           {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}),
      kPair);
  m->tunnel_deletion_duration_ = platform::prometheus::NewHistogramVec(
      hist("brinmor_tunnel_deletion_duration_seconds", "Time taken to delete a tunnel",
           {0.01, 0.05, 0.1, 0.25, 0.5, 1}),
      kPair);
  m->tunnel_creation_errors_ = platform::prometheus::NewCounterVec(
      {"brinmor_tunnel_creation_errors_total", "Total number of tunnel creation errors"}, kPair);
  m->tunnel_deletion_errors_ = platform::prometheus::NewCounterVec(
      {"brinmor_tunnel_deletion_errors_total", "Total number of tunnel deletion errors"}, kPair);
  m->tunnel_lifetime_ = platform::prometheus::NewHistogramVec(
      hist("brinmor_tunnel_lifetime_seconds", "Lifetime of each tunnel from connected to disconnected",
           {1, 5, 15, 30, 60, 300, 900, 1800, 3600}),
      kPair);
  m->live_metrics_ = std::make_shared<LiveTunnelMetricsCollector>(std::move(now));
  m->active_connections_ = platform::prometheus::NewGaugeVec(
      {"brinmor_active_connections", "Current number of in-flight proxied connections through tunnels"}, kPair);
  m->proxy_connection_duration_ = platform::prometheus::NewHistogramVec(
      hist("brinmor_proxy_connection_duration_seconds", "Duration of individual proxied connections through tunnels",
           {0.1, 0.5, 1, 5, 15, 30, 60, 300, 900, 1800}),
      kPair);
  m->authorization_latency_ = platform::prometheus::NewHistogram(
      hist("brinmor_authorization_duration_seconds", "Time taken to authorize a request",
           {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5}));
  m->authorization_errors_ =
      platform::prometheus::NewCounter({"brinmor_authorization_errors_total", "Total number of authorization failures"});
  m->authorization_total_ =
      platform::prometheus::NewCounter({"brinmor_authorization_total", "Total number of authorization attempts"});
  // The help text lists the strings AuthorizationResult can return, so a new result there belongs
  // here too.
  m->authorization_results_ = platform::prometheus::NewCounterVec(
      {"brinmor_authorization_results_total",
       "Authorization attempts by result: granted, denied, quota_exceeded, unavailable, unauthenticated or error."},
      {"result"});
  m->rate_limit_exceeded_ =
      platform::prometheus::NewCounter({"brinmor_rate_limit_exceeded_total", "Total number of rate limit violations"});
  m->quota_exceeded_ = platform::prometheus::NewCounter(
      {"brinmor_quota_exceeded_total", "Total number of tunnel-connect attempts denied for exceeding account quota"});
  m->tunnel_connection_errors_ = platform::prometheus::NewCounterVec(
      {"brinmor_tunnel_connection_errors_total", "Total number of tunnel connection errors"}, kPair);

  Error failed;
  // Keeps and logs the first failure; later calls then do nothing. The parameter is generic
  // because the fields point to different types.
  auto reg = [&](auto& field) {
    if (failed) return;
    auto got = platform::prometheus::RegisterOrExisting(registerer, field);
    if (!got) {
      failed = got.error();
      logger.Error().Err(failed).Msg("failed to register metric");
      return;
    }
    field = *got;
  };
  reg(m->tunnels_active_);
  reg(m->tunnels_total_);
  reg(m->tunnel_creation_duration_);
  reg(m->tunnel_deletion_duration_);
  reg(m->tunnel_creation_errors_);
  reg(m->tunnel_deletion_errors_);
  reg(m->tunnel_lifetime_);
  // If an earlier live collector takes this one's place, the clock passed to this call goes
  // unused, and readers and bytes from both recorders meet in one object.
  reg(m->live_metrics_);
  reg(m->active_connections_);
  reg(m->proxy_connection_duration_);
  reg(m->authorization_latency_);
  reg(m->authorization_errors_);
  reg(m->authorization_total_);
  reg(m->authorization_results_);
  reg(m->rate_limit_exceeded_);
  reg(m->quota_exceeded_);
  reg(m->tunnel_connection_errors_);
  if (failed) return failed;
  return m;
}

}  // namespace brinmor::server::tunnels
