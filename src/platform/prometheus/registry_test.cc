/*
 * Tests registration, gathering and text output together, then vectors, histograms and counters on
 * their own. LiveCollector feeds a Registry samples that are out of order or repeated, and
 * StaticGatherer feeds a MultiGatherer fixed families and errors. Many checks compare exact
 * messages, so rewording an error means changing its test too. Two tests compare the whole output
 * of GatherText, which also pins family order, HELP and TYPE lines and number format. EXPECT_DEATH
 * marks calls that abort instead of returning an error.
 */
#include "platform/prometheus/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/prometheus/counter.h"
#include "platform/prometheus/gauge.h"
#include "platform/prometheus/histogram.h"
#include "platform/prometheus/text.h"

namespace brinmor::platform::prometheus {
namespace BRINMOR_UNITY_ID {

TEST(RegistryTest, SameShapeAgainGivesTheRegisteredCollector) {
  Registry reg;
  auto first = NewCounterVec({"events_total", "Events."}, {"sink", "result"});
  ASSERT_TRUE(reg.Register(first).has_value());
  first->WithLabelValues("broker", "published").Inc();

  // A separate object with equal name, help, type and label names: Register compares descriptors,
  // not pointers, when it looks for a match.
  auto second = NewCounterVec({"events_total", "Events."}, {"sink", "result"});
  Status st = reg.Register(second);
  ASSERT_FALSE(st.has_value());
  const auto* already = st.error().As<AlreadyRegisteredError>();
  ASSERT_NE(already, nullptr);
  EXPECT_EQ(already->Existing, first);
  EXPECT_EQ(already->Refused, second);
  EXPECT_EQ(st.error().Message(), "a collector named \"events_total\" is already registered");

  // The pattern callers use: keep counting into the registered vector.
  auto used = RegisterOrExisting(reg, NewCounterVec({"events_total", "Events."}, {"sink", "result"}));
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, first);
  (*used)->WithLabelValues("broker", "published").Inc();
  // One increment went through first and one through the vector handed back, so 2 proves that both
  // reach the same counter.
  EXPECT_EQ(first->WithLabelValues("broker", "published").Value(), 2);

  // The very same object again is also "already registered".
  st = reg.Register(first);
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().As<AlreadyRegisteredError>(), nullptr);
}

TEST(RegistryTest, RefusesCollisionsAndInvalidDescriptors) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewCounterVec({"taken_total", "Taken."}, {"a"})).has_value());

  struct Case {
    const char* Name;
    CollectorPtr Collector;
    const char* Want;
  };
  // The first three cases pass validation and fail on comparison with the registered taken_total.
  // The others stop in ValidateDesc, before the registry's names are looked at.
  const Case cases[] = {
      {"other labels", NewCounterVec({"taken_total", "Taken."}, {"b"}),
       "a collector named \"taken_total\" is already registered with other help, type or label names"},
      {"other help", NewCounterVec({"taken_total", "Other."}, {"a"}),
       "a collector named \"taken_total\" is already registered with other help, type or label names"},
      {"other type", NewGaugeVec({"taken_total", "Taken."}, {"a"}),
       "a collector named \"taken_total\" is already registered with other help, type or label names"},
      {"bad metric name", NewCounter({"1st", "x"}), "descriptor \"1st\" is invalid: \"1st\" is not a valid metric name"},
      {"empty metric name", NewGauge({"", "x"}), "descriptor \"\" is invalid: \"\" is not a valid metric name"},
      {"bad label name", NewCounterVec({"ok_total", "x"}, {"a-b"}),
       "descriptor \"ok_total\" is invalid: \"a-b\" is not a valid label name"},
      {"reserved label name", NewCounterVec({"ok_total", "x"}, {"__name"}),
       "descriptor \"ok_total\" is invalid: \"__name\" is not a valid label name"},
      {"duplicate label", NewCounterVec({"ok_total", "x"}, {"a", "a"}),
       "descriptor \"ok_total\" is invalid: duplicate label name \"a\""},
      {"le on a histogram", NewHistogramVec({"ok_seconds", "x", {}}, {"le"}),
       "descriptor \"ok_seconds\" is invalid: \"le\" is reserved for histogram buckets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Status st = reg.Register(c.Collector);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.Want);
    // A plain error matters to RegisterOrExisting, which hands out an existing collector only for
    // AlreadyRegisteredError.
    EXPECT_EQ(st.error().As<AlreadyRegisteredError>(), nullptr);
  }
  // Nothing of the refused ones was kept.
  Gathered g = reg.Gather();
  // The accepted taken_total does not show up either: no label values were ever looked up, so it
  // has no samples, and Gather leaves out families without metrics.
  EXPECT_FALSE(g.Error);
  EXPECT_TRUE(g.Families.empty());

  // A registered vector of another type is not handed out as a counter vector.
  ASSERT_TRUE(reg.Register(NewGauge({"level", "Level."})).has_value());
  // The descriptors differ in type, so Register answers with a plain error and RegisterOrExisting
  // returns it without reaching its cast.
  auto wrong = RegisterOrExisting(reg, NewCounter({"level", "Level."}));
  EXPECT_FALSE(wrong.has_value());
}

