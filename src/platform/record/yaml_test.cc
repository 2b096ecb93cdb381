#include "platform/record/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace brinmor::platform::record {
namespace {

using nlohmann::ordered_json;

TEST(YamlTest, ScalarsResolveByTheCoreRules) {
  struct Case {
    const char* text;
    ordered_json want;
  };
  const Case cases[] = {
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"true", true},
      {"True", true},
      {"FALSE", false},
      {"yes", "yes"},
      {"on", "on"},
      {"90", 90},
      {"-7", -7},
      {"+3", 3},
      {"007", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"0x", "0x"},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"2.", 2.0},
      {".inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()},
      {"1h30m", "1h30m"},
      {"\"90\"", "90"},
      {"'true'", "true"},
      {"\"\"", ""},
      {"!!str 12", "12"},
      {"!!float 1", 1.0},
      {"|\n  12\n", "12\n"},
      {"127.0.0.1:4444", "127.0.0.1:4444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseYaml(std::string("v: ") + c.text);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const ordered_json& got = (*r)["v"];
    EXPECT_EQ(got.type(), c.want.type());
    EXPECT_EQ(got, c.want);
  }
  auto nan = ParseYaml("v: .nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan((*nan)["v"].get<double>()));
}

TEST(YamlTest, KeepsKeyOrderAndCase) {
  auto r = ParseYaml("zeta: 1\nAlpha:\n  Mid: [a, {K: v}]\nbeta: 2\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"zeta":1,"Alpha":{"Mid":["a",{"K":"v"}]},"beta":2})");
}

TEST(YamlTest, Failures) {
  EXPECT_EQ(ParseYaml("a: 1\nb: 2\na: 3\n").error().Message(), "yaml: line 3: mapping key \"a\" already defined");
  EXPECT_EQ(ParseYaml("v: !!int abc").error().Message(), "yaml: line 1: cannot decode \"abc\" as !!int");
  auto bad = ParseYaml("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("yaml: line ")) << bad.error().Message();
  EXPECT_FALSE(ParseYaml("? [a]\n: 1\n").has_value());
}

TEST(YamlTest, EmptyDocumentIsNull) {
  auto r = ParseYaml("# only a comment\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(ReadYamlFile("/nonexistent/brinmor.yaml").has_value());
}

}  // namespace
}  // namespace brinmor::platform::record
