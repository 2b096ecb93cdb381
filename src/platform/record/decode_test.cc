/*
 * Checks how settings input turns into a record: what converts, what fails, and how each failure
 * is reported. Input is mostly YAML text parsed to JSON, sometimes a JSON value built in place; it
 * goes through the strict or lenient decoder, and the resulting Status is flattened into path and
 * message pairs that the tests compare. Most tests walk a table and decode each row into a fresh
 * record, with the row named in a trace. The tests share no state and can run in any order.
 */
#include "platform/record/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/strings.h"
#include "platform/record/json.h"
#include "platform/record/test_records.h"
#include "platform/record/yaml.h"

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::AppConfig;
using testing::Color;
using testing::LogSection;

// Success gives an empty list, so callers can check the count alone. An error that carries no
// DecodeError becomes one failure with a marker path that no expected path equals, and its text
// still shows up in the test output. The list is returned by value, so it stays usable after a
// temporary Status passed in is gone.
std::vector<DecodeFailure> FailuresOf(const Status& s) {
  if (s) return {};
  const DecodeError* d = s.error().As<DecodeError>();
  if (d == nullptr) return {DecodeFailure{"<not a DecodeError>", s.error().Message()}};
  return d->Failures();
}

// A parse failure is recorded without stopping the test: the helper then hands back a null value,
// and the caller's own checks run against that.
ordered_json Yaml(std::string_view text) {
  auto r = ParseYaml(text);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? *r : ordered_json();
}

// Weakly typed input: every conversion the loader promises, into each kind of field.
TEST(DecodeTest, WeakConversions) {
  struct Case {
    const char* Name;
    const char* Yaml;
    std::function<void(const AppConfig&)> check;
  };
  // Quoting in the YAML decides which conversion runs: offset: 2.0 arrives as a number, while
  // offset: "0x10" arrives as a string and goes through the text parser, which reads the base
  // prefix and gives 16. In the list of maps, {a: x}, {b: y}, {a: z} are decoded in turn into one
  // map, so the later a replaces the earlier one and the result is a=z, b=y.
  const Case cases[] = {
      {"bool to string", "listen-address: true", [](const AppConfig& c) { EXPECT_EQ(c.ListenAddress, "1"); }},
      {"int to string", "listen-address: 8080", [](const AppConfig& c) { EXPECT_EQ(c.ListenAddress, "8080"); }},
      {"float to string", "listen-address: 1.5", [](const AppConfig& c) { EXPECT_EQ(c.ListenAddress, "1.5"); }},
      {"string to int", "offset: \"-42\"", [](const AppConfig& c) { EXPECT_EQ(c.Offset, -42); }},
      {"empty string to int", "retries: \"\"", [](const AppConfig& c) { EXPECT_EQ(c.Retries, 0); }},
      {"bool to int", "retries: true", [](const AppConfig& c) { EXPECT_EQ(c.Retries, 1); }},
      {"whole float to int", "offset: 2.0", [](const AppConfig& c) { EXPECT_EQ(c.Offset, 2); }},
      {"hex string to int", "offset: \"0x10\"", [](const AppConfig& c) { EXPECT_EQ(c.Offset, 16); }},
      {"string to bool", "json: T", [](const AppConfig& c) { EXPECT_TRUE(c.JSON); }},
      {"quoted 1 to bool", "json: \"1\"", [](const AppConfig& c) { EXPECT_TRUE(c.JSON); }},
      {"number to bool", "json: 2", [](const AppConfig& c) { EXPECT_TRUE(c.JSON); }},
      {"empty string to bool", "json: \"\"", [](const AppConfig& c) { EXPECT_FALSE(c.JSON); }},
      {"string to float", "rate: \"2.5\"", [](const AppConfig& c) { EXPECT_EQ(c.Rate, 2.5); }},
      {"int to float", "rate: 3", [](const AppConfig& c) { EXPECT_EQ(c.Rate, 3); }},
      {"single value to list", "endpoint-urls: https://a",
       [](const AppConfig& c) { EXPECT_THAT(c.EndpointURLS, ElementsAre("https://a")); }},
      {"comma text stays one element", "endpoint-urls: a,b",
       [](const AppConfig& c) { EXPECT_THAT(c.EndpointURLS, ElementsAre("a,b")); }},
      {"numbers into a list of strings", "endpoint-urls: [1, true]",
       [](const AppConfig& c) { EXPECT_THAT(c.EndpointURLS, ElementsAre("1", "1")); }},
      {"list of maps to one map", "labels: [{a: x}, {b: y}, {a: z}]",
       [](const AppConfig& c) { EXPECT_THAT(c.Labels, ElementsAre(Pair("a", "z"), Pair("b", "y"))); }},
      {"empty list to empty map", "labels: []", [](const AppConfig& c) { EXPECT_TRUE(c.Labels.empty()); }},
      {"duration text", "shutdown-timeout: 1m30s",
       [](const AppConfig& c) { EXPECT_EQ(c.ShutdownTimeout, 90 * Second); }},
      {"duration zero", "shutdown-timeout: \"0\"", [](const AppConfig& c) { EXPECT_EQ(c.ShutdownTimeout, Duration()); }},
      {"duration number is nanoseconds", "shutdown-timeout: 90",
       [](const AppConfig& c) { EXPECT_EQ(c.ShutdownTimeout, Duration(90)); }},
      {"enum by name", "shade: Green", [](const AppConfig& c) { EXPECT_EQ(c.Shade, Color::kGreen); }},
      {"null leaves the default", "listen-address:",
       [](const AppConfig& c) { EXPECT_EQ(c.ListenAddress, "127.0.0.1:4444"); }},
      {"free-form block kept as given", "config: {B: 1, a: [x]}",
       [](const AppConfig& c) { EXPECT_EQ(c.Config.dump(), R"({"B":1,"a":["x"]})"); }},
  };
  // A failed ASSERT returns from the whole test function, so the rows after it are not run; a
  // failed EXPECT inside a row's check lets the loop go on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AppConfig cfg;
    // Decoding strictly means that a misspelled key in the table shows up as a failure, where the
    // lenient decoder would ignore it and leave the default in place.
    Status s = DecodeStrict(Yaml(c.Yaml), cfg);
    ASSERT_TRUE(s) << s.error().Message();
    c.check(cfg);
  }
}

