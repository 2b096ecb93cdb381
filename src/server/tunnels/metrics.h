#pragma once

// The tunnel server's Prometheus metrics. Byte totals and tunnel ages include the tunnels that
// still run: the tunnel hosts are asked for live figures at each scrape, and a tunnel's final
// counts are committed only after it has left its host's registry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/prometheus/collector.h"
#include "platform/prometheus/counter.h"
#include "platform/prometheus/gauge.h"
#include "platform/prometheus/histogram.h"
#include "platform/prometheus/registry.h"

namespace brinmor::server::tunnels {

using WallTime = std::chrono::system_clock::time_point;

struct LiveTunnelInfo {
  WallTime ConnectedAt;  // the epoch when not yet connected
  uint64_t BytesRead = 0;     // received from the agent
  uint64_t BytesWritten = 0;  // sent to the agent
  std::string Direction;    // the metric's direction label: "reverse" or "forward"
  std::string ServiceType;  // the metric's service-type label
};

// The tunnels running now; called at every scrape, from the scraping thread.
using LiveTunnelReader = std::function<std::vector<LiveTunnelInfo>()>;

class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void DecrActiveConnections(std::string_view direction, std::string_view service_type) = 0;
  virtual void DecrActiveTunnels(std::string_view direction, std::string_view service_type) = 0;
  virtual void IncrActiveConnections(std::string_view direction, std::string_view service_type) = 0;
  virtual void IncrActiveTunnels(std::string_view direction, std::string_view service_type) = 0;
  virtual void RecordProxyConnectionDuration(Duration d, std::string_view direction,
                                             std::string_view service_type) = 0;
  virtual void RecordTunnelBytes(uint64_t bytes_read, uint64_t bytes_written, std::string_view direction,
                                 std::string_view service_type) = 0;
  virtual void RecordTunnelConnectionError(std::string_view direction, std::string_view service_type) = 0;
  virtual void RecordTunnelCreation(Duration d, const Error& err, std::string_view direction,
                                    std::string_view service_type) = 0;
  virtual void RecordTunnelDeletion(Duration d, const Error& err, std::string_view direction,
                                    std::string_view service_type) = 0;
  virtual void RecordTunnelLifetime(Duration d, std::string_view direction, std::string_view service_type) = 0;
  virtual void RegisterLiveTunnelReader(LiveTunnelReader reader) = 0;
};

// Byte totals of ended tunnels plus the live figures of the running ones, read at each scrape.
class LiveTunnelMetricsCollector final : public platform::prometheus::Collector {
 public:
  using ClockFunc = std::function<WallTime()>;
  explicit LiveTunnelMetricsCollector(ClockFunc now = [] { return std::chrono::system_clock::now(); });

  void RegisterReader(LiveTunnelReader reader);
  void CommitBytes(uint64_t bytes_received, uint64_t bytes_sent, std::string_view direction,
                   std::string_view service_type);

  std::vector<platform::prometheus::Desc> Describe() const override;
  void Collect(std::vector<platform::prometheus::MetricFamily>& out) const override;

 private:
  using LabelKey = std::pair<std::string, std::string>;  // direction, service type
  struct CommittedData {
    double BytesReceived = 0;  // totals of the ended tunnels, as the counters export them
    double BytesSent = 0;      // likewise, the other way
  };

  ClockFunc now_;
  mutable std::shared_mutex mu_;
  std::map<LabelKey, CommittedData> committed_;
  std::vector<LiveTunnelReader> readers_;
  platform::prometheus::Desc bytes_received_desc_, bytes_sent_desc_, current_age_desc_;
};

// "granted", "quota_exceeded", "unavailable", "unauthenticated", "denied" or "error".
std::string_view AuthorizationResult(const Error& err);

class MetricsCollector final : public MetricsRecorder {
 public:
  void DecrActiveConnections(std::string_view direction, std::string_view service_type) override;
  void DecrActiveTunnels(std::string_view direction, std::string_view service_type) override;
  void IncrActiveConnections(std::string_view direction, std::string_view service_type) override;
  void IncrActiveTunnels(std::string_view direction, std::string_view service_type) override;
  void RecordProxyConnectionDuration(Duration d, std::string_view direction,
                                     std::string_view service_type) override;
  void RecordTunnelBytes(uint64_t bytes_read, uint64_t bytes_written, std::string_view direction,
                         std::string_view service_type) override;
  void RecordTunnelConnectionError(std::string_view direction, std::string_view service_type) override;
  void RecordTunnelCreation(Duration d, const Error& err, std::string_view direction,
                            std::string_view service_type) override;
  void RecordTunnelDeletion(Duration d, const Error& err, std::string_view direction,
                            std::string_view service_type) override;
  void RecordTunnelLifetime(Duration d, std::string_view direction, std::string_view service_type) override;
  void RegisterLiveTunnelReader(LiveTunnelReader reader) override;

  // err empty on success.
  void RecordAuthorizationAttempt(Duration d, const Error& err);
  void RecordQuotaExceeded();

 private:
  friend Result<std::unique_ptr<MetricsCollector>> NewMetricsCollector(platform::prometheus::Registerer& registerer,
                                                                       platform::log::Logger logger,
                                                                       LiveTunnelMetricsCollector::ClockFunc now);
  MetricsCollector() = default;

  std::shared_ptr<platform::prometheus::GaugeVec> tunnels_active_;
  std::shared_ptr<platform::prometheus::CounterVec> tunnels_total_;
  std::shared_ptr<platform::prometheus::HistogramVec> tunnel_creation_duration_;
  std::shared_ptr<platform::prometheus::HistogramVec> tunnel_deletion_duration_;
  std::shared_ptr<platform::prometheus::CounterVec> tunnel_creation_errors_;
  std::shared_ptr<platform::prometheus::CounterVec> tunnel_deletion_errors_;
  std::shared_ptr<platform::prometheus::HistogramVec> tunnel_lifetime_;
  std::shared_ptr<LiveTunnelMetricsCollector> live_metrics_;
  std::shared_ptr<platform::prometheus::GaugeVec> active_connections_;
  std::shared_ptr<platform::prometheus::HistogramVec> proxy_connection_duration_;
  std::shared_ptr<platform::prometheus::Histogram> authorization_latency_;
  std::shared_ptr<platform::prometheus::Counter> authorization_errors_;
  std::shared_ptr<platform::prometheus::Counter> authorization_total_;
  std::shared_ptr<platform::prometheus::CounterVec> authorization_results_;
  std::shared_ptr<platform::prometheus::Counter> rate_limit_exceeded_;
  std::shared_ptr<platform::prometheus::Counter> quota_exceeded_;
  std::shared_ptr<platform::prometheus::CounterVec> tunnel_connection_errors_;
};

// Creates and registers the server's metrics. Where a collector of the same shape is already
// registered (a second collector on one registry), that one is used, so nothing recorded is
// lost to an unregistered copy.
Result<std::unique_ptr<MetricsCollector>> NewMetricsCollector(
    platform::prometheus::Registerer& registerer, platform::log::Logger logger,
    LiveTunnelMetricsCollector::ClockFunc now = [] { return std::chrono::system_clock::now(); });

}  // namespace brinmor::server::tunnels