// A collector that reads its figures when collected, as custom collectors do.
class LiveCollector final : public Collector {
 public:
  explicit LiveCollector(bool duplicate) : duplicate_(duplicate) {}
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    // Values follow the order of desc_.LabelNames: direction, then service_type. The "reverse"
    // sample is added before "forward", so sorted output shows that Gather did the ordering.
    const std::string_view a[] = {"reverse", "tcp"};
    const std::string_view b[] = {"forward", "http"};
    MetricFamily f{desc_.Name, desc_.Help, desc_.Type, {}};
    f.Metrics.push_back(ConstMetric(desc_, 100, a));
    f.Metrics.push_back(ConstMetric(desc_, 7, b));
    // Same labels as the first sample but value 1 instead of 100, added last so that it is the one
    // refused.
    if (duplicate_) f.Metrics.push_back(ConstMetric(desc_, 1, a));
    out.push_back(std::move(f));
  }

 private:
  // Describe and Collect both draw on this one descriptor, which keeps the exported name, help and
  // type equal to the registered ones.
  Desc desc_{"bytes_total", "Bytes.", MetricType::kCounter, {"direction", "service_type"}};
  bool duplicate_;
};

TEST(RegistryTest, GatherSortsAndRefusesDuplicateSamples) {
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<LiveCollector>(false)).has_value());
  auto text = GatherText(reg);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "# HELP bytes_total Bytes.\n"
            "# TYPE bytes_total counter\n"
            "bytes_total{direction=\"forward\",service_type=\"http\"} 7\n"
            "bytes_total{direction=\"reverse\",service_type=\"tcp\"} 100\n");

  Registry dup;
  ASSERT_TRUE(dup.Register(std::make_shared<LiveCollector>(true)).has_value());
  Gathered g = dup.Gather();
  // A duplicate sets the error but does not empty the result; both parts of Gathered are filled.
  ASSERT_TRUE(g.Error);
  EXPECT_EQ(g.Error.Message(),
            "collected metric \"bytes_total\" {direction=\"reverse\",service_type=\"tcp\"} was collected before with "
            "the same name and label values");
  ASSERT_EQ(g.Families.size(), 1u);
  // Three samples were collected and the repeated "reverse" one was dropped, leaving two.
  EXPECT_EQ(g.Families[0].Metrics.size(), 2u);
}

// Returns copies of the same families and error on every call, so a test can combine partial
// results, failures and conflicting types without real collectors.
class StaticGatherer final : public Gatherer {
 public:
  StaticGatherer(std::vector<MetricFamily> families, Error err) : families_(std::move(families)), err_(err) {}
  Gathered Gather() const override { return {families_, err_}; }

 private:
  std::vector<MetricFamily> families_;
  Error err_;
};

TEST(MultiGathererTest, DropsDuplicatesFirstWins) {
  auto main_reg = std::make_shared<Registry>();
  auto process_reg = std::make_shared<Registry>();
  auto a = NewCounterVec({"requests_total", "Main help."}, {"code"});
  auto b = NewCounterVec({"requests_total", "Process help."}, {"code"});
  auto only_process = NewGauge({"build_info", "Build."});
  ASSERT_TRUE(main_reg->Register(a).has_value());
  ASSERT_TRUE(process_reg->Register(b).has_value());
  ASSERT_TRUE(process_reg->Register(only_process).has_value());
  a->WithLabelValues("200").Add(5);
  b->WithLabelValues("200").Add(99);  // the same metric: dropped
  b->WithLabelValues("404").Add(1);   // another label set: kept
  only_process->Set(1);

  // main_reg comes first, so its help text and its value 5 win over "Process help." and 99.
  MultiGatherer multi({main_reg, process_reg});
  auto text = GatherText(multi);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // build_info leads although it comes from the second gatherer, because merged families are
  // ordered by name.
  EXPECT_EQ(*text,
            "# HELP build_info Build.\n"
            "# TYPE build_info gauge\n"
            "build_info 1\n"
            "# HELP requests_total Main help.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\"} 5\n"
            "requests_total{code=\"404\"} 1\n");
}