// Values nothing can convert fail at their own key path, and the rest of the record is still set.
TEST(DecodeTest, FailuresNameTheirPath) {
  struct Case {
    const char* Name;
    const char* Yaml;
    std::string Path;
    std::string Message;
  };
  // Indexes in paths count from zero, so the bad timeout in the second service is at
  // services[1].timeout. A bare yes reaches the decoder as text and is not among the accepted bool
  // spellings, while a bare 10 reaches it as a number, which a text type refuses.
  const Case cases[] = {
      {"text into a number", "log: {max-size: big}", "log.max-size", R"(cannot parse "big" as int32)"},
      {"out of range", "retries: 300", "retries", "value 300 is out of range for uint8"},
      {"negative into unsigned", "retries: -1", "retries", "value -1 is out of range for uint8"},
      {"fraction into an integer", "offset: 1.5", "offset", "cannot use number 1.5 as int64: it is not a whole number"},
      {"bad bool", "json: yes", "json", R"(cannot parse "yes" as bool)"},
      {"list into a string", "listen-address: [a]", "listen-address", "expected a string, got list"},
      {"duration without unit", "shutdown-timeout: \"90\"", "shutdown-timeout",
       R"(time: missing unit in duration "90")"},
      {"text type parse error", "bind-ip: nowhere", "bind-ip", "failed parsing ip"},
      {"number into a text type", "bind-ip: 10", "bind-ip", "expected a string, got number 10"},
      {"list element", "services: [{name: a}, {timeout: soon}]", "services[1].timeout",
       R"(time: invalid duration "soon")"},
      {"map entry keeps its key", "labels: {A.b: [x]}", "labels[A.b]", "expected a string, got list"},
      {"record from a scalar", "log: 3", "log", "expected a map, got number 3"},
      {"unknown enum name", "shade: blue", "shade", R"(unknown value "blue" (want one of red, green))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AppConfig cfg;
    auto input = Yaml(c.Yaml);
    // The good value is appended behind the bad one, since ordered_json keeps insertion order. No
    // row sets rate itself, so finding 7 there later shows that decoding went on despite the
    // failure.
    input["rate"] = 7;
    Status s = DecodeLenient(input, cfg);
    auto failures = FailuresOf(s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].Path, c.Path);
    EXPECT_EQ(failures[0].Message, c.Message);
    EXPECT_EQ(cfg.Rate, 7);  // the value that converts is set
  }
}

