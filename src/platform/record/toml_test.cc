/*
 * Table-driven checks of ParseToml: one test compares the dumped JSON of accepted documents, the
 * other the start of the message for refused ones. Comparing dumps pins key order and number form
 * as well as values. The depth inputs are built from kMaxTomlDepth, so they sit right at the
 * limit.
 */
#include "platform/record/toml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

TEST(TomlTest, DocumentsBecomeJsonValues) {
  struct Case {
    const char* Name;
    const char* Text;
    const char* Want;
  };
  // Want lists keys in sorted order, not in the order of the text: "scalars" is written s, lit, i,
  // h, f, b and dumps as b, f, h, i, lit, s.
  const Case cases[] = {
      {"empty", "", "{}"},
      {"scalars", "s = \"a\\tb\"\nlit = 'c:\\\\x'\ni = -42\nh = 0x1F\nf = 1.5\nb = true\n",
       R"({"b":true,"f":1.5,"h":31,"i":-42,"lit":"c:\\\\x","s":"a\tb"})"},
      {"tables", "top = 1\n[log]\nlevel = \"debug\"\n[tunnel-defaults.endpoint]\nurl = \"x\"\n",
       R"({"log":{"level":"debug"},"top":1,"tunnel-defaults":{"endpoint":{"url":"x"}}})"},
      {"arrays", "a = [1, 2]\nn = [[1], [\"x\"]]\nt = [{k = 1}, {k = 2}]\n",
       R"({"a":[1,2],"n":[[1],["x"]],"t":[{"k":1},{"k":2}]})"},
      {"array of tables", "[[services]]\nname = \"a\"\n[[services]]\nname = \"b\"\n",
       R"({"services":[{"name":"a"},{"name":"b"}]})"},
      {"keys keep their case", "Name = 1\nname = 2\n", R"({"Name":1,"name":2})"},
      {"multi-line strings", "m = \"\"\"\nline1\nline2\"\"\"\n", R"({"m":"line1\nline2"})"},
      {"dates", "d = 1979-05-27\nt = 1979-05-27T07:32:00Z\n",
       R"({"d":"1979-05-27","t":"1979-05-27T07:32:00Z"})"},
      {"brackets in strings do not nest", "s = \"[[[[{{{{\"\n", R"({"s":"[[[[{{{{"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ParseToml(c.Text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->dump(), c.Want);
  }
}

TEST(TomlTest, Failures) {
  std::string deep_array = "a = " + std::string(kMaxTomlDepth + 1, '[') + std::string(kMaxTomlDepth + 1, ']') + "\n";
  std::string deep_name = "x = 1\n[a";
  for (size_t i = 0; i < kMaxTomlDepth + 1; ++i) deep_name += ".a";
  deep_name += "]\n";
  // Exactly 64 brackets: the check refuses only what is greater than the limit, so this must still
  // parse.
  std::string deepest_allowed = "a = " + std::string(kMaxTomlDepth, '[') + std::string(kMaxTomlDepth, ']') + "\n";
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;  // the start of the message
  };
  // The first three messages come from the reader behind ParseToml's "toml: " prefix, the last two
  // from the depth check that runs before it. Those two spell out 64, so a new kMaxTomlDepth means
  // editing them.
  const Case cases[] = {
      {"duplicate key", "a = 1\na = 2\n", "toml: Key a already present at line 2"},
      {"syntax", "a = 1\nb = \n", "toml: Failed to parse value type at line 2"},
      {"unclosed table", "[log\n", "toml: Unterminated table declaration"},
      {"deep array", deep_array, "toml: line 1: nested deeper than 64 levels"},
      {"deep table name", deep_name, "toml: line 2: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ParseToml(c.Text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.Want)) << got.error().Message();
  }
  EXPECT_TRUE(ParseToml(deepest_allowed).has_value());
}

}  // namespace
}  // namespace brinmor::platform::record
