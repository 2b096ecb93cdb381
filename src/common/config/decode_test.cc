/*
 * Feeds small YAML texts through the parser and the strict decoder into local record types, then
 * checks the findings, the values set in the target and the errors for unusable targets. Two
 * helpers keep the tests short: one parses the text, the other reduces a status to its findings.
 */
#include "common/config/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/record/yaml.h"

namespace brinmor::common::config {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAre;
using platform::record::Record;

// A value type converted from text through Parse and String. It accepts just two addresses, so a
// test can provoke a parse failure with any other text.
class IPText {
 public:
  static Result<IPText> Parse(std::string_view text) {
    if (text != "127.0.0.1" && text != "::1") return brinmor::Error("failed parsing ip");
    IPText ip;
    ip.text_ = text;
    return ip;
  }
  std::string String() const { return text_; }

 private:
  std::string text_;
};

struct LogConfig {
  std::string Level;
  int MaxSize = 0;
  static const Record<LogConfig>& Fields() {
    static const auto fields = Record<LogConfig>()
                                   .Field(BRINMOR_FIELD(Level), "level")
                                   .Field(BRINMOR_FIELD(MaxSize), "max-size");
    return fields;
  }
};

struct TestConfig {
  LogConfig Log;
  Duration Timeout;
  IPText Bind;
  std::vector<LogConfig> Sinks;
  static const Record<TestConfig>& Fields() {
    static const auto fields = Record<TestConfig>()
                                   .Field(BRINMOR_FIELD(Log), "log")
                                   .Field(BRINMOR_FIELD(Timeout), "timeout")
                                   .Field(BRINMOR_FIELD(Bind), "bind")
                                   .Field(BRINMOR_FIELD(Sinks), "sinks");
    return fields;
  }
};

// A parse failure is recorded as a test failure, and a null value is returned so that the missing
// result is never dereferenced.
nlohmann::ordered_json Yaml(std::string_view text) {
  auto r = platform::record::ParseYaml(text);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? *r : nlohmann::ordered_json();
}

// Success gives an empty list. An error that carries no findings becomes one marked entry, so it
// cannot pass for success in a comparison.
std::vector<Finding> FindingsOf(const Status& s) {
  if (s) return {};
  const Error* e = s.error().As<Error>();
  if (e == nullptr) return {Finding{"<no findings>", s.error().Message()}};
  return e->Findings;
}

// One input mixes two unknown keys with a value that does not convert. "extra" comes last in the
// text but first in the result, and "log.levl" sorts before "log.max-size" because "l" precedes
// "m".
TEST(DecodeTest, FindingsAreSortedByPathThenMessage) {
  TestConfig cfg;
  Status s = Decode(Yaml(R"(
log:
  levl: debug
  max-size: big
  level: info
extra: 1
)"),
                    &cfg);
  auto findings = FindingsOf(s);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0], (Finding{"extra", "unknown key"}));
  EXPECT_EQ(findings[1], (Finding{"log.levl", "unknown key"}));
  EXPECT_EQ(findings[2].Path, "log.max-size");
  EXPECT_EQ(s.error().Message().substr(0, s.error().Message().find('\n')), "extra: unknown key");
  // The valid key follows both bad ones in its section, so this also shows that decoding goes on
  // after a failure.
  EXPECT_EQ(cfg.Log.Level, "info") << "the values that convert are set";
}

// A squashed section with a key of the enclosing record: both fields take the one value.
struct PortSection {
  bool Port = false;
  static const Record<PortSection>& Fields() {
    static const auto fields = Record<PortSection>().Field(BRINMOR_FIELD(Port), "port");
    return fields;
  }
};
struct SharedKeyConfig {
  int Port = 0;
  PortSection Section;
  static const Record<SharedKeyConfig>& Fields() {
    static const auto fields =
        Record<SharedKeyConfig>().Field(BRINMOR_FIELD(Port), "port").Field(BRINMOR_FIELD(Section)).Squash();
    return fields;
  }
};