TEST(DecodeTest, UnknownKeysAreOneFailurePerRecord) {
  AppConfig cfg;
  auto input = Yaml(R"(
zeta: 1
log:
  levl: debug
  level: info
  Extra: 2
services:
  - name: a
    nmae: b
alpha: 2
)");
  auto failures = FailuresOf(DecodeStrict(input, cfg));
  ASSERT_EQ(failures.size(), 3u);
  // Indexing by path keeps the test independent of the order in which nested records report. With
  // exactly three failures and three different paths checked below, each record must have reported
  // once; a missing path would read as an empty message and fail the comparison.
  std::map<std::string, std::string> by_path;
  for (const auto& f : failures) by_path[f.Path] = f.Message;
  EXPECT_EQ(by_path["log"], "has invalid keys: Extra, levl");
  EXPECT_EQ(by_path["services[0]"], "has invalid keys: nmae");
  // The input has zeta before alpha, so this also checks that the keys are sorted and not listed
  // in input order.
  EXPECT_EQ(by_path[""], "has invalid keys: alpha, zeta");
  EXPECT_EQ(cfg.CommonConfig.Logging.Level, "info");

  // The lenient decoder ignores them.
  AppConfig lenient;
  EXPECT_TRUE(DecodeLenient(input, lenient));
  EXPECT_EQ(lenient.Services[0].Name, "a");
}

TEST(DecodeTest, KeysMatchAnyCaseButMapKeysStayAsWritten) {
  AppConfig cfg;
  auto input = Yaml(R"(
LOG: {Level: debug}
Listen-Address: ":1"
labels: {Team: Core, team: other}
)");
  // Strict decoding matters here: if LOG or Level were not matched to their fields, they would
  // come back as unknown keys. Team and team remain two entries, which folding the case of map
  // keys would merge into one.
  ASSERT_TRUE(DecodeStrict(input, cfg));
  EXPECT_EQ(cfg.CommonConfig.Logging.Level, "debug");
  EXPECT_EQ(cfg.ListenAddress, ":1");
  EXPECT_THAT(cfg.Labels, ElementsAre(Pair("Team", "Core"), Pair("team", "other")));
}

TEST(DecodeTest, ExactKeyWinsAndTheOtherSpellingIsUnknown) {
  LogSection log;
  // The exact spelling comes second in the input, so taking the first key that matches in any case
  // would give a instead of b.
  auto failures = FailuresOf(DecodeStrict(Yaml("Level: a\nlevel: b\n"), log));
  EXPECT_EQ(log.Level, "b");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Message, "has invalid keys: Level");
}

TEST(DecodeTest, EachFieldTakesOneKey) {
  struct Case {
    const char* Name;
    const char* Yaml;
    std::string Level;
    std::string Unknown;  // the message of the one failure, or empty
  };
  // An exact spelling is preferred wherever it stands; without one, the first key that matches
  // apart from case is taken. Either way the field uses up one key, and the other spelling is
  // reported as unknown: LEVEL: a followed by Level: b sets a and names Level.
  const Case cases[] = {
      {"exact", "level: a\n", "a", ""},
      {"other case", "LEVEL: a\n", "a", ""},
      {"mixed case", "lEvEl: a\nFILE: f\n", "a", ""},
      {"exact wins over an earlier spelling", "Level: a\nlevel: b\n", "b", "has invalid keys: Level"},
      {"first spelling wins without an exact one", "LEVEL: a\nLevel: b\n", "a", "has invalid keys: Level"},
      {"a longer key is another key", "levels: a\nlevel: b\n", "b", "has invalid keys: levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LogSection log;
    auto failures = FailuresOf(DecodeStrict(Yaml(c.Yaml), log));
    EXPECT_EQ(log.Level, c.Level);
    if (c.Unknown.empty()) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].Message, c.Unknown);
    }
  }

  // Among many keys, each field still finds its own and every other key is unknown.
  ordered_json many = ordered_json::object();
  // Adds x0 to x4999, with the two keys that match fields placed after them, so the matching must
  // get through all the unknown ones.
  for (int i = 0; i < 5000; ++i) many[Sprintf("x%d", i)] = i;
  many["FILE"] = "f";
  many["Level"] = "l";
  LogSection log;
  auto failures = FailuresOf(DecodeStrict(many, log));
  EXPECT_EQ(log.Level, "l");
  EXPECT_EQ(log.File, "f");
  ASSERT_EQ(failures.size(), 1u);
  // The keys sort as text, not by number, so x10, x100 and x1000 come before x2.
  EXPECT_TRUE(failures[0].Message.starts_with("has invalid keys: x0, x1, x10, x100, x1000, x1001")) << failures[0].Message.substr(0, 80);
  // 5000 unknown keys are joined by 4999 separators, and neither the prefix nor the keys contain a
  // comma, so the count shows that no key was dropped.
  EXPECT_EQ(std::count(failures[0].Message.begin(), failures[0].Message.end(), ','), 4999);
}

