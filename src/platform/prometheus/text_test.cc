/*
 * Checks the exposition text exactly: the registry tests register metrics, record values, call
 * GatherText and compare the whole output or search it for single lines. Number formatting has a
 * table of its own, and a gatherer that returns an error covers the path on which no text is made.
 * Metrics reach the output only through the registry, so a registry test registers them before it
 * gathers.
 */
#include "platform/prometheus/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/prometheus/counter.h"
#include "platform/prometheus/gauge.h"
#include "platform/prometheus/histogram.h"
#include "platform/prometheus/registry.h"

namespace brinmor::platform::prometheus {
namespace BRINMOR_UNITY_ID {

TEST(TextTest, SmallRegistryExactly) {
  Registry reg;
  auto requests = NewCounterVec({"http_requests_total", "Requests by code.\nSecond line with \\ backslash."},
                                {"method", "code"});
  auto in_flight = NewGauge({"in_flight", "Requests being served."});
  auto latency = NewHistogramVec({"latency_seconds", "Latency.", {0.1, 1}}, {"route"});
  // Empty help leaves out the HELP line; the expected text goes straight to TYPE.
  auto no_help = NewCounter({"no_help_total", ""});
  // A vector without children adds nothing to the text, not even a TYPE line.
  auto empty_vec = NewGaugeVec({"never_used", "No children yet."}, {"x"});
  for (CollectorPtr c : std::vector<CollectorPtr>{requests, in_flight, latency, no_help, empty_vec})
    ASSERT_TRUE(reg.Register(c).has_value());

  requests->WithLabelValues("get", "200").Add(3);
  requests->WithLabelValues("post", "500").Inc();
  // Label values are escaped: backslash, double quote, line feed.
  requests->WithLabelValues("a\\b\"c\nd", "200").Add(0.5);
  in_flight->Set(-2);
  latency->WithLabelValues("/api/").Observe(0.1);  // bounds are inclusive
  latency->WithLabelValues("/api/").Observe(0.5);
  // Above the last bound, so only +Inf counts it. Buckets are cumulative: 1 up to 0.1, 2 up to 1,
  // 3 in all, and the sum is 0.1 + 0.5 + 7 = 7.6.
  latency->WithLabelValues("/api/").Observe(7);
  no_help->Inc();

  auto text = GatherText(reg);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // Labels are written sorted by name, so code precedes method although the vector declares method
  // first. The samples follow the same order, which puts the child added last at the top: code 200
  // ties with "get", and "a" sorts before it.
  EXPECT_EQ(*text,
            "# HELP http_requests_total Requests by code.\\nSecond line with \\\\ backslash.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",method=\"a\\\\b\\\"c\\nd\"} 0.5\n"
            "http_requests_total{code=\"200\",method=\"get\"} 3\n"
            "http_requests_total{code=\"500\",method=\"post\"} 1\n"
            "# HELP in_flight Requests being served.\n"
            "# TYPE in_flight gauge\n"
            "in_flight -2\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{route=\"/api/\",le=\"0.1\"} 1\n"
            "latency_seconds_bucket{route=\"/api/\",le=\"1\"} 2\n"
            "latency_seconds_bucket{route=\"/api/\",le=\"+Inf\"} 3\n"
            "latency_seconds_sum{route=\"/api/\"} 7.6\n"
            "latency_seconds_count{route=\"/api/\"} 3\n"
            "# TYPE no_help_total counter\n"
            "no_help_total 1\n");
}

TEST(TextTest, FormatFloat) {
  struct Case {
    double V;
    const char* Want;
  };
  // The rows sit on both sides of each switch to exponent form: 100000 against 1e6, 0.0001 against
  // 0.00001. The sum 0.1 + 0.2 needs 17 digits, since "0.3" would read back as another number.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.005, "0.005"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e9, "1e+09"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    // Compares text, so the NaN row works although NaN is not equal to itself.
    EXPECT_EQ(FormatFloat(c.V), c.Want);
  }
}

TEST(TextTest, BucketBoundsInExponentForm) {
  Registry reg;
  // Eight bounds, each ten times the one before: 100, 1000 and so on up to 1e+09. The value 5e6
  // lies between 1e+06 and 1e+07, so the count turns from 0 to 1 there.
  auto size = NewHistogram({"size_bytes", "Sizes.", ExponentialBuckets(100, 10, 8)});
  ASSERT_TRUE(reg.Register(size).has_value());
  size->Observe(5e6);
  auto text = GatherText(reg);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("size_bytes_bucket{le=\"100000\"} 0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("size_bytes_bucket{le=\"1e+06\"} 0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("size_bytes_bucket{le=\"1e+07\"} 1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("size_bytes_bucket{le=\"1e+09\"} 1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("size_bytes_sum 5e+06\n"), std::string::npos) << *text;
}

class FailingGatherer final : public Gatherer {
 public:
  Gathered Gather() const override { return {{}, Error("collector exploded")}; }
};

TEST(TextTest, GatherErrorInsteadOfText) {
  auto text = GatherText(FailingGatherer());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "collector exploded");
}

}  // namespace
}  // namespace brinmor::platform::prometheus