TEST(MultiGathererTest, KeepsFamiliesOfFailingGatherersAndReportsErrors) {
  // The family holds one gauge sample without labels and with value 1; count, sum and buckets stay
  // empty.
  MetricFamily fam{"up", "Up.", MetricType::kGauge, {Metric{{}, 1, 0, 0, {}}}};
  auto failing = std::make_shared<StaticGatherer>(std::vector<MetricFamily>{fam}, Error("first broke"));
  auto ok = std::make_shared<StaticGatherer>(std::vector<MetricFamily>{}, Error());
  auto also_failing = std::make_shared<StaticGatherer>(std::vector<MetricFamily>{}, Error("second broke"));

  // The failing gatherer also returns a family, which must survive next to its error. With a
  // single failure the message arrives unchanged.
  Gathered one = MultiGatherer({failing, ok}).Gather();
  ASSERT_EQ(one.Families.size(), 1u);
  EXPECT_EQ(one.Families[0].Name, "up");
  EXPECT_EQ(one.Error.Message(), "first broke");

  Gathered two = MultiGatherer({failing, also_failing}).Gather();
  EXPECT_EQ(two.Families.size(), 1u);
  // Joined messages are separated by a newline and follow the order of the gatherers.
  EXPECT_EQ(two.Error.Message(), "first broke\nsecond broke");

  Gathered none = MultiGatherer({ok}).Gather();
  EXPECT_FALSE(none.Error);
}

// What a MultiGatherer over two gatherers, of one family each, gathers.
Gathered GatherBoth(MetricFamily first, MetricFamily second) {
  MultiGatherer multi({std::make_shared<StaticGatherer>(std::vector{std::move(first)}, Error()),
                       std::make_shared<StaticGatherer>(std::vector{std::move(second)}, Error())});
  return multi.Gather();
}

// A family that comes again under another type keeps the type it came with first, and only the
// samples of that type.
TEST(MultiGathererTest, AFamilyUnderAnotherTypeIsLeftOut) {
  Desc gauge{"up", "", MetricType::kGauge, {"a"}};
  Desc counter{"up", "", MetricType::kCounter, {"a"}};
  const std::string_view v1[] = {"1"};
  const std::string_view v2[] = {"2"};
  MetricFamily f1{"up", "", MetricType::kGauge, {ConstMetric(gauge, 1, v1)}};
  MetricFamily f2{"up", "", MetricType::kCounter, {ConstMetric(counter, 2, v2)}};
  // The samples have different labels, a="1" and a="2", so the second cannot vanish as a
  // duplicate; only the type mismatch removes it.
  Gathered g = GatherBoth(f1, f2);
  ASSERT_EQ(g.Families.size(), 1u);
  EXPECT_EQ(g.Families[0].Type, MetricType::kGauge);
  EXPECT_EQ(g.Families[0].Metrics.size(), 1u);
}

TEST(MultiGathererTest, LabelValuesThatLookLikeSeparatorsStayDistinct) {
  Desc d{"x_total", "", MetricType::kCounter, {"a", "b"}};
  // The comma and equals sign inside the first value imitate a second pair b=2. The two label sets
  // must still count as different metrics, so both samples are kept.
  const std::string_view v1[] = {"1,b=2", ""};
  const std::string_view v2[] = {"1", "2"};
  MetricFamily f1{"x_total", "", MetricType::kCounter, {ConstMetric(d, 1, v1)}};
  MetricFamily f2{"x_total", "", MetricType::kCounter, {ConstMetric(d, 2, v2)}};
  Gathered g = GatherBoth(f1, f2);
  ASSERT_EQ(g.Families.size(), 1u);
  EXPECT_EQ(g.Families[0].Metrics.size(), 2u);
}