// "many" converts neither to an int nor to a bool, so the one key fails once for each field. With
// equal paths the message decides the order, and the bool failure comes first although the int
// field is declared first.
TEST(DecodeTest, FindingsAtOnePathAreSortedByMessage) {
  SharedKeyConfig cfg;
  auto findings = FindingsOf(Decode(Yaml("port: many\n"), &cfg));
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].Path, "port");
  EXPECT_EQ(findings[1].Path, "port");
  EXPECT_LT(findings[0].Message, findings[1].Message);
  EXPECT_NE(findings[0].Message.find("bool"), std::string::npos) << findings[0].Message;
}

TEST(DecodeTest, TwoUnknownKeysOfOneSection) {
  TestConfig cfg;
  // The keys are written as b, then a, and come back sorted. The finding inside the list carries
  // the element's index in its path.
  auto findings = FindingsOf(Decode(Yaml("log: {b: 1, a: 2}\nsinks: [{level: x, zz: 1}]\n"), &cfg));
  EXPECT_THAT(findings, ElementsAre(Finding{"log.a", "unknown key"}, Finding{"log.b", "unknown key"},
                                    Finding{"sinks[0].zz", "unknown key"}));
}

TEST(DecodeTest, DurationsAndAddresses) {
  TestConfig cfg;
  ASSERT_TRUE(Decode(Yaml("timeout: 90\nbind: 127.0.0.1\n"), &cfg));
  EXPECT_EQ(cfg.Timeout, Duration(90)) << "a bare number is nanoseconds";
  EXPECT_EQ(cfg.Bind.String(), "127.0.0.1");
  ASSERT_TRUE(Decode(Yaml("timeout: 1h30m\n"), &cfg));
  // 1h30m is 60 + 30 = 90 minutes, and it replaces the 90 nanoseconds left by the decode above.
  EXPECT_EQ(cfg.Timeout, 90 * Minute);

  TestConfig bad;
  // The quotes make 90 a string, which is read as duration text and lacks a unit, unlike the bare
  // number above.
  auto findings = FindingsOf(Decode(Yaml("timeout: \"90\"\nbind: localhost\n"), &bad));
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0], (Finding{"bind", "failed parsing ip"}));
  EXPECT_EQ(findings[1], (Finding{"timeout", "time: missing unit in duration \"90\""}));
}

TEST(DecodeTest, TargetMustBeANonNullPointer) {
  TestConfig cfg;
  // Passing the record itself compiles and selects the error branch of Decode, so the mistake is
  // reported at run time.
  Status by_value = Decode(Yaml("{}"), cfg);
  ASSERT_FALSE(by_value);
  // The type's name, whose namespace differs between unity and file-by-file builds.
  EXPECT_THAT(by_value.error().Message(),
              ::testing::MatchesRegex("configcheck: decode target must be a non-nil pointer, got "
                                      "brinmor::common::config::.*::TestConfig"));
  // A misused target is a plain error without findings, which lets a caller tell it from a bad
  // configuration.
  EXPECT_EQ(by_value.error().As<Error>(), nullptr);

  // A bare nullptr has the type std::nullptr_t, which is not a pointer type, so it gets the same
  // message as a value.
  Status absent = Decode(Yaml("{}"), nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "configcheck: decode target must be a non-nil pointer, got std::nullptr_t");

  // A pointer to nothing is a target the decoder cannot be set up with.
  TestConfig* null = nullptr;
  Status by_null = Decode(Yaml("{}"), null);
  ASSERT_FALSE(by_null);
  EXPECT_EQ(by_null.error().Message(), "configcheck: decode target points to nothing");
  EXPECT_EQ(by_null.error().As<Error>(), nullptr);
}

TEST(DecodeTest, NonMapRootIsAFindingAtTheEmptyPath) {
  TestConfig cfg;
  EXPECT_THAT(FindingsOf(Decode(Yaml("- a\n"), &cfg)), ElementsAre(Finding{"", "expected a map, got list"}));
  // Unlike the list above, an empty document is accepted, so a configuration file may be left
  // blank.
  EXPECT_TRUE(Decode(Yaml(""), &cfg)) << "an empty file sets nothing";
}

}  // namespace
}  // namespace brinmor::common::config