// One field for each number width and sign under test, plus a bool. All start at zero, so a row
// that sets one field expects zeros in the others. The field table is built on the first call to
// Fields() and kept for later ones.
struct Numbers {
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  static const Record<Numbers>& Fields() {
    static const auto fields = Record<Numbers>()
                                   .Field(BRINMOR_FIELD(I8), "i8")
                                   .Field(BRINMOR_FIELD(U8), "u8")
                                   .Field(BRINMOR_FIELD(I64), "i64")
                                   .Field(BRINMOR_FIELD(U64), "u64")
                                   .Field(BRINMOR_FIELD(F32), "f32")
                                   .Field(BRINMOR_FIELD(F64), "f64")
                                   .Field(BRINMOR_FIELD(B), "b");
    return fields;
  }
};

// Narrow integers are read back with their own sign: what is written out is what was decoded.
TEST(DecodeTest, NarrowIntegersAtTheirBoundsEncodeAsDecoded) {
  Numbers n;
  // These two values expose a mix-up of sign on the way out: the byte of -128 read as unsigned
  // would be 128, and the byte of 255 read as signed would be -1.
  ASSERT_TRUE(DecodeStrict(Yaml("i8: -128\nu8: 255\n"), n).has_value());
  ordered_json j = ToJson(n);
  EXPECT_EQ(j["i8"], -128);
  EXPECT_EQ(j["u8"], 255);
}

TEST(DecodeTest, NumbersAtTheirBounds) {
  struct Case {
    const char* Yaml;
    std::string Want;  // the decoded record as "i8 u8 i64 u64 f32 f64 b", or the failure
  };
  // Bare values test the range check on numbers, quoted ones the text parser as well. The int64
  // minimum has a magnitude one above the maximum, so text cannot be parsed as a positive int64
  // and then negated. 1e39 exceeds the largest float, about 3.4e38, but fits a double. Unsigned
  // fields refuse -1 yet take -0 as zero, and space or letters around a number are refused.
  const Case cases[] = {
      {"i8: 127", "127 0 0 0 0 0 0"},
      {"i8: -128", "-128 0 0 0 0 0 0"},
      {"i8: '127'", "127 0 0 0 0 0 0"},
      {"i8: '-128'", "-128 0 0 0 0 0 0"},
      {"i8: 128", "value 128 is out of range for int8"},
      {"i8: -129", "value -129 is out of range for int8"},
      {"i8: '-129'", "value -129 is out of range for int8"},
      {"u8: 255", "0 255 0 0 0 0 0"},
      {"u8: '256'", "value 256 is out of range for uint8"},
      {"i64: '-9223372036854775808'", "0 0 -9223372036854775808 0 0 0 0"},
      {"i64: '9223372036854775808'", "value 9223372036854775808 is out of range for int64"},
      {"i64: '0x1F'", "0 0 31 0 0 0 0"},
      {"i64: '0o17'", "0 0 15 0 0 0 0"},
      {"i64: '0b101'", "0 0 5 0 0 0 0"},
      {"i64: '-0x10'", "0 0 -16 0 0 0 0"},
      {"u64: '18446744073709551615'", "0 0 0 18446744073709551615 0 0 0"},
      {"u64: '-1'", "value -1 is out of range for uint64"},
      {"u64: '-0'", "0 0 0 0 0 0 0"},
      {"f32: '1e39'", "value 1e39 is out of range for float32"},
      {"f64: '1e39'", "0 0 0 0 0 1e+39 0"},
      {"f64: ' 1.5'", "cannot parse \" 1.5\" as float64"},
      {"f64: '1.5x'", "cannot parse \"1.5x\" as float64"},
      {"b: -1", "0 0 0 0 0 0 1"},
      {"b: 0.5", "0 0 0 0 0 0 1"},
      {"b: 0", "0 0 0 0 0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Yaml);
    Numbers n;
    Status s = DecodeStrict(Yaml(c.Yaml), n);
    std::string got;
    if (s) {
      got = Sprintf("%d %d %d %d %v %v %d", n.I8, n.U8, n.I64, n.U64, static_cast<double>(n.F32), n.F64, n.B ? 1 : 0);
    } else {
      auto failures = FailuresOf(s);
      // When there is not exactly one failure, the full error text is compared instead, so the
      // mismatch prints everything that was reported.
      got = failures.size() == 1 ? failures[0].Message : s.error().Message();
    }
    EXPECT_EQ(got, c.Want);
  }
}

TEST(DecodeTest, ListsAndMapsFromOtherShapes) {
  // Records in a list are fresh: fields the input leaves out do not keep the old element's values.
  AppConfig cfg;
  // The old element has a timeout and the new input gives none. Decoding into the existing element
  // would keep one second; a fresh element has zero.
  cfg.Services = {testing::Service{.Name = "old", .Timeout = Second}};
  ASSERT_TRUE(DecodeStrict(Yaml("services: [{name: new}]\n"), cfg));
  ASSERT_EQ(cfg.Services.size(), 1u);
  EXPECT_EQ(cfg.Services[0].Name, "new");
  EXPECT_EQ(cfg.Services[0].Timeout, Duration(0));

  // A list of maps where a map belongs: each one in turn, null elements skipped.
  AppConfig merged;
  // The third element sets a again, so 3 replaces 1, and the null between them neither fails nor
  // clears what was already decoded.
  ASSERT_TRUE(DecodeStrict(Yaml("labels: [{a: '1'}, null, {b: '2', a: '3'}]\n"), merged));
  EXPECT_THAT(merged.Labels, ElementsAre(Pair("a", "3"), Pair("b", "2")));

  // JSON reading takes no single value for a list.
  AppConfig json;
  // With Json set, the member is matched by its JSON name, endpoint_urls, not the settings key
  // endpoint-urls, and the failure path uses that name too.
  Status s = DecodeValue(ordered_json::parse(R"({"endpoint_urls": "x"})"), TypeOf<AppConfig>(), &json,
                         DecodeOptions{.Json = true});
  ASSERT_FALSE(s);
  auto failures = FailuresOf(s);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Path, "endpoint_urls");
  EXPECT_TRUE(failures[0].Message.starts_with("expected a list")) << failures[0].Message;
}