TEST(VecTest, ConcurrentUpdatesThroughLookupsAllCount) {
  auto vec = NewCounterVec({"hits_total", "Hits."}, {"route"});
  // One bucket with upper bound 1, so that of the two observed values 0.5 falls inside and 2 falls
  // outside.
  auto hist = NewHistogramVec({"obs", "Obs.", {1}}, {"route"});
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads start. The references are
    // good until the joins below, which come before the captured objects go out of scope.
    threads.emplace_back([&, t] {
      const std::string own = "r" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        // The lookup is repeated on each pass, so threads contend on finding and creating children
        // as well as on updating them.
        vec->WithLabelValues("shared").Inc();
        vec->WithLabelValues(own).Add(0.5);
        hist->WithLabelValues("shared").Observe(i % 2 == 0 ? 0.5 : 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The expected totals are exact: 4 * 20000 = 80000 for the shared counter, and 20000 * 0.5 =
  // 10000 for each thread's own. Halves add up without rounding in a double, so plain equality
  // works.
  EXPECT_EQ(vec->WithLabelValues("shared").Value(), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(vec->WithLabelValues("r" + std::to_string(t)).Value(), kPerThread / 2);
  Metric m = hist->WithLabelValues("shared").Snapshot();
  EXPECT_EQ(m.Count, uint64_t{kThreads * kPerThread});
  ASSERT_EQ(m.Buckets.size(), 1u);
  // Even passes observe 0.5, which gives 40000 of the 80000 observations at or below 1.
  EXPECT_EQ(m.Buckets[0].CumulativeCount, uint64_t{kThreads * kPerThread / 2});
  // Each pair of passes adds 0.5 + 2 = 2.5, and 40000 pairs make 100000.
  EXPECT_EQ(m.Sum, kThreads * kPerThread / 2 * 2.5);
}

TEST(VecTest, WrongLabelCountIsAnError) {
  auto vec = NewGaugeVec({"g", "G."}, {"a", "b"});
  const std::string_view one[] = {"x"};
  // The same mistake has two outcomes: GetMetricWithLabelValues returns an error the caller can
  // handle, while WithLabelValues aborts.
  auto got = vec->GetMetricWithLabelValues(one);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "inconsistent label cardinality: expected 2 label values but got 1");
  EXPECT_DEATH(vec->WithLabelValues("x"), "label value count");
}

TEST(HistogramTest, Buckets) {
  EXPECT_EQ(DefBuckets(), (std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}));
  // Eight bounds starting at 100, each ten times the one before; the linear case starts at 1 and
  // adds 2 twice.
  EXPECT_EQ(ExponentialBuckets(100, 10, 8), (std::vector<double>{1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9}));
  EXPECT_EQ(LinearBuckets(1, 2, 3), (std::vector<double>{1, 3, 5}));

  Histogram h({"h", "H.", {1, 2, std::numeric_limits<double>::infinity()}});
  // The values probe the edges: 1.0 and 2.0 equal a bound and belong to its bucket, while
  // 1.0000001 just misses the first.
  for (double v : {-5.0, 1.0, 1.0000001, 2.0, 3.0, std::nan("")}) h.Observe(v);
  Metric m = h.Snapshot();
  ASSERT_EQ(m.Buckets.size(), 2u);  // the given +Inf is the implied one
  // -5 and 1 are at or below 1, giving 2; 1.0000001 and 2 raise the cumulative count to 4.
  EXPECT_EQ(m.Buckets[0], (Bucket{1, 2}));
  EXPECT_EQ(m.Buckets[1], (Bucket{2, 4}));
  // 3 and NaN are in neither bucket, but both count as observations. The NaN also turns the sum
  // into NaN.
  EXPECT_EQ(m.Count, 6u);
  EXPECT_TRUE(std::isnan(m.Sum));

  // An empty bounds list selects the default buckets.
  Histogram defaults({"d", "D.", {}});
  EXPECT_EQ(defaults.Snapshot().Buckets.size(), DefBuckets().size());
  // Equal neighbouring bounds are refused too, not just decreasing ones.
  EXPECT_DEATH(Histogram({"bad", "B.", {1, 1}}), "strictly increasing");
}

TEST(CounterTest, AddsWholeAndFractionalAmounts) {
  Counter c({"c_total", "C."});
  c.Inc();
  c.Add(2);
  c.Add(0.25);
  // 1 + 2 + 0.25 is exact in binary, so the comparison needs no tolerance.
  EXPECT_EQ(c.Value(), 3.25);
  EXPECT_DEATH(c.Add(-1), "cannot decrease");
}

}  // namespace
}  // namespace brinmor::platform::prometheus
