/*
 * Measures HTTP requests by wrapping a handler. The middleware asks the multiplexer for the
 * matching pattern, raises the in-flight gauge, lets the wrapped handler write through a recording
 * writer, and then turns the recorded status and size, the elapsed time and the request itself
 * into one observation per metric. The metrics are shared pointers, so a wrapped handler and the
 * set it came from update the same objects. Labels are drawn from registered patterns and a fixed
 * list of methods rather than from raw request text, which keeps the number of series bounded.
 */
#include "common/httpserver/metrics.h"

#include "platform/base/strings.h"

#include <array>
#include <functional>

#include "common/httpserver/status_writer.h"
#include "platform/base/defer.h"

namespace brinmor::common::httpserver {

namespace phttp = platform::http;
namespace prom = platform::prometheus;

namespace {

// Adds up the parts as text, without separators or line ends: GET of "/" over HTTP/1.1 for host
// "x", with no headers and no body, gives 1 + 3 + 8 + 1 = 13. The body counts by its declared
// length, not by what was read.
int64_t ApproximateRequestSize(const phttp::Request& r) {
  int64_t s = static_cast<int64_t>(r.URL.String().size() + r.Method.size() + r.Proto.size());
  for (const auto& [name, value] : r.Header) s += static_cast<int64_t>(name.size() + value.size());
  s += static_cast<int64_t>(r.Host.size());
  if (r.ContentLength > 0) s += r.ContentLength;
  return s;
}

struct Instrumented {
  MetricSet Set;
  std::shared_ptr<const phttp::ServeMux> Mux;
  phttp::HandlerPtr Next;
};

// The shared state is taken by value, so the coroutine's frame keeps the metrics and both handlers
// alive across the suspension, and the reference m stays valid.
asio::awaitable<void> ServeInstrumented(std::shared_ptr<const Instrumented> in, phttp::ResponseWriter& w,
                                        phttp::Request& r) {
  std::string route = in->Mux->Handler(r).Pattern;
  if (route.empty()) route = "unmatched";
  const MetricSet& m = in->Set;
  m.InFlightGauge->Inc();
  // Runs on return and on an exception alike. An exception from the wrapped handler skips the
  // observations below but still lowers the gauge.
  Defer lower([&m] { m.InFlightGauge->Dec(); });
  TimePoint start = Clock::now();
  StatusWriter rec(w);
  co_await in->Next->ServeHTTP(rec, r);
  std::string method = MetricMethod(r.Method);
  // Status 0 means the handler never set one; it counts as 200.
  int code = rec.Status() == 0 ? 200 : rec.Status();
  double seconds = Duration(Clock::now() - start).Seconds();
  m.RequestCounter->WithLabelValues(route, std::to_string(code), method).Inc();
  m.RequestDuration->WithLabelValues(route, method, IsWebsocketHandshake(r) ? "true" : "false").Observe(seconds);
  m.ResponseSize->WithLabelValues(route, method).Observe(static_cast<double>(rec.Size()));
  m.RequestSize->WithLabelValues(route, method).Observe(static_cast<double>(ApproximateRequestSize(r)));
}

}  // namespace

// An empty method passes the case check, as it equals both of its spellings, and then fails the
// lookup, so it is "unknown" too.
std::string MetricMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 10> kMethods = {"GET",     "PUT",     "HEAD",   "POST",  "DELETE",
                                                                "CONNECT", "OPTIONS", "NOTIFY", "TRACE", "PATCH"};
  std::string lower(method);
  // The cast to unsigned char is needed because tolower and toupper are undefined for negative
  // values, which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the all-upper and all-lower spellings count.
  if (method != lower && method != upper) return "unknown";
  for (std::string_view m : kMethods)
    if (upper == m) return lower;
  return "unknown";
}

bool IsWebsocketHandshake(const phttp::Request& r) {
  if (!EqualFold(r.Header.Get("Upgrade"), "websocket")) return false;
  auto lines = r.Header.Values("Connection");
  if (lines.empty()) return false;
  std::string_view list = lines.front();
  // Walks the comma-separated list. "keep-alive, Upgrade" first yields "keep-alive", then "
  // Upgrade", which matches once trimmed. With no comma left, substr takes the whole remainder, so
  // the last item is still compared before the loop gives up.
  for (;;) {
    auto comma = list.find(',');
    if (EqualFold(Trim(list.substr(0, comma), " \t"), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

MetricSet::MetricSet(std::shared_ptr<prom::Registry> registry)
    : RequestCounter(prom::NewCounterVec({"quarn_net_http_requests_total", "Counter of HTTP requests."},
                                         {"route", "code", "method"})),
      RequestDuration(prom::NewHistogramVec({"quarn_net_http_request_duration_seconds",
                                             "Histogram of latencies for HTTP requests.",
                                             {0.1, 0.2, 0.4, 1, 3, 8, 20, 60, 120}},
                                            {"route", "method", "ws"})),
      RequestSize(prom::NewHistogramVec({"quarn_net_http_request_size_bytes",
                                         "Histogram of request size for HTTP requests.",
                                         prom::ExponentialBuckets(100, 10, 8)},
                                        {"route", "method"})),
      ResponseSize(prom::NewHistogramVec({"quarn_net_http_response_size_bytes",
                                          "Histogram of response size for HTTP requests.",
                                          prom::ExponentialBuckets(100, 10, 8)},
                                         {"route", "method"})),
      InFlightGauge(prom::NewGauge({"quarn_net_http_in_flight_requests",
                                    "Gauge of requests currently being served by the wrapped handler."})),
      registry_(std::move(registry)) {
  // Tests the member because the parameter has been moved from. Without a registry the metrics
  // still count and can be registered later.
  if (registry_) Register(*registry_);
}

std::shared_ptr<MetricSet> NewMetricSet(std::shared_ptr<prom::Registry> registry) {
  return std::make_shared<MetricSet>(std::move(registry));
}

void MetricSet::Register(prom::Registerer& registerer) const {
  prom::MustRegister(registerer, RequestCounter);
  prom::MustRegister(registerer, RequestDuration);
  prom::MustRegister(registerer, ResponseSize);
  prom::MustRegister(registerer, RequestSize);
  prom::MustRegister(registerer, InFlightGauge);
}

// Copies the set into the handler's state, so the handler does not depend on this MetricSet
// staying alive.
phttp::HandlerPtr MetricSet::Middleware(std::shared_ptr<const phttp::ServeMux> mux, phttp::HandlerPtr next) const {
  auto in = std::make_shared<const Instrumented>(Instrumented{*this, std::move(mux), std::move(next)});
  return phttp::MakeHandler(std::bind_front(&ServeInstrumented, std::move(in)));
}

}  // namespace brinmor::common::httpserver