TEST(DecodeTest, NeverSetFieldIsAnUnknownKey) {
  AppConfig cfg;
  // Neither a dash nor the member's own name reaches the field: both are reported as unknown, and
  // the value stays empty.
  auto failures = FailuresOf(DecodeStrict(Yaml("\"-\": x\nInternal: y\n"), cfg));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Message, "has invalid keys: -, Internal");
  EXPECT_EQ(cfg.Internal, "");
}

TEST(DecodeTest, ListsAreReplacedAndOptionalsBecomePresent) {
  AppConfig cfg;
  cfg.EndpointURLS = {"a", "b", "c"};
  // An empty list still makes the optional present, which differs from leaving the key out, as the
  // second half shows. Presence is not passed down: defaults becomes present through its name,
  // while Enabled inside it stays absent because the input does not mention it.
  ASSERT_TRUE(DecodeStrict(Yaml("endpoint-urls: [x]\ntags: []\ndefaults: {name: d}\n"), cfg));
  EXPECT_THAT(cfg.EndpointURLS, ElementsAre("x"));
  ASSERT_TRUE(cfg.Tags.has_value());
  EXPECT_TRUE(cfg.Tags->empty());
  ASSERT_TRUE(cfg.Defaults.has_value());
  EXPECT_EQ(cfg.Defaults->Name, "d");
  EXPECT_FALSE(cfg.Defaults->Enabled.has_value());

  AppConfig untouched;
  ASSERT_TRUE(DecodeStrict(Yaml("{}"), untouched));
  EXPECT_FALSE(untouched.Tags.has_value());
  EXPECT_FALSE(untouched.Defaults.has_value());
}

TEST(DecodeTest, RootMustBeAMap) {
  AppConfig cfg;
  auto failures = FailuresOf(DecodeStrict(Yaml("[1]"), cfg));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Path, "");
  EXPECT_EQ(failures[0].Message, "expected a map, got list");
  // The root has an empty path, so its line in the full message is the bare text with no quoted
  // path before it.
  EXPECT_EQ(DecodeLenient(Yaml("[1]"), cfg).error().Message(),
            "decoding failed due to the following error(s):\n\nexpected a map, got list");
}

