#pragma once

#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/serve_mux.h"
#include "platform/prometheus/counter.h"
#include "platform/prometheus/gauge.h"
#include "platform/prometheus/histogram.h"
#include "platform/prometheus/registry.h"

namespace brinmor::common::httpserver {

// The request metrics of one server:
//   quarn_net_http_requests_total{route,code,method}
//   quarn_net_http_request_duration_seconds{route,method,ws}
//   quarn_net_http_request_size_bytes{route,method}, quarn_net_http_response_size_bytes{route,method}
//   quarn_net_http_in_flight_requests
class MetricSet {
 public:
  // Makes the five metrics and registers them in the registry when there is one; a failure
  // aborts the process.
  explicit MetricSet(std::shared_ptr<platform::prometheus::Registry> registry);

  // quarn_net_http_requests_total{route,code,method}
  std::shared_ptr<platform::prometheus::CounterVec> RequestCounter;
  // quarn_net_http_request_duration_seconds{route,method,ws}
  std::shared_ptr<platform::prometheus::HistogramVec> RequestDuration;
  // quarn_net_http_request_size_bytes{route,method}
  std::shared_ptr<platform::prometheus::HistogramVec> RequestSize;
  // quarn_net_http_response_size_bytes{route,method}
  std::shared_ptr<platform::prometheus::HistogramVec> ResponseSize;
  std::shared_ptr<platform::prometheus::Gauge> InFlightGauge;  // quarn_net_http_in_flight_requests

  // Registers the five in another registry (counter, duration, response size, request size,
  // in-flight); a failure aborts the process.
  void Register(platform::prometheus::Registerer& registerer) const;

  // Counts every request that next serves, with the route label of the multiplexer's pattern
  // ("unmatched" when none serves it).
  platform::http::HandlerPtr Middleware(std::shared_ptr<const platform::http::ServeMux> mux,
                                        platform::http::HandlerPtr next) const;

  const std::shared_ptr<platform::prometheus::Registry>& Registry() const { return registry_; }

 private:
  std::shared_ptr<platform::prometheus::Registry> registry_;
};

// Makes the five metrics and registers them in the registry; a failure aborts the process.
std::shared_ptr<MetricSet> NewMetricSet(std::shared_ptr<platform::prometheus::Registry> registry);

// A WebSocket handshake: "Upgrade: websocket" (any case) and a first "Connection" line that
// lists "upgrade".
bool IsWebsocketHandshake(const platform::http::Request& r);

// The method as the metrics label it: lower case for the standard methods written all upper or
// all lower case, else "unknown".
std::string MetricMethod(std::string_view method);

}  // namespace brinmor::common::httpserver
