/*
 * Exercises Spec through two small records: Settings, which has no check of its own, and
 * SelfChecked, which does. The tests cover decoding onto fresh defaults, the findings a failed
 * decode gives, and the order in which Check runs validations. That order is seen through
 * check_log, a global pointer that a test must aim at its own local log before calling Check and
 * clear before the log goes away.
 */
#include "agent/types/spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/config/finding.h"

namespace brinmor::agent::types {
namespace BRINMOR_UNITY_ID {

using common::config::Collector;
using common::config::Finding;
using common::config::NewCollector;
using ::testing::ElementsAre;
using platform::record::Record;

struct Settings {
  std::string Greeting;
  int Port = 0;
  Duration Timeout;
  static const Record<Settings>& Fields() {
    static const auto fields = Record<Settings>()
                                   .Field(BRINMOR_FIELD(Greeting), "greeting")
                                   .Field(BRINMOR_FIELD(Port), "port")
                                   .Field(BRINMOR_FIELD(Timeout), "timeout");
    return fields;
  }
};

// Records the order in which checks run, in a log the test owns.
std::vector<std::string>* check_log = nullptr;

// Having Validate makes this type satisfy the Validator concept, so Spec::Check calls it ahead of
// the added functions. It logs before it tests the port, so the call shows even when there is no
// finding.
struct SelfChecked {
  int Port = 0;
  void Validate(const Collector& c) const {
    check_log->push_back("Validate");
    if (Port < 1) c.Field("port").Errorf("must be positive");
  }
  static const Record<SelfChecked>& Fields() {
    static const auto fields = Record<SelfChecked>().Field(BRINMOR_FIELD(Port), "port");
    return fields;
  }
};

// Makes a separate record on each call, which Spec relies on: Decode writes straight into whatever
// the defaults function returns.
std::shared_ptr<Settings> Defaults(std::string greeting) {
  auto s = std::make_shared<Settings>();
  s->Greeting = std::move(greeting);
  s->Port = 8080;
  return s;
}

TEST(SpecTest, DecodeKeepsDefaultsForKeysTheBlockLacks) {
  auto spec = NewSpec<Settings>({WithDefaults<Settings>([] { return Defaults("hello"); })});
  auto got = spec.Decode(Block{{"port", "9090"}, {"timeout", "1m30s"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Greeting, "hello");
  EXPECT_EQ((*got)->Port, 9090);  // text converted, as the configuration file may give it
  EXPECT_EQ((*got)->Timeout, 90 * Second);
  // The defaults function was asked for a fresh record: the next decode starts from defaults.
  auto again = spec.Decode(Block{});
  ASSERT_TRUE(again.has_value());
  // A record reused from the first decode would still hold 9090 here.
  EXPECT_EQ((*again)->Port, 8080);
}

TEST(SpecTest, DecodeFailureNamesEachProblem) {
  auto spec = NewSpec<Settings>();
  // Block is a std::map, so "colour" comes before "port" whatever the order written here.
  auto got = spec.Decode(Block{{"port", "many"}, {"colour", "red"}});
  ASSERT_FALSE(got.has_value());
  const auto* findings = got.error().As<common::config::Error>();
  // The cast gives null for another error type, so this must hold before the findings are read.
  ASSERT_NE(findings, nullptr);
  ASSERT_EQ(findings->Findings.size(), 2u);
  EXPECT_EQ(findings->Findings[0], (Finding{"colour", "unknown key"}));
  EXPECT_EQ(findings->Findings[1].Path, "port");
}

TEST(SpecTest, TheLaterDefaultsWinAndEveryValidationRunsInOrder) {
  std::vector<std::string> log;
  check_log = &log;
  auto spec = NewSpec<SelfChecked>({
      WithDefaults<SelfChecked>([] { return std::make_shared<SelfChecked>(SelfChecked{.Port = 1}); }),
      WithDefaults<SelfChecked>([] { return std::make_shared<SelfChecked>(SelfChecked{.Port = 2}); }),
      WithValidate<SelfChecked>([](const SelfChecked& r, const Collector& c) {
        check_log->push_back("first " + std::to_string(r.Port));
        c.Errorf("first");
      }),
      WithValidate<SelfChecked>([](const SelfChecked&, const Collector&) { check_log->push_back("second"); }),
  });
  // The second SetDefaults replaced the first, hence 2 and not 1.
  EXPECT_EQ(spec.New()->Port, 2);
  Collector root = NewCollector();
  // The empty block leaves Port at 2, which passes Validate, so the one finding comes from the
  // first function.
  spec.Check(Block{}, root.Field("tunnels[0]").Field("config"));
  // Check adds no path element of its own: the function's finding is at the collector's path.
  EXPECT_THAT(log, ElementsAre("Validate", "first 2", "second"));
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"tunnels[0].config", "first"}));

  log.clear();
  Collector bad = NewCollector();
  // The block's 0 overrides the default 2 and fails Validate. That finding does not stop the run:
  // both functions still follow, and the record's own finding is filed first.
  spec.Check(Block{{"port", 0}}, bad);
  EXPECT_THAT(log, ElementsAre("Validate", "first 0", "second"));
  EXPECT_THAT(bad.Findings(), ElementsAre(Finding{"port", "must be positive"}, Finding{"", "first"}));
  check_log = nullptr;
}

TEST(SpecTest, ADecodingFailureStopsTheCheckBeforeValidation) {
  std::vector<std::string> log;
  check_log = &log;
  auto spec = NewSpec<SelfChecked>(
      {WithValidate<SelfChecked>([](const SelfChecked&, const Collector&) { check_log->push_back("function"); })});
  Collector root = NewCollector();
  // The misspelt key fails in Decode, so Check files that finding and returns. Port would be 0 and
  // fail Validate too, yet no such finding may appear.
  spec.Check(Block{{"prot", 1}}, root.Field("config"));
  EXPECT_TRUE(log.empty());
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"config.prot", "unknown key"}));
  check_log = nullptr;
}

TEST(SpecTest, APrototypeIsANewRecordEachTime) {
  auto spec = NewSpec<Settings>({WithDefaults<Settings>([] { return Defaults("hello"); })});
  // The cast must name std::shared_ptr<Settings> exactly; any other type makes any_cast throw.
  auto first = std::any_cast<std::shared_ptr<Settings>>(spec.Prototype());
  first->Greeting = "changed";
  auto second = std::any_cast<std::shared_ptr<Settings>>(spec.Prototype());
  EXPECT_EQ(second->Greeting, "hello");
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(NewSpec<Settings>().New()->Port, 0);  // no defaults: the zero record
}

}  // namespace
}  // namespace brinmor::agent::types