// Text that is not UTF-8, wherever it sits, is a failure at its place and is not stored; valid
// text beyond ASCII passes.
TEST(DecodeTest, TextThatIsNotUtf8) {
  struct Case {
    const char* Name;
    ordered_json Input;
    std::string Path;  // empty: no failure
  };
  // The literal is split because a hex escape takes in every hex digit that follows: written as
  // one piece, the b would become part of the escape instead of a letter.
  const std::string bad = "a\xff" "b";
  // The bad sequences break UTF-8 in different ways: ff and f5 can start no character, ed a0 80
  // encodes a surrogate, c0 af is an overlong form of a slash, and e2 82 stops one byte short. A
  // bad map key appears in the path quoted and escaped, so the path itself remains valid text.
  const Case cases[] = {
      {"a string field", {{"listen-address", bad}}, "listen-address"},
      {"a list element", {{"endpoint-urls", {"ok", "\xed\xa0\x80"}}}, "endpoint-urls[1]"},
      {"a map value", {{"labels", {{"k", "\xc0\xaf"}}}}, "labels[k]"},
      {"a map key", {{"labels", {{bad, "v"}}}}, "labels[\"a\\xffb\"]"},
      {"deep in free-form data", {{"config", {{"a", {1, {{"b", "\xe2\x82"}}}}}}}, "config.a[1].b"},
      {"a key of free-form data", {{"config", {{"a", {{bad, 1}}}}}}, "config.a[\"a\\xffb\"]"},
      {"a text type", {{"bind-ip", "1.2\xf5"}}, "bind-ip"},
      {"UTF-8 beyond ASCII", {{"listen-address", "h\xc3\xa9llo \xf0\x9f\x98\x80"}, {"config", {{"\xc3\xa9", "\xe2\x82\xac"}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AppConfig config;
    std::vector<DecodeFailure> failures = FailuresOf(DecodeStrict(c.Input, config));
    if (c.Path.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(failures.empty()) << failures.front().Path << ": " << failures.front().Message;
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].Path, c.Path);
    EXPECT_EQ(failures[0].Message, "is not valid UTF-8");
    // One bad string or key anywhere in the free-form block discards the whole block, including
    // the parts that were valid.
    EXPECT_TRUE(config.Config.is_null()) << "free-form data with bad text was kept";
    EXPECT_EQ(config.ListenAddress, AppConfig().ListenAddress);
    for (const auto& [k, v] : config.Labels) EXPECT_TRUE(IsValidUtf8(k) && IsValidUtf8(v)) << "bad text was stored";
  }
}

// A huge value or key is named, not repeated: every failure about it stays small and says how
// long the whole was.
TEST(DecodeTest, LongValuesAreCutInFailures) {
  // 1 << 20 is 1048576, the number written out in the marker below; change both together.
  const std::string huge(1 << 20, 'x');
  const std::string marker = "... (1048576 bytes)";
  struct Case {
    const char* Name;
    ordered_json Input;
  };
  // The value {1, 2} in the last row becomes a list, which a string entry of the map refuses. That
  // puts the huge key into the path, while in the other rows the huge text is in the message.
  const Case cases[] = {
      {"a bool that does not parse", {{"json", huge}}},
      {"an unknown enum name", {{"shade", huge}}},
      {"a text type's parser quoting it", {{"shutdown-timeout", huge}}},
      {"a string where a map belongs", {{"defaults", huge}}},
      {"an unknown key", {{huge, 1}}},
      {"a map key on a failure's path", {{"labels", {{huge, {1, 2}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AppConfig config;
    std::vector<DecodeFailure> failures = FailuresOf(DecodeStrict(c.Input, config));
    ASSERT_EQ(failures.size(), 1u);
    const DecodeFailure& f = failures[0];
    EXPECT_LT(f.Path.size() + f.Message.size(), 1500u) << f.Path.substr(0, 300) << ": " << f.Message.substr(0, 300);
    // Path and message are searched together because the row decides which of them holds the huge
    // text.
    EXPECT_NE((f.Path + f.Message).find("xxxxxxxxxx"), std::string::npos) << "the start of the value is shown";
  }
  // The quoted forms say how long the whole value was.
  AppConfig config;
  std::vector<DecodeFailure> failures = FailuresOf(DecodeStrict(ordered_json{{"json", huge}}, config));
  ASSERT_EQ(failures.size(), 1u);
  // The first 200 bytes stand inside the quotes and the length marker follows the closing quote,
  // so the marker cannot be taken for part of the value.
  EXPECT_EQ(failures[0].Message, "cannot parse \"" + std::string(200, 'x') + "\"" + marker + " as bool");
}

}  // namespace
}  // namespace brinmor::platform::record
